#!/usr/bin/env python3
"""flipenc.exe end to end under Wine: real files, a real console.

Usage: e2e_test.py [--shard K/N] FLIPENC_EXE FILE_PROBE_EXE EMULATOR [EMULATOR ARGUMENTS...]

With --shard K/N only every Nth case from the Kth on (K counts from 1, in
the order of the cases' names) runs: the build runs N such shards at once,
since each case spends most of its time waiting for Wine.

FILE_PROBE_EXE (file_probe.cpp) asks Windows what Linux cannot see of a
file: its short name, attributes and DACL.

Each run gets a pseudo-terminal as standard input, so that Wine gives the
program a console and a typed key ends its pause; standard output and
standard error are pipes, which must stay empty. Every run must end with
status 0.

Runs use the locale C.UTF-8, under which Wine's ANSI code page is 1252;
the Japanese runs use ja_JP.UTF-8 (code page 932), a locale that
scripts/stages/30-windows.sh generates. File names are UTF-8 on disk either
way.
"""

import os
import pty
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

EXE = ""
PROBE = ""
EMULATOR = []

START_TIMEOUT = 60  # seconds; Wine's first start in a prefix is slow
EXIT_TIMEOUT = 30

WESTERN = "C.UTF-8"  # ANSI code page 1252
JAPANESE = "ja_JP.UTF-8"  # ANSI code page 932


# Where Wine's emulation breaks what Windows guarantees, the cases that meet
# it skip with the reason (the man page lists the same under WINDOWS).
WINE_KEEPS_A_MARK_BESIDE_ONE_NAME = (
    "Wine keeps a stream as a file beside one name of its file: reached by "
    "another of its hard links, a file shows no mark of the web")
WINE_SHOWS_NO_LINKS = (
    "Wine shows no reparse points: a symbolic link opens as its target, so "
    "its owner cannot be seen and in a folder that others may create files "
    "in no link is followed")
WINE_GIVES_THE_GROUP_WHAT_EVERYONE_HAS = (
    "Wine turns a replaced output's DACL into permission bits of its own: "
    "0604 comes back 0644")
WINE_FILE_INDEX_IS_THE_INODE = (
    "Wine's file index is the inode number and its creation time the last "
    "write: a file made anew on the old inode with the old times set again "
    "is taken for the old one")
WINE_SHOWS_NO_GROUP_ENTRY = (
    "Wine shows no group entry in a folder's DACL: a folder that only its "
    "group may write (1770) looks like the runner's own")


def complemented(data):
    return bytes(255 - b for b in data)


