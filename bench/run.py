#!/usr/bin/env python3
"""Whole-process speed benchmark of flipenc against dd, tr and perl.

Times complete processes on one random file in a RAM-backed folder, over
several rounds with the commands interleaved in a random order, and reports
medians:

  flipenc encode    flipenc NAME.bin          -> NAME.enc
  flipenc decode    flipenc NAME.enc          -> NAME.bin
  dd                dd bs=1M                  (the same bytes, no transform)
  dd+fsync          dd bs=1M conv=fsync       (shown for the cost of fsync)
  tr                tr with a 256-entry complement table
  perl              perl complementing 1 MiB blocks

flipenc's end-of-run key pause is ended as a user would: a key is typed
ahead into the pseudo-terminal that is its standard input.  Every output is
checked against the input (encode = header + complement, decode = input,
dd = input, tr and perl = complement); a wrong output fails the run.

With --big the run instead encodes and decodes one file of 5 GiB (sparse by
default) and checks its size and round trip.

With --small the run times what making an output durable costs for a small
file (4 KiB by default) on a disk-backed folder (/var/tmp by default):
flipenc writing a new output and replacing an existing one (the content
flushed, then its folder, so that the name survives a power cut), against
cp (which flushes nothing) and dd conv=fsync (which flushes the content
only); --baseline-exe adds another flipenc binary, such as a build of an
earlier commit, timed the same way.

Run it through scripts/bench.sh, which first builds the binary as the Debian
package builds it, hardened.
"""

import argparse
import os
import platform
import random
import shutil
import signal
import statistics
import sys
import tempfile
import threading
import time

KiB = 1 << 10
MiB = 1 << 20
GiB = 1 << 30

CHUNK = 4 * MiB
COMPLEMENT = bytes(255 - b for b in range(256))
PLAIN_EXT = "bin"
HEADER = PLAIN_EXT.upper().encode()

# Targets: flipenc's median against dd's, tr's and perl's medians.
MAX_RATIO_TO_DD = 1.10
MIN_SPEEDUP_OVER_TR = 2.0
MIN_SPEEDUP_OVER_PERL = 1.2
MAX_RSS_KIB = 8 * KiB
# Peak resident memory counts as "the same" for two file sizes within this.
RSS_SAME_KIB = 64

PROCESS_TIMEOUT_S = 600
TIME = "/usr/bin/time"

PERL_SCRIPT = (
    "binmode STDIN; binmode STDOUT;"
    " while (read(STDIN, my $b, 1048576)) { print ~$b }"
)


def parse_size(text):
    units = {"": 1, "K": KiB, "M": MiB, "G": GiB}
    text = text.strip().upper().removesuffix("IB").removesuffix("B")
    unit = text[-1:] if text[-1:] in "KMG" else ""
    number = text[: len(text) - len(unit)]
    try:
        value = int(float(number) * units[unit])
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a size: {text!r} (e.g. 16M, 1G)")
    if value < 0:
        raise argparse.ArgumentTypeError("size must not be negative")
    return value


def human(size):
    for unit, factor in (("GiB", GiB), ("MiB", MiB), ("KiB", KiB)):
        if size >= factor and size % factor == 0:
            return f"{size // factor} {unit}"
    return f"{size} B"


def tr_sets():
    # GNU tr rejects a descending range, so the second set is spelled out.
    return "\\000-\\377", "".join(f"\\{255 - b:03o}" for b in range(256))


class Result:
    def __init__(self, seconds, cpu, max_rss_kib, status):
        self.seconds = seconds
        self.cpu = cpu
        self.max_rss_kib = max_rss_kib
        self.status = status


