"""Run-time error reports of real runs, redirected and on a terminal."""

import os
import re
import select
import shutil
import subprocess
import sys
import time
import unittest

from harness import (CONFIG, HEADER, PATCHED, SOURCE_DIR, SUCCESS,
                     ProgramTestCase, clean_environment, is_windows_build,
                     location, program_command, report, runs_under_wine,
                     source_numbers, text)

SCANNER = "src/patcher/section_scanner.cpp"
DRIVER = "src/patcher/patch_driver.cpp"
# What a file system in memory counts its room in.
PAGE = os.sysconf("SC_PAGE_SIZE")


def why_no_small_file_system():
    """Why no file system of a chosen size can be mounted here, or nothing."""
    if os.geteuid() != 0:
        return "mounting a file system needs root"
    if shutil.which("mount") is None:
        return "no mount command"
    return None


class Reports(ProgramTestCase):

    def test_lines_written_before_an_error_are_kept(self):
        before = [b"line %d" % n for n in range(200)]
        self.put("Rune.ini", text(*before, b"x" * 32767, HEADER, b""))
        where = location(SCANNER, "runtime.ReadLine(input)")
        self.assertEqual(self.run_program(),
                         report("Illegal function call", where))
        self.assertEqual(self.files()["mwn_rune.ini"], text(*before))

    @unittest.skipIf(is_windows_build() or os.geteuid() != 0,
                     "a small file system of its own needs root on Linux")
    def test_disk_full(self):
        # Room for Rune.ini and the backup, and for nothing more.
        mounted = subprocess.run(
            ["mount", "-t", "tmpfs", "-o", "size=12k", "tmpfs", self.dir],
            capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("no tmpfs mount here: %s"
                          % mounted.stderr.decode(errors="replace").strip())
        self.addCleanup(subprocess.run, ["umount", self.dir], check=True)
        self.put("Rune.ini", text(*[b"Key%d=Value" % n for n in range(500)]))
        self.put("mwk_rune.bak", b"kept")
        where = location(SCANNER, "runtime.WriteLine(output, line)")
        self.assertEqual(self.run_program(), report("Disk full", where))


@unittest.skipIf(why_no_small_file_system(), why_no_small_file_system())
class SmallFileSystem(ProgramTestCase):
    """Each test's directory is a file system of its own, of 1 MiB in
    memory."""

    def setUp(self):
        super().setUp()
        self.mount("size=1m,mode=0755")
        self.addCleanup(subprocess.run, ["umount", self.dir], check=True)

    def mount(self, options):
        mounted = subprocess.run(
            ["mount", "-t", "tmpfs", "-o", options, "tmpfs", self.dir],
            capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("tmpfs refused: %s" %
                          mounted.stderr.decode(errors="replace").strip())

    @unittest.skipIf(runs_under_wine(), "Wine reports a read-only file "
                     "system as a refusal of access, not a write-protected "
                     "disk")
    def test_a_read_only_file_system_is_refused_at_the_first_step(self):
        self.put("Rune.ini", CONFIG)
        self.mount("remount,ro")
        self.assertEqual(self.run_program(), report(
            "Permission denied",
            location(DRIVER, 'runtime.OpenRandom("mwk_rune.bak"')))
        self.assertEqual(self.files(), {"Rune.ini": CONFIG})

    def leave_room(self, pages):
        """Fills the file system but for `pages` pages, with a file that
        is not the program's."""
        filler = os.open(self.dir / "filler", os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while True:
                os.write(filler, bytes(PAGE))
        except OSError:
            pass
        size = os.fstat(filler).st_size
        os.ftruncate(filler, size - size % PAGE - pages * PAGE)
        os.close(filler)

    def test_a_full_disk_during_each_copy_is_reported_at_its_check(self):
        # The check after the copy stops the run, and says that the disk is
        # full. Each file the run makes takes one page; the copy that finds
        # none left fails, with the files before it made.
        cases = [
            ("mwk_rune.bak", 'RequireSameBytesIfAny("mwk_rune.bak"', {}, 0,
             {"Rune.ini": CONFIG, "mwk_rune.bak": b""}),
            ("mwk_rune.ini", 'RequireSameBytes("mwk_rune.ini"',
             {"mwk_rune.bak": CONFIG}, 1,
             {"Rune.ini": CONFIG, "mwk_rune.bak": CONFIG,
              "mwn_rune.ini": PATCHED}),
            ("Rune.ini", 'RequireSameBytes("Rune.ini"',
             {"mwk_rune.bak": CONFIG}, 2,
             {"Rune.ini": CONFIG, "mwk_rune.bak": CONFIG,
              "mwk_rune.ini": CONFIG, "mwn_rune.ini": PATCHED}),
        ]
        for copy, check, kept, room, left in cases:
            with self.subTest(copy):
                for name in self.files():
                    (self.dir / name).unlink()
                self.put("Rune.ini", CONFIG)
                for name, data in kept.items():
                    self.put(name, data)
                self.leave_room(room)
                self.assertEqual(self.run_program(),
                                 report("Disk full", location(DRIVER, check)))
                files = self.files()
                del files["filler"]
                self.assertEqual(files, left)


class SourceNumbers(unittest.TestCase):
    """The one list of numbered source files covers every caller of the
    run-time services, and the documentation shows it as it is."""

    CALL = re.compile(
        r"\bruntime\.(OpenInput|OpenOutput|OpenRandom|Length|AtEnd|ReadLine|"
        r"WriteLine|Close|CloseAll|RunCommand|RunCopyCommand|"
        r"RequireSameBytes|RequireSameBytesIfAny|PrintLine)\(")

    def test_every_caller_of_the_run_time_services_is_numbered(self):
        numbers = source_numbers()
        self.assertEqual(len(set(numbers.values())), len(numbers))
        self.assertNotIn(0, numbers.values())
        for path in sorted((SOURCE_DIR / "src").rglob("*.cpp")):
            name = path.relative_to(SOURCE_DIR).as_posix()
            if self.CALL.search(path.read_text()):
                self.assertIn(name, numbers)

    def test_the_documented_table_is_the_list(self):
        page = (SOURCE_DIR / "docs" / "behaviour.md").read_text()
        rows = re.findall(r"^\| `([0-9A-F]{4})` \| `([^`]+)`", page,
                          re.MULTILINE)
        self.assertEqual({path: int(number, 16) for number, path in rows},
                         source_numbers())

    def test_the_documented_address_of_the_turn_is_the_programs(self):
        where = location("src/runtime/program.cpp", "TakeTurn(os);")
        for page in ("README.md", "docs/behaviour.md", "docs/security.md"):
            text = (SOURCE_DIR / page).read_text()
            self.assertIn("`%s`" % where, text, page)
            self.assertEqual(set(re.findall(r"`(0003:[0-9A-F]{4})`", text)),
                             {where}, page)


@unittest.skipIf(is_windows_build() or sys.platform == "win32",
                 "drives a POSIX pseudo-terminal")
class KeyPrompt(ProgramTestCase):

    def read_until(self, fd, wanted, timeout=10):
        data = b""
        deadline = time.monotonic() + timeout
        while wanted not in data and time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 0.1)
            if ready:
                try:
                    data += os.read(fd, 4096)
                except OSError:
                    break
        return data

    def test_waits_for_one_whole_key_without_echo(self):
        import pty
        import termios
        keys = {"letter": b"q", "arrow": b"\x1b[A", "F1": b"\x1bOP",
                "F5": b"\x1b[15~"}
        for name, key in keys.items():
            with self.subTest(name):
                master, slave = pty.openpty()
                self.addCleanup(os.close, master)
                self.addCleanup(os.close, slave)
                before = termios.tcgetattr(slave)
                process = subprocess.Popen(
                    program_command(), cwd=self.dir, stdin=slave,
                    stdout=slave, stderr=slave, env=clean_environment())
                self.addCleanup(self.end, process)
                shown = self.read_until(master,
                                        b"Hit any key to return to system")
                self.assertIn(b"File not found in module MW_INST3", shown)
                self.assertIn(b"Hit any key to return to system", shown)
                time.sleep(0.5)
                self.assertIsNone(process.poll(), "ended without a key")
                os.write(master, key)
                self.assertEqual(process.wait(timeout=10), 0)
                rest = self.read_until(master, b"\n", timeout=2)
                self.assertNotIn(key[-1:], rest)
                self.assertEqual(termios.tcgetattr(slave), before)
                self.assertEqual(self.unread_input(slave), b"")

    def test_a_run_waiting_for_its_key_lets_others_go_on(self):
        import pty
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        waiting = subprocess.Popen(
            program_command(), cwd=self.dir, stdin=slave, stdout=slave,
            stderr=slave, env=clean_environment())
        self.addCleanup(self.end, waiting)
        self.read_until(master, b"Hit any key to return to system")
        self.put("Rune.ini", CONFIG)
        self.assertEqual(self.run_program(timeout=10), SUCCESS)
        self.assertEqual(self.files(), {
            "Rune.ini": PATCHED, "mwk_rune.bak": CONFIG,
            "mwk_rune.ini": CONFIG})
        # A key typed before the prompt waits is discarded.
        time.sleep(0.5)
        self.assertIsNone(waiting.poll(), "ended without a key")
        os.write(master, b"q")
        self.assertEqual(waiting.wait(timeout=10), 0)

    @staticmethod
    def unread_input(terminal):
        """What the terminal's input queue still holds, half lines too."""
        import termios
        settings = termios.tcgetattr(terminal)
        raw = list(settings)
        raw[3] &= ~termios.ICANON
        raw[6] = list(settings[6])
        raw[6][termios.VMIN] = 0
        raw[6][termios.VTIME] = 0
        termios.tcsetattr(terminal, termios.TCSANOW, raw)
        try:
            return os.read(terminal, 4096)
        finally:
            termios.tcsetattr(terminal, termios.TCSANOW, settings)

    @staticmethod
    def end(process):
        if process.poll() is None:
            process.kill()
            process.wait()

    def start_on_terminal(self):
        """Starts a run whose Rune.ini is missing on a new pseudo-terminal
        that is its controlling terminal, as in a login session; returns the
        run, the terminal's master side and its settings before the run."""
        import fcntl
        import pty
        import termios
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        before = termios.tcgetattr(slave)

        def take_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
        process = subprocess.Popen(
            program_command(), cwd=self.dir, stdin=slave, stdout=slave,
            stderr=slave, env=clean_environment(), preexec_fn=take_terminal)
        self.addCleanup(self.end, process)
        self.terminal = slave
        return process, master, before

    def test_keys_typed_before_the_prompt_waits_are_discarded(self):
        process, master, _ = self.start_on_terminal()
        self.read_until(master, b"Hit any key to return to system")
        # The run pauses briefly after showing the prompt; a key typed
        # then, like one typed before, is not the key it waits for.
        os.write(master, b"q")
        time.sleep(0.5)
        self.assertIsNone(process.poll(), "took a key typed before")
        os.write(master, b"x")
        self.assertEqual(process.wait(timeout=10), 0)

    def test_ctrl_c_at_the_prompt_ends_the_run_and_restores_the_terminal(
            self):
        import signal
        import termios
        process, master, before = self.start_on_terminal()
        self.read_until(master, b"Hit any key to return to system")
        time.sleep(0.5)
        self.assertIsNone(process.poll())
        os.write(master, termios.tcgetattr(self.terminal)[6][termios.VINTR])
        self.assertEqual(process.wait(timeout=10), -signal.SIGINT)
        self.assertEqual(termios.tcgetattr(self.terminal), before)

    def test_no_prompt_when_output_is_redirected(self):
        import pty
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        result = subprocess.run(
            program_command(), cwd=self.dir, stdin=slave,
            stdout=subprocess.PIPE, env=clean_environment(), timeout=10)
        self.assertEqual(result.returncode, 0)
        self.assertNotIn(b"Hit any key", result.stdout)


if __name__ == "__main__":
    unittest.main()