class Run:
    """One start of flipenc.exe in folder, with a console to type into."""

    def __init__(self, folder, args, locale=WESTERN):
        """folder is the run's current folder."""
        self.master, slave = pty.openpty()
        environment = dict(os.environ, LANG=locale, LC_ALL=locale)
        self.process = subprocess.Popen(
            EMULATOR + [EXE] + args,
            cwd=folder,
            env=environment,
            stdin=slave,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            start_new_session=True,
        )
        os.close(slave)

    def running(self):
        return self.process.poll() is None

    def stop(self):
        """Ends a run that a failed test left waiting."""
        if self.running():
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.communicate()
        if self.master is not None:
            os.close(self.master)
            self.master = None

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
            self.master = None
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

    def clear_folder(self):
        """Empties the folder for the next case, whatever the last one left."""
        shutil.rmtree(self.folder)
        os.mkdir(self.folder)

    def start(self, args, locale=WESTERN, folder=None):
        run = Run(folder or self.folder, args, locale)
        self.addCleanup(run.stop)
        return run

    def snapshot(self):
        return {name: self.read(name) for name in self.listing()}

    def transcode(self, args, expected_output, locale=WESTERN, folder=None):
        """Runs until expected_output is whole, checks that the run still
        waits for a key with its output complete, then presses one."""
        # An output that exists is replaced by another file.
        old = self.inode(expected_output)
        run = self.start(args, locale, folder)
        deadline = time.monotonic() + START_TIMEOUT
        while self.inode(expected_output) in (None, old):
            self.assertTrue(run.running(), "ended before writing " + expected_output)
            self.assertLess(time.monotonic(), deadline, "no new " + expected_output)
            time.sleep(0.05)
        time.sleep(1)
        self.assertTrue(run.running(), "did not wait for a key")
        content = self.read(expected_output)
        run.press_key()
        self.assert_quiet_success(run)
        return content

    def inode(self, name):
        try:
            return os.stat(self.path(name)).st_ino
        except FileNotFoundError:
            return None

    def run_with_key_typed_ahead(self, args):
        """A key typed while the file is handled ends the pause at once."""
        run = self.start(args)
        run.press_key()
        self.assert_quiet_success(run)

    def run_to_its_pause(self, args, locale=WESTERN):
        """For a run that writes nothing: it must still be waiting for a key
        a while after its start, and end on one, which only the tool does."""
        run = self.start(args, locale)
        time.sleep(3)
        self.assertTrue(run.running(), "ended before its pause")
        run.press_key()
        self.assert_quiet_success(run)

    def probe(self, command, *args):
        """file_probe's answer about a file."""
        result = subprocess.run(
            EMULATOR + [PROBE, command] + list(args),
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=START_TIMEOUT,
        )
        self.assertEqual(result.returncode, 0, (command, args, result.stderr))
        return result.stdout.decode("utf-8").strip()

    def staged_files(self):
        """Staged files left in the folder, and their streams (Wine keeps a
        stream as a file named FILE:STREAM beside its file)."""
        return {name for name in self.listing() if os.path.basename(name).startswith("~flipenc")}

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

    def test_names_outside_the_code_page_round_trip_by_their_own_names(self):
        plain = b"Hi\x00\xff"
        for name in ("報告.txt", "отчёт.txt", "😀.txt", "Иван/Desktop/report.txt"):
            with self.subTest(name):
                self.clear_folder()
                encoded_name = name[:-4] + ".enc"
                self.make(name, plain)
                encoded = self.transcode([name], encoded_name)
                self.assertEqual(encoded, b"TXT" + complemented(plain))
                os.remove(self.path(name))
                self.assertEqual(self.transcode([encoded_name], name), plain)
                self.assertEqual(self.listing(), {name, encoded_name})

    def test_an_extension_outside_ascii_decodes_to_asc(self):
        self.make("отчёт.док", b"Hi")
        # Each character of the extension gives a header byte that is no
        # letter or digit.
        self.assertEqual(self.transcode(["отчёт.док"], "отчёт.enc"), b"???\xb7\x96")
        self.assertEqual(self.transcode(["отчёт.enc"], "отчёт.asc"), b"Hi")

    def test_a_look_alike_name_never_reaches_the_other_file(self):
        # Each: the files before the run, the argument, its output and what
        # the output must hold. The code page would turn the argument into
        # the name of another file by best fit.
        cases = [
            (
                {"ars.txt": b"other work", "ars.enc": b"TXT old", "ārs.txt": b"mine"},
                "ārs.txt",
                "ārs.enc",
                b"TXT" + complemented(b"mine"),
            ),
            (
                {
                    "Report.txt": b"CURRENT WORK",
                    "Report.enc": b"TXT" + complemented(b"old backup"),
                    "Ｒeport.enc": b"TXT" + complemented(b"mine"),
                },
                "Ｒeport.enc",
                "Ｒeport.txt",
                b"mine",
            ),
            (
                {"a/b.txt": b"other work", "a∕b.txt": b"mine"},
                "a∕b.txt",
                "a∕b.enc",
                b"TXT" + complemented(b"mine"),
            ),
        ]
        for files, argument, output, content in cases:
            with self.subTest(argument):
                self.clear_folder()
                for name, data in files.items():
                    self.make(name, data)
                self.assertEqual(self.transcode([argument], output), content)
                self.assertEqual(self.snapshot(), dict(files, **{output: content}))

    def windows_path(self, name):
        """The full Windows path of a name in the folder: Wine shows the
        Unix root as drive Z:."""
        return "Z:" + self.path(name).replace("/", "\\")

    def long_name(self, length, file_name):
        """A relative name, in folders of its own, whose full Windows path
        is length characters long. The folders take the length, so that
        the temporary file beside the output is the longest path of all."""
        folders = ""
        while len(self.windows_path(folders + file_name)) + 102 <= length:
            folders += "d" * 100 + "/"
        padding = length - len(self.windows_path(folders + file_name)) - 1
        name = folders + "p" * padding + "/" + file_name
        self.assertEqual(len(self.windows_path(name)), length)
        return name

    def test_long_paths_round_trip(self):
        # Paths just under the old limit of 260 characters (where the
        # temporary file beside the output passed it) and beyond it, given
        # relative and full.
        plain = b"long"
        for length, full in ((256, False), (300, False), (300, True)):
            with self.subTest(length=length, full=full):
                self.clear_folder()
                name = self.long_name(length, "report.txt")
                encoded_name = name[:-4] + ".enc"
                self.make(name, plain)
                argument = self.windows_path(name) if full else name
                encoded = self.transcode([argument], encoded_name)
                self.assertEqual(encoded, b"TXT" + complemented(plain))
                os.remove(self.path(name))
                argument = argument[:-4] + ".enc"
                self.assertEqual(self.transcode([argument], name), plain)
                self.assertEqual(self.listing(), {name, encoded_name})

    def test_a_name_the_japanese_code_page_holds_keeps_the_byte_rules(self):
        # In code page 932, "メモ.a日" is the eight bytes 83 81 83 82 2E 61 93
        # FA: the last four bytes are cut, the last three make the header,
        # both between characters.
        self.make("メモ.a日", b"Hi")
        encoded = self.transcode(["メモ.a日"], "メモ.enc", JAPANESE)
        self.assertEqual(encoded, b"A\x93\xfa\xb7\x96")
        self.assertEqual(self.transcode(["メモ.enc"], "メモ.asc", JAPANESE), b"Hi")
        # Under code page 1252 the same name is counted in characters.
        encoded = self.transcode(["メモ.a日"], "メ.enc", WESTERN)
        self.assertEqual(encoded, b".A?\xb7\x96")
        # A name with a three-letter extension comes back as under any code page.
        self.make("報告.txt", b"Hi")
        self.assertEqual(self.transcode(["報告.txt"], "報告.enc", JAPANESE), b"TXT\xb7\x96")
        os.remove(self.path("報告.txt"))
        self.assertEqual(self.transcode(["報告.enc"], "報告.txt", JAPANESE), b"Hi")

    def test_no_character_is_cut_in_a_name(self):
        # Each: the code page, the input, its content, the output and what it
        # must hold. Where the byte cuts would fall inside a two-byte
        # character (the stem ending in a lead byte, the header taking a
        # trail byte), the name is counted in characters; names that cut
        # cleanly keep their bytes.
        plain = b"Hi"
        cases = [
            # 95 F1 8D 90 8F 91 78: the stem would be 95 F1 8D.
            (JAPANESE, "報告書x", plain, ".enc", b"??X" + complemented(plain)),
            (JAPANESE, "a日本x", plain, ".enc", b"??X" + complemented(plain)),
            # 61 93 FA 96 7B 65 6E 63: the stem would be 61 93 FA 96.
            (JAPANESE, "a日本enc", b"TXT" + complemented(plain), "a日.txt", plain),
            # 83 81 83 82 2E 93 FA 96 7B: the header would start with FA.
            (JAPANESE, "メモ.日本", plain, "メ.enc", b".??" + complemented(plain)),
            (JAPANESE, "メモ.a日", plain, "メモ.enc", b"A\x93\xfa" + complemented(plain)),
            (WESTERN, "notes.dé", plain, "note.enc", b".D\xe9" + complemented(plain)),
        ]
        for locale, name, content, output, expected in cases:
            with self.subTest(name, locale=locale):
                self.clear_folder()
                self.make(name, content)
                self.assertEqual(self.transcode([name], output, locale), expected)
                self.assertEqual(self.listing(), {name, output})

    def test_a_folder_outside_the_code_page_takes_no_part_in_the_name(self):
        # "ā" is not in code page 932; the file's own name is. Named from
        # inside its folder, by full path and with \\?\, one file gives one
        # output.
        name = "ā/メモ.a日"
        full = self.windows_path(name)
        arguments = [("メモ.a日", self.path("ā")), (full, None), ("\\\\?\\" + full, None)]
        for argument, folder in arguments:
            with self.subTest(argument):
                self.clear_folder()
                self.make(name, b"Hi")
                encoded = self.transcode([argument], "ā/メモ.enc", JAPANESE, folder)
                self.assertEqual(encoded, b"A\x93\xfa\xb7\x96")
                self.assertEqual(self.listing(), {name, "ā/メモ.enc"})

    def test_a_short_name_writes_into_its_own_folder_only(self):
        # A file whose own name is shorter than four bytes, named through its
        # folder, by full path and from inside the folder: one output, in
        # that folder. The files that cutting the whole path would name, in
        # the folder above, are left alone. "報告x" is five bytes in code
        # page 932 that the byte cut would split: three characters.
        unrelated = {"Report.enc": b"unrelated", "Reports.enc": b"unrelated too"}
        for locale, own, header in ((WESTERN, "ab", b"AB\x00"), (JAPANESE, "報告x", b"??X")):
            name = "Reports/" + own
            arguments = [(name, None), (self.windows_path(name), None),
                         (own, self.path("Reports"))]
            for argument, folder in arguments:
                with self.subTest(argument, locale=locale):
                    self.clear_folder()
                    self.make(name, b"Hi")
                    for other, content in unrelated.items():
                        self.make(other, content)
                    encoded = self.transcode([argument], "Reports/.enc", locale, folder)
                    self.assertEqual(encoded, header + b"\xb7\x96")
                    self.assertEqual(self.snapshot(),
                                     dict(unrelated, **{name: b"Hi", "Reports/.enc": encoded}))

    def test_a_name_that_is_only_another_files_short_name_writes_nothing(self):
        # A planted file whose output name is another file's short (8.3)
        # name: decoding or encoding it must not reach that file.
        for long_name, kind in (("Quarterly results final.txt", "decode"),
                                ("longfilename_other.enc", "encode")):
            with self.subTest(kind):
                self.clear_folder()
                self.make(long_name, b"my work")
                alias = self.probe("short", self.windows_path(long_name))
                self.assertNotEqual(alias.lower(), long_name.lower())
                stem = alias[:-4]
                if kind == "decode":
                    planted = stem + ".enc"
                    self.make(planted, b"TXT" + complemented(b"planted text"))
                else:
                    planted = stem + ".txt"
                    self.make(planted, b"planted text")
                before = self.snapshot()
                self.run_to_its_pause([planted])
                self.assertEqual(self.snapshot(), before)

    def wait_for(self, condition, what, run):
        deadline = time.monotonic() + START_TIMEOUT
        while not condition():
            self.assertTrue(run.running(), "ended before " + what)
            self.assertLess(time.monotonic(), deadline, "no " + what)
            time.sleep(0.001)

    def test_an_output_changed_during_the_copy(self):
        # A large input, so that the output can be changed while it is
        # copied. Read-only: the output is left as it is. Hidden (which Wine
        # keeps in the attribute user.DOSATTRIB): it is kept.
        plain = bytes(range(256)) * (1 << 19)  # 128 MiB
        self.make("big.txt", plain)

        def make_read_only():
            os.chmod(self.path("big.enc"), 0o444)

        def make_hidden():
            os.setxattr(self.path("big.enc"), "user.DOSATTRIB", b"0x2")

        cases = [(make_read_only, b"TXTold"), (make_hidden, None)]
        for change, kept in cases:
            with self.subTest(change.__name__):
                for name in self.listing() - {"big.txt"}:
                    os.chmod(self.path(name), 0o644)
                    os.remove(self.path(name))
                self.make("big.enc", b"TXTold")
                run = self.start(["big.txt"])
                self.wait_for(self.staged_files, "staged file", run)
                change()
                self.assertTrue(self.staged_files(), "the copy ended before the change")
                self.wait_for(lambda: not self.staged_files(), "end of the copy", run)
                run.press_key()
                self.assert_quiet_success(run)
                self.assertEqual(self.listing(), {"big.txt", "big.enc"})
                if kept is not None:
                    self.assertEqual(self.read("big.enc"), kept)
                else:
                    with open(self.path("big.enc"), "rb") as f:
                        self.assertEqual(f.read(3), b"TXT")
                        self.assertEqual(f.read(256), complemented(plain[:256]))
                    self.assertEqual(os.path.getsize(self.path("big.enc")), len(plain) + 3)
                    attributes = int(self.probe("attributes", self.windows_path("big.enc")), 16)
                    self.assertTrue(attributes & 0x2, hex(attributes))

    def recreate_with_same_inode(self, name, content):
        """Deletes name and makes a new file of content there that has the
        old file's inode number, which Wine gives as its file index (ext4
        hands a freed number out again at once). Files that get another
        number first are set aside until it comes, then removed."""
        old = os.stat(self.path(name)).st_ino
        os.remove(self.path(name))
        aside = []
        for attempt in range(1000):
            with open(self.path(name), "xb") as f:
                f.write(content)
                made = os.fstat(f.fileno()).st_ino
            if made == old:
                break
            aside.append(self.path(name + ".aside" + str(attempt)))
            os.rename(self.path(name), aside[-1])
        for path in aside:
            os.remove(path)
        self.assertEqual(made, old, "the file system did not give the inode number again")

    def test_an_output_made_anew_during_the_copy_is_left_alone(self):
        # The output is deleted and made anew, under the same file index,
        # while a large input is copied: another file, which was never
        # checked.
        plain = bytes(range(256)) * (1 << 19)  # 128 MiB
        self.make("big.txt", plain)
        self.make("big.enc", b"TXTold")
        run = self.start(["big.txt"])
        self.wait_for(self.staged_files, "staged file", run)
        self.recreate_with_same_inode("big.enc", b"made during the copy")
        self.assertTrue(self.staged_files(), "the copy ended before the change")
        self.wait_for(lambda: not self.staged_files(), "end of the copy", run)
        run.press_key()
        self.assert_quiet_success(run)
        self.assertEqual(self.listing(), {"big.txt", "big.enc"})
        self.assertEqual(self.read("big.enc"), b"made during the copy")

    def test_an_output_made_anew_with_the_old_times_is_left_alone(self):
        # As above, and the new file is given the old one's times: NTFS
        # tells the two apart by the file id's sequence number.
        self.skipTest(WINE_FILE_INDEX_IS_THE_INODE)
        plain = bytes(range(256)) * (1 << 19)  # 128 MiB
        self.make("big.txt", plain)
        self.make("big.enc", b"TXTold")
        old = os.stat(self.path("big.enc"))
        run = self.start(["big.txt"])
        self.wait_for(self.staged_files, "staged file", run)
        self.recreate_with_same_inode("big.enc", b"made during the copy")
        os.utime(self.path("big.enc"), ns=(old.st_atime_ns, old.st_mtime_ns))
        self.assertTrue(self.staged_files(), "the copy ended before the change")
        self.wait_for(lambda: not self.staged_files(), "end of the copy", run)
        run.press_key()
        self.assert_quiet_success(run)
        self.assertEqual(self.read("big.enc"), b"made during the copy")

    def test_the_mark_of_the_web_goes_with_the_file_whatever_its_name(self):
        # The mark belongs to the file: it is found from the file actually
        # opened, by its long name, whether the input is named by its short
        # 8.3 name, through a symbolic link or by another hard link.
        mark = b"[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=https://example.com/t.enc\r\n"
        long_name = "downloaded tool.enc"
        files = {long_name: b"EXE\xb7\x96", long_name + ":Zone.Identifier": mark}
        for kind in ("short name", "symbolic link", "hard link"):
            with self.subTest(kind):
                if kind == "hard link":
                    self.skipTest(WINE_KEEPS_A_MARK_BESIDE_ONE_NAME)
                self.clear_folder()
                for name, data in files.items():
                    self.make(name, data)
                if kind == "short name":
                    argument = self.probe("short", self.windows_path(long_name))
                    self.assertNotEqual(argument.lower(), long_name.lower())
                elif kind == "symbolic link":
                    argument = "link.enc"
                    os.symlink(long_name, self.path(argument))
                else:
                    argument = "other.enc"
                    os.link(self.path(long_name), self.path(argument))
                output = argument[:-4] + ".exe"
                self.assertEqual(self.transcode([argument], output), b"Hi")
                expected = dict(files, **{output: b"Hi", output + ":Zone.Identifier": mark})
                if kind != "short name":
                    expected[argument] = files[long_name]
                self.assertEqual(self.snapshot(), expected)

    def test_the_mark_of_the_web_goes_with_the_content(self):
        # Under Wine the stream Zone.Identifier of a file is the file
        # "NAME:Zone.Identifier" beside it.
        mark = b"[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=https://example.com/x.enc\r\n"
        # Each: the files before the run, the input, its output, the output's
        # content and the mark it must carry.
        cases = [
            ({"report.txt": b"Hi", "report.txt:Zone.Identifier": mark},
             "report.txt", "report.enc", b"TXT\xb7\x96", mark),
            ({"tool.enc": b"EXE\xb7\x96", "tool.enc:Zone.Identifier": mark},
             "tool.enc", "tool.exe", b"Hi", mark),
            ({"notes.txt": b"Hi", "notes.enc": b"TXTold",
              "notes.enc:Zone.Identifier": mark},
             "notes.txt", "notes.enc", b"TXT\xb7\x96", None),
        ]
        for files, argument, output, content, output_mark in cases:
            with self.subTest(argument):
                self.clear_folder()
                for name, data in files.items():
                    self.make(name, data)
                self.assertEqual(self.transcode([argument], output), content)
                expected = {name: data for name, data in files.items()
                            if not name.startswith(output + ":")}
                expected[output] = content
                if output_mark is not None:
                    expected[output + ":Zone.Identifier"] = output_mark
                self.assertEqual(self.snapshot(), expected)

    def test_a_replaced_output_keeps_its_dacl(self):
        # Wine keeps a DACL as far as the POSIX permission bits can hold it:
        # full access for Everyone added, or Everyone's entry taken away.
        self.make("fresh.enc", b"")
        fresh = self.probe("dacl", self.windows_path("fresh.enc"))
        for dacl in (fresh + "(A;;FA;;;WD)", fresh[:fresh.rindex("(")]):
            with self.subTest(dacl):
                self.make("report.txt", b"Hi")
                self.make("report.enc", b"TXTold")
                target = self.windows_path("report.enc")
                self.probe("set-dacl", target, dacl)
                arranged = self.probe("dacl", target)
                self.assertNotEqual(arranged, fresh)
                self.assertEqual(self.transcode(["report.txt"], "report.enc"), b"TXT\xb7\x96")
                self.assertEqual(self.probe("dacl", target), arranged)

    # Under Wine a file's stream is the host file "NAME:STREAM" beside it, so
    # whoever may write the folder can put a link there. The tests make such
    # links and other users' files from Linux, as another user would.
    ATTACKER = 23003  # a numbered user who owns nothing else

    def outside(self, name, content, mode=0o600):
        """A file of the runner's in a private folder of its own, out of
        the run's folder: what a planted link points at."""
        if not hasattr(self, "private_folder"):
            self.private_folder = tempfile.mkdtemp(prefix="flipenc-e2e-private-")
            self.addCleanup(shutil.rmtree, self.private_folder, ignore_errors=True)
        path = os.path.join(self.private_folder, name)
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, mode)
        return path

    def link(self, name, target, hard=False):
        os.makedirs(os.path.dirname(self.path(name)), exist_ok=True)
        (os.link if hard else os.symlink)(target, self.path(name))

    def mode(self, name):
        return os.stat(self.path(name)).st_mode & 0o7777

    def test_a_link_at_the_outputs_mark_name_is_never_followed(self):
        # A link at report.enc's mark name: the run must neither delete nor
        # write the file it leads to, nor remove the link; the output, which
        # could not carry its right mark, is not written.
        mark = b"[ZoneTransfer]\r\nZoneId=3\r\n"
        for input_mark in (None, mark):
            for existing in (None, b"TXTold"):
                with self.subTest(input_mark=input_mark, existing=existing):
                    self.clear_folder()
                    thesis = self.outside("thesis.doc", b"my thesis")
                    self.make("report.txt", b"Hi")
                    if input_mark:
                        self.make("report.txt:Zone.Identifier", input_mark)
                    if existing:
                        self.make("report.enc", existing)
                    self.link("report.enc:Zone.Identifier", thesis)
                    before = self.snapshot()
                    self.run_to_its_pause(["report.txt"])
                    with open(thesis, "rb") as f:
                        self.assertEqual(f.read(), b"my thesis")
                    self.assertEqual(os.readlink(self.path("report.enc:Zone.Identifier")), thesis)
                    self.assertEqual(self.snapshot(), before)

    def test_links_at_the_staged_files_mark_names_are_never_followed(self):
        # The staged file's name holds the process id, which the next run is
        # likely to get: links at the mark names of all of them. A run whose
        # input has no mark writes its output and leaves the links alone; one
        # whose mark would have to pass through such a name writes nothing.
        mark = b"[ZoneTransfer]\r\nZoneId=3\r\n"
        for input_mark in (None, mark):
            with self.subTest(input_mark=input_mark):
                self.clear_folder()
                thesis = self.outside("thesis.doc", b"my thesis")
                self.make("report.txt", b"Hi")
                if input_mark:
                    self.make("report.txt:Zone.Identifier", input_mark)
                links = {"~flipenc-%x-0.tmp:Zone.Identifier" % pid for pid in range(0, 0x2000, 4)}
                for name in links:
                    self.link(name, thesis)
                if input_mark:
                    self.run_to_its_pause(["report.txt"])
                    self.assertNotIn("report.enc", self.listing())
                else:
                    self.assertEqual(self.transcode(["report.txt"], "report.enc"), b"TXT\xb7\x96")
                with open(thesis, "rb") as f:
                    self.assertEqual(f.read(), b"my thesis")
                self.assertTrue(all(os.path.islink(self.path(name)) for name in links))
                self.assertEqual(self.staged_files(), links)

    def test_a_mark_that_is_not_the_inputs_own_copies_nothing(self):
        # x.enc's mark name is a link to, or a second name of, a private file:
        # decoding x.enc must not copy that file into a new mark beside x.doc.
        # A mark that is a plain file of its own is carried, in a folder that
        # anyone may write too.
        for kind in ("symbolic", "hard"):
            with self.subTest(kind):
                self.clear_folder()
                private = self.outside("private", b"secret notes")
                self.make("x.enc", b"DOC\xb7\x96")
                self.link("x.enc:Zone.Identifier", private, hard=kind == "hard")
                before = self.snapshot()
                self.run_to_its_pause(["x.enc"])
                self.assertEqual(self.snapshot(), before)
        mark = b"[ZoneTransfer]\r\nZoneId=3\r\n"
        for name, argument, output in (("x.enc", "X.ENC", "X.doc"),
                                       ("отчёт.enc", "отчёт.enc", "отчёт.doc")):
            with self.subTest("a plain mark", name=name):
                self.clear_folder()
                os.chmod(self.folder, 0o1777)
                self.make(name, b"DOC\xb7\x96")
                self.make(name + ":Zone.Identifier", mark)
                self.assertEqual(self.transcode([argument], output), b"Hi")
                self.assertEqual(self.read(output + ":Zone.Identifier"), mark)

    def test_a_replaced_output_gets_no_wider_permission_bits(self):
        # A DACL that is set becomes bits that give the group all that the
        # owner has, execute included (0600 became 0770, 0644 0775). Wine
        # shows no Windows program the group's bits, so the group keeps read
        # only where everyone has it. Windows still sees the old DACL. The
        # bits are those under the umask 022, which Wine applies to new files.
        umask = os.umask(0o022)
        os.umask(umask)
        if umask != 0o022:
            self.skipTest("the expected bits are those under the umask 022")
        for mode, expected in ((0o600, 0o600), (0o640, 0o600), (0o644, 0o644), (0o604, 0o604)):
            with self.subTest(mode=oct(mode)):
                if mode == 0o604:
                    self.skipTest(WINE_GIVES_THE_GROUP_WHAT_EVERYONE_HAS)
                self.clear_folder()
                self.make("report.txt", b"Hi")
                self.make("report.enc", b"TXTold")
                os.chmod(self.path("report.enc"), mode)
                dacl = self.probe("dacl", self.windows_path("report.enc"))
                self.assertEqual(self.transcode(["report.txt"], "report.enc"), b"TXT\xb7\x96")
                self.assertEqual(oct(self.mode("report.enc")), oct(expected))
                self.assertEqual(self.probe("dacl", self.windows_path("report.enc")), dacl)

    def test_a_link_swapped_in_at_the_staged_name_moves_nothing(self):
        # Someone who may write the folder replaces the staged file, while it
        # is written, by a link to a private file of the runner's. The commit
        # renames the file that the run wrote, never what the staged name
        # leads to by then: the private file stays where it is. (Under Wine
        # the rename moves the name, so the link itself takes the output's.)
        private = self.outside("private", b"secret notes")
        self.make("big.txt", b"x" * (128 << 20))
        run = self.start(["big.txt"])
        deadline = time.monotonic() + START_TIMEOUT
        staged = []
        while not staged:
            self.assertTrue(run.running(), "ended before staging its output")
            self.assertLess(time.monotonic(), deadline, "no staged file")
            staged = [name for name in os.listdir(self.folder)
                      if name.startswith("~flipenc") and ":" not in name]
        os.symlink(private, self.path("swap"))
        os.rename(self.path("swap"), self.path(staged[0]))
        while not os.path.lexists(self.path("big.enc")):
            self.assertTrue(run.running(), "ended before committing")
            self.assertLess(time.monotonic(), deadline, "no big.enc")
            time.sleep(0.05)
        time.sleep(1)
        self.assertTrue(run.running(), "did not wait for a key")
        run.press_key()
        self.assert_quiet_success(run)
        self.assertTrue(os.path.isfile(private), "the private file was moved")
        with open(private, "rb") as f:
            self.assertEqual(f.read(), b"secret notes")
        self.assertEqual(os.readlink(self.path("big.enc")), private)
        self.assertEqual(self.listing(), {"big.txt", "big.enc"})

    def test_an_output_someone_else_put_in_a_shared_folder_gives_nothing(self):
        # Folders that others may write (open to all, or another user's), an
        # output in them: the runner's own keeps its DACL; another user's, or
        # a second name of a file, is replaced by content made as a new file,
        # with no DACL of the old one.
        def fresh_dacl(folder):
            """The DACL that a new file gets in folder."""
            self.make(folder + "/fresh.enc", b"")
            dacl = self.probe("dacl", self.windows_path(folder + "/fresh.enc"))
            os.remove(self.path(folder + "/fresh.enc"))
            return dacl

        def open_to_all(folder):
            os.chmod(self.path(folder), 0o777)

        def another_users(folder):
            os.chown(self.path(folder), self.ATTACKER, self.ATTACKER)
            os.chmod(self.path(folder), 0o755)

        def its_groups(folder):
            os.chown(self.path(folder), os.getuid(), self.ATTACKER)
            os.chmod(self.path(folder), 0o1770)

        # Each: what is planted, and its mode. 0666 and a new file's DACL
        # differ in Everyone's write alone; 0600 differs in more.
        plantings = [("another user's", 0o666), ("a second name", 0o666),
                     ("another user's", 0o600), ("a second name", 0o600),
                     ("the runner's own", None)]
        for arrange in (open_to_all, another_users, its_groups):
            for planted, planted_mode in plantings:
                with self.subTest(arrange.__name__, planted=planted,
                                  mode=planted_mode and oct(planted_mode)):
                    if arrange is its_groups and planted != "the runner's own":
                        self.skipTest(WINE_SHOWS_NO_GROUP_ENTRY)
                    self.clear_folder()
                    self.make("shared/report.txt", b"Hi")
                    self.make("shared/report.enc", b"TXTold")
                    target = self.path("shared/report.enc")
                    arrange("shared")
                    fresh = fresh_dacl("shared")
                    if planted == "another user's":
                        os.chown(target, self.ATTACKER, self.ATTACKER)
                        os.chmod(target, planted_mode)
                    elif planted == "a second name":
                        os.chmod(target, planted_mode)
                        os.link(target, self.path("elsewhere"))
                    else:
                        self.probe("set-dacl", self.windows_path("shared/report.enc"),
                                   fresh + "(A;;FA;;;WD)")
                    arranged = self.probe("dacl", self.windows_path("shared/report.enc"))
                    self.assertNotEqual(arranged, fresh)
                    content = self.transcode(["shared/report.txt"], "shared/report.enc")
                    self.assertEqual(content, b"TXT\xb7\x96")
                    expected = arranged if planted == "the runner's own" else fresh
                    self.assertEqual(self.probe("dacl", self.windows_path("shared/report.enc")),
                                     expected)
                    if planted != "the runner's own":
                        self.assertEqual(os.stat(target).st_uid, os.getuid())
                        self.assertEqual(self.mode("shared/report.enc") & 0o022, 0)
                    if planted == "a second name":
                        with open(self.path("elsewhere"), "rb") as f:
                            self.assertEqual(f.read(), b"TXTold")

    def test_a_link_at_the_output_name_is_never_replaced(self):
        # The output's name is a link to a file of the same name elsewhere:
        # its whole final path is not the one the rules made, so it is not
        # the output's own file, and nothing is written. The same with a
        # link to a file of another name.
        private = self.outside("report.enc", b"TXTprivate", mode=0o600)
        other = self.outside("notes.enc", b"TXTnotes", mode=0o600)
        for target in (private, other):
            for folder_mode in (0o700, 0o1777):
                with self.subTest(os.path.basename(target), folder=oct(folder_mode)):
                    self.clear_folder()
                    self.make("team/report.txt", b"Hi")
                    os.chmod(self.path("team"), folder_mode)
                    self.link("team/report.enc", target)
                    before = self.snapshot()
                    self.run_to_its_pause(["team/report.txt"])
                    self.assertEqual(os.readlink(self.path("team/report.enc")), target)
                    self.assertEqual(self.snapshot(), before)
                    self.assertEqual(oct(os.stat(target).st_mode & 0o777), oct(0o600))
        with open(private, "rb") as f:
            self.assertEqual(f.read(), b"TXTprivate")

    def test_another_users_link_at_the_input_name_is_not_followed(self):
        # In a folder that others may create files in, another user's link
        # at the input's name, to the runner's private diary, is not
        # followed: no output exposes the diary. In the runner's own folder
        # the runner's links are followed.
        diary = self.outside("diary.txt", b"dear diary", mode=0o600)
        os.mkdir(self.path("team"))
        os.chmod(self.path("team"), 0o1777)
        self.link("team/report.txt", diary)
        os.lchown(self.path("team/report.txt"), self.ATTACKER, self.ATTACKER)
        before = self.snapshot()
        self.run_to_its_pause(["team/report.txt"])
        self.assertEqual(self.snapshot(), before)
        self.assertEqual(self.listing(), {"team/report.txt"})
        with self.subTest("the runner's own folder"):
            self.clear_folder()
            self.link("mine/report.txt", diary)
            os.chmod(self.path("mine"), 0o700)
            content = self.transcode(["mine/report.txt"], "mine/report.enc")
            self.assertEqual(content, b"TXT" + complemented(b"dear diary"))
        with self.subTest("the runner's own link in a folder open to all"):
            self.skipTest(WINE_SHOWS_NO_LINKS)
        with self.subTest("another user's link in a folder its group may write"):
            self.skipTest(WINE_SHOWS_NO_GROUP_ENTRY)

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
                self.clear_folder()
                for name, content in files.items():
                    self.make(name, content)
                before = {name: self.read(name) for name in self.listing()}
                self.run_with_key_typed_ahead([argument])
                after = {name: self.read(name) for name in self.listing()}
                self.assertEqual(after, before)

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
                run = self.start(args)
                self.assert_quiet_success(run)
                self.assertEqual(self.listing(), set())


def main(args):
    shard, count = 1, 1
    if args[:1] == ["--shard"] and len(args) > 1:
        shard, _, count = args[1].partition("/")
        shard, count = int(shard), int(count)
        args = args[2:]
    if len(args) < 3 or not 1 <= shard <= count:
        sys.exit(__doc__)
    global EXE, PROBE, EMULATOR
    EXE = os.path.abspath(args[0])
    PROBE = os.path.abspath(args[1])
    EMULATOR = args[2:]
    loader = unittest.TestLoader()
    names = loader.getTestCaseNames(EndToEnd)[shard - 1 :: count]
    suite = unittest.TestSuite(EndToEnd(name) for name in names)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    # A shard that ran nothing proves nothing.
    sys.exit(0 if result.wasSuccessful() and result.testsRun > 0 else 1)


if __name__ == "__main__":
    main(sys.argv[1:])
