#!/usr/bin/env python3
"""A throwaway RFC 3161 time-stamping server on the loopback interface, for
the signing check: it answers each time-stamp query (HTTP POST,
application/timestamp-query) with `openssl ts -reply` under CONFIG, the
openssl configuration of its time-stamping unit.

Usage: rfc3161_server.py CONFIG

It listens on a free port, prints that port on a line of its own once it
listens, and serves until it is ended.
"""

import http.server
import os
import subprocess
import sys
import tempfile


class TimeStampHandler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with tempfile.TemporaryDirectory() as work:
            query_file = os.path.join(work, "query.tsq")
            reply_file = os.path.join(work, "reply.tsr")
            with open(query_file, "wb") as f:
                f.write(query)
            result = subprocess.run(["openssl", "ts", "-reply", "-config", self.server.config,
                                     "-queryfile", query_file, "-out", reply_file],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            if result.returncode != 0:
                sys.stderr.write(result.stderr.decode(errors="replace"))
                self.send_error(500, "openssl ts -reply failed")
                return
            with open(reply_file, "rb") as f:
                reply = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *arguments):
        pass


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: rfc3161_server.py CONFIG")
    server = http.server.HTTPServer(("127.0.0.1", 0), TimeStampHandler)
    server.config = sys.argv[1]
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
