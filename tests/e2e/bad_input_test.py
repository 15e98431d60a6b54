"""Hostile configurations through the real program: each run ends at once
with one report, and Rune.ini stays as it was unless the line went in."""

import os
import random
import unittest

from harness import (CONFIG, HEADER, NOT_FOUND, PACKAGE, PATCHED, SUCCESS,
                     ProgramTestCase, is_windows_build, location, report,
                     text)

DRIVER = "src/patcher/patch_driver.cpp"
READ_LINE = location("src/patcher/section_scanner.cpp",
                     "runtime.ReadLine(input)")
OPEN_INPUT = location(DRIVER, 'runtime.OpenInput("rune.ini"')
# Far more than a run should need, however hostile its input.
TIMEOUT = 20


def garbage(size, without=b""):
    """`size` random bytes, the same every time; the bytes `without` are
    each put as "x"."""
    data = random.Random(size).randbytes(size)
    for byte in without:
        data = data.replace(bytes([byte]), b"x")
    return data


def describe(path):
    """What a directory entry is, short enough for a failure message."""
    if path.is_symlink():
        return "link to " + os.readlink(path)
    if path.is_fifo():
        return "fifo"
    if path.is_dir():
        return "directory"
    if not os.access(path, os.R_OK):
        return "unreadable"
    data = path.read_bytes()
    return {b"": "empty", CONFIG: "config", PATCHED: "patched"}.get(
        data, "%d bytes" % len(data))


class HostileInput(ProgramTestCase):

    # Keeps the 100 MB case quick.
    in_memory = True

    def entries(self):
        return {path.name: describe(path) for path in self.dir.iterdir()}

    def test_hostile_bytes(self):
        big_line = b"x" * (100 << 20)
        too_long = report("Illegal function call", READ_LINE)
        # What each run leaves besides the backup; an error leaves the
        # temporary file with the lines read before it.
        cases = [
            # A Ctrl-Z among the first bytes ends the data there.
            ("binary garbage", garbage(1 << 20), NOT_FOUND, {}),
            ("only NUL bytes", b"\0" * 65536, NOT_FOUND, {}),
            ("only Ctrl-Z", b"\x1a" * 65536, NOT_FOUND, {}),
            ("line of 32,766 bytes", text(HEADER, b"x" * 32766, b""),
             SUCCESS, {"Rune.ini": text(HEADER, b"x" * 32766, PACKAGE, b""),
                       "mwk_rune.ini": text(HEADER, b"x" * 32766, b"")}),
            ("line of 32,767 bytes", text(HEADER, b"x" * 32767, b""),
             too_long, {"mwn_rune.ini": text(HEADER)}),
            # Refused after its first 32,767 bytes, not read to the end.
            ("100 MB in one line", big_line, too_long,
             {"mwn_rune.ini": b""}),
        ]
        for what, config, output, left in cases:
            with self.subTest(what):
                self.fresh_dir()
                self.put("Rune.ini", config)
                self.assertEqual(self.run_program(timeout=TIMEOUT), output)
                files = self.files()
                expected = {"Rune.ini": config, "mwk_rune.bak": config, **left}
                self.assertTrue(files == expected, {
                    name: len(data) for name, data in files.items()})

    def test_section_amid_garbage(self):
        # Without Ctrl-Z all of it is read. The byte before the section's
        # CR LF ends the garbage's last line, so the header starts a line.
        before = garbage(1 << 20, without=b"\x1a") + b"x\r\n"
        after = garbage(1 << 16, without=b"\x1a")
        config = before + text(HEADER, b"A=1", b"") + after
        self.put("Rune.ini", config)
        self.assertEqual(self.run_program(timeout=TIMEOUT), SUCCESS)
        patched = self.files()["Rune.ini"]
        self.assertEqual(patched.count(PACKAGE), 1)
        self.assertIn(text(HEADER, b"A=1", PACKAGE, b""), patched)
        self.assertTrue(self.files()["mwk_rune.bak"] == config)

    @unittest.skipIf(is_windows_build(), "POSIX file types and permissions")
    def test_names_taken_by_what_is_not_a_file(self):
        access_error = "Path/File access error"
        readable_anyway = os.geteuid() == 0
        cases = [
            ("Rune.ini", "directory", report(access_error, OPEN_INPUT),
             {"Rune.ini": "directory", "mwk_rune.bak": "empty"}),
            ("Rune.ini", "fifo", report(access_error, OPEN_INPUT),
             {"Rune.ini": "fifo", "mwk_rune.bak": "empty"}),
            ("Rune.ini", "link to missing.ini", report(
                "File not found", OPEN_INPUT),
             {"Rune.ini": "link to missing.ini", "mwk_rune.bak": "empty"}),
            # Write permission only: root reads it all the same.
            ("Rune.ini", "unreadable",
             SUCCESS if readable_anyway else report(access_error,
                                                    OPEN_INPUT),
             {"Rune.ini": "patched", "mwk_rune.bak": "config",
              "mwk_rune.ini": "config"} if readable_anyway else
             {"Rune.ini": "unreadable", "mwk_rune.bak": "empty"}),
            ("mwk_rune.bak", "fifo", report(
                access_error, location(DRIVER, 'OpenRandom("mwk_rune.bak"')),
             {"Rune.ini": "config", "mwk_rune.bak": "fifo"}),
            ("mwn_rune.ini", "fifo", report(
                access_error, location(DRIVER, 'OpenOutput("mwn_rune.ini"')),
             {"Rune.ini": "config", "mwk_rune.bak": "config",
              "mwn_rune.ini": "fifo"}),
            ("mwk_rune.ini", "fifo", report(
                access_error, location(DRIVER, 'RequireSameBytes("mwk_rune')),
             {"Rune.ini": "config", "mwk_rune.bak": "config",
              "mwk_rune.ini": "fifo", "mwn_rune.ini": "patched"}),
        ]
        for name, kind, output, left in cases:
            with self.subTest(name=name, kind=kind):
                self.fresh_dir()
                path = self.dir / name
                if name != "Rune.ini":
                    self.put("Rune.ini", CONFIG)
                if kind == "directory":
                    path.mkdir()
                elif kind == "fifo":
                    os.mkfifo(path)
                elif kind == "unreadable":
                    self.put(name, CONFIG, mode=0o200)
                else:
                    path.symlink_to("missing.ini")
                self.assertEqual(self.run_program(timeout=TIMEOUT), output)
                self.assertEqual(self.entries(), left)
                if kind == "unreadable":
                    self.assertEqual(path.stat().st_mode & 0o777, 0o200)


if __name__ == "__main__":
    unittest.main()
