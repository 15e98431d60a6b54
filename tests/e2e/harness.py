"""Runs the built mw_inst3 in fresh temporary directories.

The program comes from the MW_INST3 environment variable; MW_EMULATOR, when
set, is a command that runs it (for a cross-built program), split on blanks.
"""

import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]

HEADER = b"[Engine.GameEngine]"
PACKAGE = b"ServerPackages=MoonwardAegis"

SUCCESS = b"Success! Rune.ini file was updated correctly\r\n"
ALREADY_PRESENT = (
    b"Rune.ini file already had the required line, no changes were made\r\n")
NOT_FOUND = (
    b"ERROR: An unknown error occured\r\n"
    b"No changes were made, required line was not found.\r\n"
    b"Make sure you are running this program from the Rune\\System directory\r\n"
    b"and that Rune.ini exists in the same directory as this program.\r\n"
    b"\r\n"
    b"If that's not the problem, you'll have to make the change manually.\r\n")

# Source files as numbered in error locations.
SOURCE_NUMBERS = {
    "src/patcher/patch_driver.cpp": 1,
    "src/patcher/section_scanner.cpp": 2,
    "src/runtime/program.cpp": 3,
    "src/runtime/error_stop.cpp": 4,
}


def text(*lines):
    """The bytes of a text file holding these lines, each ended by CR LF."""
    return b"".join(line + b"\r\n" for line in lines)


def location(source, snippet):
    """The error location of the one line of `source` that holds `snippet`."""
    lines = (SOURCE_DIR / source).read_text().splitlines()
    found = [n for n, line in enumerate(lines, 1) if snippet in line]
    assert len(found) == 1, (source, snippet, found)
    return "%04X:%04X" % (SOURCE_NUMBERS[source], found[0])


def report(message, where):
    """The bytes of a run-time error report."""
    return b"\r\n%s in module MW_INST3 at address %s\r\n" % (
        message.encode(), where.encode())


def program_command():
    emulator = os.environ.get("MW_EMULATOR", "").split()
    return emulator + [os.environ["MW_INST3"]]


def clean_environment(**extra):
    env = {k: v for k, v in os.environ.items() if k != "COMSPEC"}
    env.update(extra)
    return env


class ProgramTestCase(unittest.TestCase):
    """Each test gets its own empty directory to run the program in."""

    def setUp(self):
        self.fresh_dir()

    def fresh_dir(self):
        """Moves the test to a new empty directory."""
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="mw_e2e_"))
        self.addCleanup(self._remove_dir, self.dir)

    @staticmethod
    def _remove_dir(directory):
        for path in directory.rglob("*"):
            if not path.is_symlink():
                path.chmod(0o755 if path.is_dir() else 0o644)
        shutil.rmtree(directory)

    def put(self, name, data, mode=None):
        path = self.dir / name
        path.write_bytes(data)
        if mode is not None:
            path.chmod(mode)
        return path

    def files(self):
        """Every file in the directory, by name, with its bytes."""
        return {p.name: p.read_bytes() for p in self.dir.iterdir()
                if p.is_file() and not p.is_symlink()}

    def run_program(self, env=None, timeout=60):
        result = subprocess.run(
            program_command(), cwd=self.dir, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=env or clean_environment(), timeout=timeout)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr, b"")
        return result.stdout


def is_windows_build():
    return os.environ["MW_INST3"].lower().endswith(".exe")


ADDRESS = re.compile(rb"at address [0-9A-F]{4}:[0-9A-F]{4}\r\n")
