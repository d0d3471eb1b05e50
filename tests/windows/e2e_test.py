#!/usr/bin/env python3
"""flipenc.exe end to end under Wine: real files, a real console.

Usage: e2e_test.py FLIPENC_EXE EMULATOR [EMULATOR ARGUMENTS...]

Each run gets a pseudo-terminal as standard input, so that Wine gives the
program a console and a typed key ends its pause; standard output and
standard error are pipes, which must stay empty. Every run must end with
status 0.
"""

import os
import pty
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

EXE = ""
EMULATOR = []

START_TIMEOUT = 60  # seconds; Wine's first start in a prefix is slow
EXIT_TIMEOUT = 30


def complemented(data):
    return bytes(255 - b for b in data)


class Run:
    """One start of flipenc.exe in folder, with a console to type into."""

    def __init__(self, folder, args):
        self.master, slave = pty.openpty()
        self.process = subprocess.Popen(
            EMULATOR + [EXE] + args,
            cwd=folder,
            stdin=slave,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            start_new_session=True,
        )
        os.close(slave)

    def running(self):
        return self.process.poll() is None

    def press_key(self):
        os.write(self.master, b"x")

    def finish(self):
        """Waits for the end; gives (status, stdout, stderr)."""
        try:
            out, err = self.process.communicate(timeout=EXIT_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.communicate()
            raise AssertionError("flipenc.exe did not end")
        finally:
            os.close(self.master)
        return self.process.returncode, out, err


class EndToEnd(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="flipenc-e2e-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.folder, name)

    def make(self, name, content):
        os.makedirs(os.path.dirname(self.path(name)), exist_ok=True)
        with open(self.path(name), "wb") as f:
            f.write(content)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def listing(self):
        found = set()
        for root, _, files in os.walk(self.folder):
            for name in files:
                found.add(os.path.relpath(os.path.join(root, name), self.folder))
        return found

    def assert_quiet_success(self, run):
        status, out, err = run.finish()
        self.assertEqual(status, 0)
        self.assertEqual(out, b"")
        self.assertEqual(err, b"")

    def transcode(self, args, expected_output):
        """Runs until expected_output is whole, checks that the run still
        waits for a key with its output complete, then presses one."""
        run = Run(self.folder, args)
        deadline = time.monotonic() + START_TIMEOUT
        while not os.path.exists(self.path(expected_output)):
            self.assertTrue(run.running(), "ended before writing " + expected_output)
            self.assertLess(time.monotonic(), deadline, "no " + expected_output)
            time.sleep(0.05)
        time.sleep(1)
        self.assertTrue(run.running(), "did not wait for a key")
        content = self.read(expected_output)
        run.press_key()
        self.assert_quiet_success(run)
        return content

    def run_with_key_typed_ahead(self, args):
        """A key typed while the file is handled ends the pause at once."""
        run = Run(self.folder, args)
        run.press_key()
        self.assert_quiet_success(run)

    def test_round_trip_of_every_byte_value(self):
        plain = bytes(range(256)) * 3 + b"\r\n\x1a\x00"
        self.make("report.txt", plain)
        encoded = self.transcode(["report.txt"], "report.enc")
        self.assertEqual(encoded, b"TXT" + complemented(plain))
        os.remove(self.path("report.txt"))
        self.assertEqual(self.transcode(["report.enc"], "report.txt"), plain)
        self.assertEqual(self.listing(), {"report.txt", "report.enc"})

    def test_names_with_forward_slashes_and_mixed_case(self):
        self.make("sub/Photo.JPG", b"\x00\x01")
        self.assertEqual(self.transcode(["sub/Photo.JPG"], "sub/Photo.enc"), b"JPG\xff\xfe")
        self.make("x.Enc", b"tXt\xb7\x96")
        self.assertEqual(self.transcode(["x.Enc"], "x.txt"), b"Hi")

    def test_a_wildcard_transcodes_its_first_match_alone(self):
        for name in ("a.txt", "b.txt"):
            self.make(name, name.encode())
        self.run_with_key_typed_ahead(["*.txt"])
        made = self.listing() - {"a.txt", "b.txt"}
        self.assertEqual(len(made), 1, made)
        (output,) = made
        source = output[:-4] + ".txt"
        self.assertIn(source, {"a.txt", "b.txt"})
        self.assertEqual(self.read(output), b"TXT" + complemented(source.encode()))

    def test_runs_that_must_leave_the_folder_as_it_was(self):
        # Each: the files before the run, the argument, and why nothing changes.
        cases = [
            ({}, "missing.txt", "a missing input is not created"),
            # The output name differs from the input's only in case: one file.
            ({"Notes.ENC": b"enc\x01\x02"}, "Notes.ENC", "decoding onto itself"),
            ({"folder.txt/inner": b""}, "folder.txt", "a folder is no input"),
        ]
        for files, argument, why in cases:
            with self.subTest(why):
                for name, content in files.items():
                    self.make(name, content)
                before = {name: self.read(name) for name in self.listing()}
                self.run_with_key_typed_ahead([argument])
                after = {name: self.read(name) for name in self.listing()}
                self.assertEqual(after, before)
                shutil.rmtree(self.folder)
                os.mkdir(self.folder)

    def test_a_read_only_output_stays_unchanged(self):
        self.make("report.txt", b"new")
        self.make("report.enc", b"TXTold content")
        # Wine shows a file without write permission as read-only.
        os.chmod(self.path("report.enc"), 0o444)
        self.run_with_key_typed_ahead(["report.txt"])
        self.assertEqual(self.read("report.enc"), b"TXTold content")
        self.assertEqual(self.listing(), {"report.txt", "report.enc"})

    def test_no_file_name_beeps_and_ends_without_a_key(self):
        for args in ([], [""]):
            with self.subTest(args=args):
                run = Run(self.folder, args)
                self.assert_quiet_success(run)
                self.assertEqual(self.listing(), set())


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    EXE = os.path.abspath(sys.argv[1])
    EMULATOR = sys.argv[2:]
    unittest.main(argv=sys.argv[:1], verbosity=2)