def spawn(argv, stdin=None, stdout=None, key_typed_ahead=False):
    """Runs argv to its end and returns its wall time and resource usage.

    stdin/stdout name files; without them both are /dev/null.  With
    key_typed_ahead the standard input is a fresh pseudo-terminal holding
    one typed key."""
    actions = []
    master = slave = None
    if key_typed_ahead:
        # The terminal is the child's controlling terminal, in a session of
        # its own, as a user's terminal is: opened by path after setsid.
        master, slave = os.openpty()
        os.write(master, b"x")
        actions.append((os.POSIX_SPAWN_OPEN, 0, os.ttyname(slave), os.O_RDWR, 0))
    else:
        actions.append((os.POSIX_SPAWN_OPEN, 0, stdin or os.devnull, os.O_RDONLY, 0))
    out_flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC
    actions.append((os.POSIX_SPAWN_OPEN, 1, stdout or os.devnull, out_flags, 0o644))
    actions.append((os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0))
    env = dict(os.environ, LC_ALL="C")
    # Peak memory comes from GNU time, a small process between this one and
    # the command: a child of this large interpreter would inherit its peak.
    # Every command goes through it, so each pays the same small cost.
    rss_fd, rss_file = tempfile.mkstemp(prefix="flipenc-bench-rss-")
    os.close(rss_fd)
    argv = [TIME, "-f", "%M", "-o", rss_file, *argv]
    try:
        start = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, env, file_actions=actions,
                             setsid=key_typed_ahead)
        watchdog = threading.Timer(PROCESS_TIMEOUT_S, os.kill, (pid, signal.SIGKILL))
        watchdog.start()
        _, status, usage = os.wait4(pid, 0)
        seconds = time.perf_counter() - start
        watchdog.cancel()
        with open(rss_file) as f:
            lines = f.read().split()
        max_rss_kib = int(lines[-1]) if lines and lines[-1].isdigit() else -1
    finally:
        os.unlink(rss_file)
        for fd in (master, slave):
            if fd is not None:
                os.close(fd)
    return Result(seconds, usage.ru_utime + usage.ru_stime, max_rss_kib, status)


def file_chunks(path, offset=0):
    with open(path, "rb", buffering=0) as f:
        f.seek(offset)
        while chunk := f.read(CHUNK):
            yield chunk


def content_problem(output, reference, header=b"", complemented=False):
    """None when output holds header and then reference's bytes (each
    complemented when asked), else what is wrong."""
    if not os.path.exists(output):
        return "no output file"
    want = len(header) + os.path.getsize(reference)
    have = os.path.getsize(output)
    if have != want:
        return f"size {have}, expected {want}"
    with open(output, "rb") as f:
        if f.read(len(header)) != header:
            return f"header is not {header!r}"
    position = 0
    got = file_chunks(output, len(header))
    for chunk in file_chunks(reference):
        if complemented:
            chunk = chunk.translate(COMPLEMENT)
        have_chunk = next(got, b"")[: len(chunk)]
        if have_chunk != chunk:
            for i, (a, b) in enumerate(zip(have_chunk, chunk)):
                if a != b:
                    return f"byte {position + i} of the body is {a:#04x}, expected {b:#04x}"
            return f"body ends early near byte {position + len(have_chunk)}"
        position += len(chunk)
    return None


def remove(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def write_random(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, CHUNK)
            f.write(os.urandom(n))
            left -= n


def pick_folder(requested, needed):
    candidates = [requested] if requested else ["/dev/shm", tempfile.gettempdir()]
    for folder in candidates:
        if not os.path.isdir(folder) or not os.access(folder, os.W_OK):
            continue
        st = os.statvfs(folder)
        if st.f_bavail * st.f_frsize >= needed:
            return folder
        if requested:
            sys.exit(f"{folder}: {human(st.f_bavail * st.f_frsize)} free, {needed} bytes needed")
    sys.exit(f"no folder with {needed} bytes free among {', '.join(candidates)}")


def machine_summary(folder):
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    ram = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    fs_type = "?"
    try:
        best = ""
        with open("/proc/mounts") as f:
            for line in f:
                parts = line.split()
                mount = parts[1]
                if (folder == mount or folder.startswith(mount.rstrip("/") + "/")) and len(
                    mount
                ) > len(best):
                    best, fs_type = mount, parts[2]
    except OSError:
        pass
    return (
        f"{os.cpu_count()} CPUs ({cpu}), {ram / GiB:.1f} GiB RAM, "
        f"Linux {platform.release()}, folder {folder} ({fs_type})"
    )


def load_text():
    return "load average " + ", ".join(f"{x:.2f}" for x in os.getloadavg())


def one_minute_load():
    return os.getloadavg()[0]


class Bench:
    def __init__(self, exe, work):
        self.exe = exe
        self.work = work
        self.failures = []
        self.peak_load = one_minute_load()

    def fail(self, text):
        self.failures.append(text)
        print(f"FAIL: {text}", flush=True)

    def flipenc(self, name):
        return spawn([self.exe, name], key_typed_ahead=True)

    def check(self, label, output, reference, **how):
        problem = content_problem(output, reference, **how)
        if problem:
            self.fail(f"{label}: wrong output {output}: {problem}")
        return problem is None

    def exit_ok(self, label, result):
        if os.WIFSIGNALED(result.status) or os.waitstatus_to_exitcode(result.status) != 0:
            self.fail(f"{label}: ended with status {os.waitstatus_to_exitcode(result.status)}")
            return False
        return True


def make_tools(bench, plain, decode_input):
    """Each tool: name, how to run it once, its output and how to check it."""
    out = os.path.join(bench.work, "out")
    os.makedirs(out, exist_ok=True)
    dd = shutil.which("dd")
    tr = shutil.which("tr")
    perl = shutil.which("perl")
    stem = os.path.splitext(plain)[0]
    decoded = os.path.splitext(decode_input)[0] + "." + PLAIN_EXT
    set1, set2 = tr_sets()
    return [
        ("flipenc encode", lambda: bench.flipenc(plain), stem + ".enc",
         dict(reference=plain, header=HEADER, complemented=True)),
        ("flipenc decode", lambda: bench.flipenc(decode_input), decoded,
         dict(reference=plain)),
        ("dd", lambda: spawn([dd, f"if={plain}", f"of={out}/dd.bin", "bs=1M", "status=none"]),
         f"{out}/dd.bin", dict(reference=plain)),
        ("dd+fsync", lambda: spawn([dd, f"if={plain}", f"of={out}/ddsync.bin", "bs=1M",
                                    "conv=fsync", "status=none"]),
         f"{out}/ddsync.bin", dict(reference=plain)),
        ("tr", lambda: spawn([tr, set1, set2], stdin=plain, stdout=f"{out}/tr.bin"),
         f"{out}/tr.bin", dict(reference=plain, complemented=True)),
        ("perl", lambda: spawn([perl, "-e", PERL_SCRIPT], stdin=plain, stdout=f"{out}/perl.bin"),
         f"{out}/perl.bin", dict(reference=plain, complemented=True)),
    ]


def timed_rounds(bench, tools, rounds, warmup, seed):
    """Runs every tool once per round, in a fresh random order each round, so
    that no tool always follows the same one (what one leaves behind in
    memory can slow the next); returns the kept results per tool."""
    results = {name: [] for name, *_ in tools}
    shuffle = random.Random(seed).shuffle
    for number in range(-warmup, rounds):
        order = list(tools)
        shuffle(order)
        line = []
        for name, run, output, how in order:
            remove(output)
            result = run()
            ok = bench.exit_ok(name, result) and bench.check(name, output, **how)
            remove(output)
            if not ok:
                return None
            if number >= 0:
                results[name].append(result)
            line.append(f"{name} {result.seconds:.3f}s")
        tag = "warm-up" if number < 0 else f"round {number + 1}"
        if number >= 0:
            bench.peak_load = max(bench.peak_load, one_minute_load())
        print(f"  {tag}: " + ", ".join(line) + f"  [{load_text()}]", flush=True)
    return results


def peak_rss(bench, plain, times):
    """flipenc's largest peak resident memory over encoding plain and
    decoding the result, times each."""
    encoded = os.path.splitext(plain)[0] + ".enc"
    decoded_folder = os.path.join(os.path.dirname(plain), "decode")
    os.makedirs(decoded_folder, exist_ok=True)
    peak = 0
    for _ in range(times):
        remove(encoded)
        r = bench.flipenc(plain)
        if not (bench.exit_ok("rss encode", r) and bench.check(
                "rss encode", encoded, reference=plain, header=HEADER, complemented=True)):
            return None
        peak = max(peak, r.max_rss_kib)
        moved = os.path.join(decoded_folder, os.path.basename(encoded))
        os.replace(encoded, moved)
        decoded = os.path.splitext(moved)[0] + "." + PLAIN_EXT
        remove(decoded)
        r = bench.flipenc(moved)
        if not (bench.exit_ok("rss decode", r) and bench.check(
                "rss decode", decoded, reference=plain)):
            return None
        peak = max(peak, r.max_rss_kib)
        remove(decoded)
        remove(moved)
    return peak


def verdict(ok):
    return "PASS" if ok else "FAIL"


def speed_run(args, bench):
    size = args.size
    print(f"== {human(size)} random file, {args.rounds} rounds (+{args.warmup} warm-up)")
    plain_folder = os.path.join(bench.work, "plain")
    decode_folder = os.path.join(bench.work, "decode")
    small_folder = os.path.join(bench.work, "small")
    for folder in (plain_folder, decode_folder, small_folder):
        os.makedirs(folder)
    plain = os.path.join(plain_folder, "data." + PLAIN_EXT)
    write_random(plain, size)

    # The decode input: one checked encode output, in a folder of its own so
    # that decoding it cannot touch the original.
    first = bench.flipenc(plain)
    encoded = os.path.join(plain_folder, "data.enc")
    if not (bench.exit_ok("flipenc encode", first) and bench.check(
            "flipenc encode", encoded, reference=plain, header=HEADER, complemented=True)):
        return False
    decode_input = os.path.join(decode_folder, "data.enc")
    os.replace(encoded, decode_input)

    tools = make_tools(bench, plain, decode_input)
    print(f"  {load_text()}", flush=True)
    print(f"  order seed {args.seed}")
    results = timed_rounds(bench, tools, args.rounds, args.warmup, args.seed)
    if results is None:
        return False

    small = os.path.join(small_folder, "data." + PLAIN_EXT)
    write_random(small, args.small_size)
    rss_small = peak_rss(bench, small, 3)
    rss_big = max(r.max_rss_kib for name in ("flipenc encode", "flipenc decode")
                  for r in results[name])
    if rss_small is None:
        return False

    median = {name: statistics.median(r.seconds for r in rs) for name, rs in results.items()}
    cpu = {name: statistics.median(r.cpu for r in rs) for name, rs in results.items()}
    dd = median["dd"]
    print()
    dd_sync = median["dd+fsync"]
    print(f"{'command':<16}{'median s':>10}{'MiB/s':>9}{'x dd':>7}{'x dd+fsync':>12}{'cpu s':>8}"
          "   rounds (s)")
    for name, rs in results.items():
        rounds = " ".join(f"{r.seconds:.3f}" for r in rs)
        print(f"{name:<16}{median[name]:>10.3f}{size / MiB / median[name]:>9.0f}"
              f"{median[name] / dd:>7.2f}{median[name] / dd_sync:>12.2f}{cpu[name]:>8.3f}   {rounds}")
    print()
    print(f"flipenc peak RSS: {rss_big} KiB at {human(size)}, "
          f"{rss_small} KiB at {human(args.small_size)}")
    print(f"  {load_text()}")
    if bench.peak_load > os.cpu_count():
        print(f"  note: the load average reached {bench.peak_load:.2f} on {os.cpu_count()} CPUs;"
              " other work shared the machine and may have skewed rounds")
    print()

    ok = True
    for name in ("flipenc encode", "flipenc decode"):
        checks = [
            (f"{name} <= {MAX_RATIO_TO_DD:.2f} x dd", median[name] / dd, median[name] / dd <= MAX_RATIO_TO_DD),
            (f"{name} >= {MIN_SPEEDUP_OVER_TR:.1f} x faster than tr", median["tr"] / median[name],
             median["tr"] / median[name] >= MIN_SPEEDUP_OVER_TR),
            (f"{name} >= {MIN_SPEEDUP_OVER_PERL:.1f} x faster than perl", median["perl"] / median[name],
             median["perl"] / median[name] >= MIN_SPEEDUP_OVER_PERL),
        ]
        for text, value, passed in checks:
            print(f"{verdict(passed)}  {text}: {value:.3f}")
            ok &= passed
    same = abs(rss_big - rss_small) <= RSS_SAME_KIB
    print(f"{verdict(same)}  peak RSS the same at {human(args.small_size)} and {human(size)} "
          f"(within {RSS_SAME_KIB} KiB): {rss_small} vs {rss_big} KiB")
    small_enough = max(rss_big, rss_small) < MAX_RSS_KIB
    print(f"{verdict(small_enough)}  peak RSS < {MAX_RSS_KIB // KiB} MiB: {max(rss_big, rss_small)} KiB")
    return ok and same and small_enough


def big_step(bench, label, source, output, check, rounds):
    """Times dd and flipenc on source, alternating, and reports medians;
    true when flipenc's last output passes check.  A machine may hand out
    memory slowly the first time it is used: an untimed copy first makes the
    timed runs write into memory that is already in use."""
    scratch = os.path.join(bench.work, "scratch.bin")
    dd = [shutil.which("dd"), f"if={source}", f"of={scratch}", "bs=1M", "status=none"]
    spawn(dd)
    dd_times, flipenc_times, peak = [], [], 0
    for number in range(rounds):
        remove(scratch)
        dd_times.append(spawn(dd).seconds)
        remove(scratch)
        remove(output)
        r = bench.flipenc(source)
        if not bench.exit_ok(label, r):
            return False
        flipenc_times.append(r.seconds)
        peak = max(peak, r.max_rss_kib)
        print(f"  {label} round {number + 1}: dd {dd_times[-1]:.3f} s, flipenc {r.seconds:.3f} s"
              f"  [{load_text()}]", flush=True)
    dd_median = statistics.median(dd_times)
    flipenc_median = statistics.median(flipenc_times)
    print(f"  {label}: median dd {dd_median:.3f} s, flipenc {flipenc_median:.3f} s"
          f" ({flipenc_median / dd_median:.2f} x dd), flipenc peak RSS {peak} KiB", flush=True)
    return check()


def big_run(args, bench):
    size = args.size
    kind = "random" if args.random else "sparse"
    print(f"== {human(size)} {kind} file: encode, decode, size and round trip")
    plain_folder = os.path.join(bench.work, "plain")
    decode_folder = os.path.join(bench.work, "decode")
    os.makedirs(plain_folder)
    os.makedirs(decode_folder)
    plain = os.path.join(plain_folder, "data." + PLAIN_EXT)
    if args.random:
        write_random(plain, size)
    else:
        with open(plain, "wb") as f:
            f.truncate(size)
    print(f"  {load_text()}", flush=True)

    encoded = os.path.join(plain_folder, "data.enc")
    if not big_step(bench, "encode", plain, encoded, lambda: bench.check(
            "encode", encoded, reference=plain, header=HEADER, complemented=True), args.rounds):
        return False
    print(f"  PASS  encoded size {os.path.getsize(encoded)} = {size} + 3, header and body checked")
    decode_input = os.path.join(decode_folder, "data.enc")
    os.replace(encoded, decode_input)
    decoded = os.path.join(decode_folder, "data." + PLAIN_EXT)
    if not big_step(bench, "decode", decode_input, decoded, lambda: bench.check(
            "decode", decoded, reference=plain), args.rounds):
        return False
    print(f"  PASS  decoded size {os.path.getsize(decoded)} = {size}, content equals the input")
    print(f"  {load_text()}")
    return True


def small_run(args, bench):
    """Small file on a disk: flipenc new and replacing, against cp and dd
    conv=fsync, each run checked; medians over the rounds."""
    size = args.size
    print(f"== {human(size)} random file, {args.rounds} rounds (+{args.warmup} warm-up)")
    plain_folder = os.path.join(bench.work, "plain")
    os.makedirs(plain_folder)
    plain = os.path.join(plain_folder, "data." + PLAIN_EXT)
    write_random(plain, size)
    out = os.path.join(bench.work, "out")
    os.makedirs(out)
    encoded = os.path.join(plain_folder, "data.enc")
    cp = shutil.which("cp")
    dd = shutil.which("dd")
    flipenc_check = dict(reference=plain, header=HEADER, complemented=True)

    def replacing(exe):
        # An existing output of another length is replaced.
        def run():
            with open(encoded, "wb") as f:
                f.write(b"old output")
            return spawn([exe, plain], key_typed_ahead=True)
        return run

    tools = [
        ("flipenc new", lambda: bench.flipenc(plain), encoded, flipenc_check),
        ("flipenc replace", replacing(bench.exe), encoded, flipenc_check),
        ("cp", lambda: spawn([cp, plain, f"{out}/cp.bin"]), f"{out}/cp.bin",
         dict(reference=plain)),
        ("dd+fsync", lambda: spawn([dd, f"if={plain}", f"of={out}/ddsync.bin", "bs=1M",
                                    "conv=fsync", "status=none"]),
         f"{out}/ddsync.bin", dict(reference=plain)),
    ]
    if args.baseline_exe:
        baseline = os.path.abspath(args.baseline_exe)
        tools += [
            ("baseline new", lambda: spawn([baseline, plain], key_typed_ahead=True), encoded,
             flipenc_check),
            ("baseline replace", replacing(baseline), encoded, flipenc_check),
        ]
    print(f"  {load_text()}", flush=True)
    print(f"  order seed {args.seed}")
    results = timed_rounds(bench, tools, args.rounds, args.warmup, args.seed)
    if results is None:
        return False
    median = {name: statistics.median(r.seconds for r in rs) for name, rs in results.items()}
    print()
    print(f"{'command':<18}{'median ms':>10}{'x cp':>7}{'x dd+fsync':>12}   min-max ms")
    for name, rs in results.items():
        times = sorted(r.seconds for r in rs)
        print(f"{name:<18}{median[name] * 1000:>10.2f}{median[name] / median['cp']:>7.2f}"
              f"{median[name] / median['dd+fsync']:>12.2f}   "
              f"{times[0] * 1000:.2f}-{times[-1] * 1000:.2f}")
    print(f"  {load_text()}")
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("size", nargs="?", type=parse_size, default=None,
                        help="file size, e.g. 16M, 1G (default 1G; 5G with --big)")
    parser.add_argument("--exe", required=True, help="the flipenc binary to time")
    parser.add_argument("--rounds", type=int, help="timed rounds (default 7; 3 with --big)")
    parser.add_argument("--warmup", type=int, default=1, help="untimed first rounds (default 1)")
    parser.add_argument("--seed", type=int, default=None,
                        help="seed of the random command order (default: from the clock)")
    parser.add_argument("--dir", help="folder for the files (default /dev/shm, else the temp folder)")
    parser.add_argument("--small-size", type=parse_size, default=16 * MiB,
                        help="second file size for the peak memory check (default 16M)")
    parser.add_argument("--big", action="store_true",
                        help="one encode and decode of a large file (default 5G), checked whole")
    parser.add_argument("--random", action="store_true",
                        help="with --big: random content instead of a sparse file")
    parser.add_argument("--small", action="store_true",
                        help="the cost of a durable output for a small file (default 4K) on a "
                             "disk-backed folder (default /var/tmp), against cp and dd conv=fsync")
    parser.add_argument("--baseline-exe",
                        help="with --small: another flipenc binary to time the same way")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    if args.big and args.small:
        parser.error("--big and --small are two runs")
    if args.size is None:
        args.size = 5 * GiB if args.big else 4 * KiB if args.small else GiB
    if args.seed is None:
        args.seed = int(time.time())
    if args.rounds is None:
        args.rounds = 3 if args.big else 31 if args.small else 7
    if args.small and args.dir is None:
        args.dir = "/var/tmp"
    if args.rounds < 1:
        parser.error("--rounds must be at least 1")
    exe = os.path.abspath(args.exe)
    if not os.access(exe, os.X_OK):
        sys.exit(f"{exe}: not an executable")

    if args.small:
        needed = args.size * 4 + 64 * MiB
    elif args.big:
        needed = args.size * (3 if args.random else 2) + 64 * MiB
    else:
        needed = args.size * 3 + 2 * args.small_size + 64 * MiB
    folder = pick_folder(args.dir, needed)
    work = tempfile.mkdtemp(prefix="flipenc-bench-", dir=folder)
    print(f"machine: {machine_summary(os.path.realpath(folder))}")
    print(f"binary: {exe}")
    bench = Bench(exe, work)
    try:
        if args.small:
            ok = small_run(args, bench)
        else:
            ok = big_run(args, bench) if args.big else speed_run(args, bench)
    finally:
        if args.keep:
            print(f"work folder kept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    ok = ok and not bench.failures
    print(f"\n{verdict(ok)}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
