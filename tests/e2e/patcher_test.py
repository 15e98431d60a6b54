"""The patcher's runs end to end: files left behind and console output."""

import os
import pathlib
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from harness import (ALREADY_PRESENT, CONFIG, HEADER, NOT_FOUND, PACKAGE,
                     PATCHED, SOURCE_DIR, STRACE, SUCCESS, ProgramTestCase,
                     clean_environment, config_and_patched, is_windows_build,
                     location, program_command, report, runs_under_wine,
                     text, traced_command, traced_environment, traced_process,
                     wine_name)


class PatchRuns(ProgramTestCase):

    def test_first_run_patches_and_keeps_both_backups(self):
        self.put("Rune.ini", CONFIG)
        self.assertEqual(self.run_program(), SUCCESS)
        self.assertEqual(self.files(), {
            "Rune.ini": PATCHED, "mwk_rune.bak": CONFIG,
            "mwk_rune.ini": CONFIG})

    def test_second_run_changes_nothing(self):
        self.put("Rune.ini", CONFIG)
        self.run_program()
        self.assertEqual(self.run_program(), ALREADY_PRESENT)
        self.assertEqual(self.files(), {
            "Rune.ini": PATCHED, "mwk_rune.bak": CONFIG,
            "mwk_rune.ini": CONFIG})

    def test_backup_is_filled_only_while_empty(self):
        for backup, kept in ((b"", CONFIG), (b"x", b"x"),
                             (b"older\r\n", b"older\r\n")):
            with self.subTest(backup=backup):
                self.fresh_dir()
                self.put("Rune.ini", CONFIG)
                self.put("mwk_rune.bak", backup)
                self.assertEqual(self.run_program(), SUCCESS)
                self.assertEqual(self.files()["mwk_rune.bak"], kept)

    def test_backup_of_a_multiple_of_4_gib_is_kept(self):
        # Sparse files take no room; 2**32 + 1 is the control whose low 32
        # bits are not 0.
        for size in (1 << 32, (1 << 32) + 1):
            with self.subTest(size=size):
                self.fresh_dir()
                self.put("Rune.ini", CONFIG)
                backup = self.dir / "mwk_rune.bak"
                with open(backup, "wb") as sparse:
                    try:
                        sparse.truncate(size)
                    except OSError as error:
                        self.skipTest(
                            "no sparse file of 4 GiB here: %s" % error)
                self.assertEqual(self.run_program(), SUCCESS)
                self.assertEqual(backup.stat().st_size, size)
                with open(backup, "rb") as kept:
                    self.assertEqual(kept.read(len(CONFIG)),
                                     bytes(len(CONFIG)))
                backup.unlink()
                self.assertEqual(self.files(), {
                    "Rune.ini": PATCHED, "mwk_rune.ini": CONFIG})

    def test_copies_overwrite_whatever_copycmd_says(self):
        # cmd.exe asks before its copy overwrites a file when COPYCMD says
        # /-Y, and nobody sees the question behind "> nul".
        env = clean_environment(COPYCMD="/-Y")
        self.put("Rune.ini", CONFIG)
        self.assertEqual(self.run_program(env=env, timeout=20), SUCCESS)
        edited = CONFIG.replace(b"Protocol=rune", b"Protocol=rune2")
        self.put("Rune.ini", edited)
        self.assertEqual(self.run_program(env=env, timeout=20), SUCCESS)
        self.assertEqual(self.files(), {
            "Rune.ini": PATCHED.replace(b"Protocol=rune", b"Protocol=rune2"),
            "mwk_rune.bak": CONFIG, "mwk_rune.ini": edited})

    def test_configurations_that_cannot_be_patched(self):
        cases = {
            "no header": text(b"[URL]", b"A=1", b"", PACKAGE),
            "line feeds only": CONFIG.replace(b"\r\n", b"\n"),
            "section never ends": text(HEADER, b"A=1"),
            "empty": b"",
        }
        for what, config in cases.items():
            with self.subTest(what):
                self.fresh_dir()
                self.put("Rune.ini", config)
                self.assertEqual(self.run_program(), NOT_FOUND)
                self.assertEqual(self.files(), {
                    "Rune.ini": config, "mwk_rune.bak": config})

    def test_ctrl_z_ends_the_data_but_backups_keep_the_whole_file(self):
        config = text(HEADER, b"A=1", b"", b"B=2") + b"\x1atrailing\r\njunk"
        self.put("Rune.ini", config)
        self.assertEqual(self.run_program(), SUCCESS)
        self.assertEqual(self.files(), {
            "Rune.ini": text(HEADER, b"A=1", PACKAGE, b"", b"B=2"),
            "mwk_rune.bak": config, "mwk_rune.ini": config})

    def test_name_in_any_case_keeps_its_spelling(self):
        for spelling in ("RUNE.INI", "rune.ini", "Rune.Ini"):
            with self.subTest(spelling):
                self.fresh_dir()
                self.put(spelling, CONFIG)
                self.assertEqual(self.run_program(), SUCCESS)
                self.assertEqual(self.files(), {
                    spelling: PATCHED, "mwk_rune.bak": CONFIG,
                    "mwk_rune.ini": CONFIG})


FIXTURES = pathlib.Path(__file__).resolve().parent / "fixtures"


def readme_command(start):
    """The README's one command, an indented line or a code span, that
    starts with `start`."""
    readme = (SOURCE_DIR / "README.md").read_text()
    found = re.findall(r"^ {4,}(%s.*)$|`(%s[^`]*)`" % ((re.escape(start),) * 2),
                       readme, re.MULTILINE)
    assert len(found) == 1, (start, found)
    return "".join(found[0])


@unittest.skipIf(shutil.which("bash") is None, "the README's checks are bash")
class LineEndCheck(ProgramTestCase):
    """The README's check of a Rune.ini's line ends tells the files that the
    program can patch from those it reads as one line, and its conversion
    makes the latter patchable."""

    def counts(self):
        """The two numbers the README's check prints: the lines that end in
        CR LF, all lines."""
        result = subprocess.run(
            ["bash", "-c", readme_command("grep -c")], cwd=self.dir,
            capture_output=True, text=True, check=False)
        self.assertEqual(result.stderr, "")
        return [int(number) for number in result.stdout.split()]

    def test_the_check_tells_what_the_program_can_patch(self):
        for fixture, patchable in (("rune_crlf.ini", True),
                                   ("rune_lf.ini", False)):
            with self.subTest(fixture):
                self.fresh_dir()
                shutil.copy(FIXTURES / fixture, self.dir / "Rune.ini")
                crlf, lines = self.counts()
                self.assertEqual(crlf == lines, patchable, (crlf, lines))
                if shutil.which("file"):
                    named = subprocess.run(
                        ["file", "-k", "Rune.ini"], cwd=self.dir,
                        capture_output=True, check=True).stdout
                    self.assertEqual(b"with CRLF line terminators" in named,
                                     patchable, named)
                self.assertEqual(self.run_program(),
                                 SUCCESS if patchable else NOT_FOUND)

    def test_the_conversion_makes_a_file_patchable(self):
        tools = {"sed": ["bash", "-c", readme_command("sed -i")]}
        if shutil.which("unix2dos"):
            tools["unix2dos"] = ["unix2dos", "-q", "Rune.ini"]
        for tool, command in tools.items():
            with self.subTest(tool):
                self.fresh_dir()
                shutil.copy(FIXTURES / "rune_lf.ini", self.dir / "Rune.ini")
                subprocess.run(command, cwd=self.dir, check=True)
                self.assertEqual(self.files()["Rune.ini"],
                                 (FIXTURES / "rune_crlf.ini").read_bytes())
                crlf, lines = self.counts()
                self.assertEqual(crlf, lines)
                self.assertEqual(self.run_program(), SUCCESS)


class UnicodePaths(ProgramTestCase):
    """System directories named in scripts other than Latin: found, and the
    limit of 129 characters to a full name counted in characters."""

    def full_name(self, directory, name):
        """The full name of `name` in `directory`, as the program sees it."""
        path = os.path.join(os.path.realpath(directory), name)
        return wine_name(path) if runs_under_wine() else path

    def directory_of(self, alphabet, length):
        """A directory below the test's own, named in `alphabet`, in which
        the full name of mwk_rune.bak has `length` characters."""
        directory = self.dir
        missing = length - len(self.full_name(directory, "mwk_rune.bak"))
        while missing > 0:
            # Components short enough for any file system; none of one
            # character, which would leave a rest of 1 for a lone separator.
            size = min(60, missing - 1)
            if missing - (size + 1) == 1:
                size -= 1
            directory /= (alphabet * size)[:size]
            missing -= size + 1
        directory.mkdir(parents=True, exist_ok=True)
        self.assertEqual(len(self.full_name(directory, "mwk_rune.bak")),
                         length)
        return directory

    def test_runs_in_directories_named_in_any_script_up_to_the_limit(self):
        alphabets = {"Cyrillic": "Системакириллица",
                     "Japanese": "システム日本語のフォルダ"}
        where = location("src/patcher/patch_driver.cpp",
                         'runtime.OpenRandom("mwk_rune.bak"')
        for script, alphabet in alphabets.items():
            for length in (129, 130):
                with self.subTest(script=script, length=length):
                    self.fresh_dir()
                    self.dir = self.directory_of(alphabet, length)
                    self.put("Rune.ini", CONFIG)
                    if length == 129:
                        self.assertEqual(self.run_program(), SUCCESS)
                        self.assertEqual(self.files(), {
                            "Rune.ini": PATCHED, "mwk_rune.bak": CONFIG,
                            "mwk_rune.ini": CONFIG})
                    else:
                        self.assertEqual(self.run_program(),
                                         report("Bad file name", where))
                        self.assertEqual(self.files(), {"Rune.ini": CONFIG})


class CommandLine(ProgramTestCase):
    """The program has no options: whatever its command line holds, a run
    does exactly what a run without one does."""

    ARGUMENTS = (["--help"], ["-h"], ["/?"], ["--version"], ["-n"],
                 ["Rune.ini"], ["--", "other.ini", ""])

    def runs(self, config, arguments):
        """The output of a first and a second run in a fresh directory that
        holds `config` as Rune.ini (or no Rune.ini for None), and the files
        left behind."""
        self.fresh_dir()
        if config is not None:
            self.put("Rune.ini", config)
        outputs = [self.run_program(arguments=arguments) for _ in range(2)]
        return outputs, self.files()

    def test_any_argument_runs_the_patch_as_without_one(self):
        for config in (CONFIG, text(HEADER, b"Key=Value"), None):
            expected = self.runs(config, [])
            for arguments in self.ARGUMENTS:
                with self.subTest(config=config, arguments=arguments):
                    self.assertEqual(self.runs(config, arguments), expected)

    def test_help_patches(self):
        self.assertEqual(self.runs(CONFIG, ["--help"]), (
            [SUCCESS, ALREADY_PRESENT],
            {"Rune.ini": PATCHED, "mwk_rune.bak": CONFIG,
             "mwk_rune.ini": CONFIG}))


class FailedRuns(ProgramTestCase):

    def test_missing_configuration_leaves_an_empty_backup(self):
        where = location("src/patcher/patch_driver.cpp",
                         'runtime.OpenInput("rune.ini"')
        self.assertEqual(self.run_program(),
                         report("File not found", where))
        self.assertEqual(self.files(), {"mwk_rune.bak": b""})

    def test_read_only_configuration_is_not_reported_as_patched(self):
        self.put_read_only("Rune.ini", CONFIG)
        where = location("src/patcher/patch_driver.cpp",
                         'RequireSameBytes("Rune.ini"')
        self.assertEqual(self.run_program(),
                         report("Path/File access error", where))
        self.assertEqual(self.files(), {
            "Rune.ini": CONFIG, "mwk_rune.bak": CONFIG,
            "mwk_rune.ini": CONFIG, "mwn_rune.ini": PATCHED})

    def test_copies_of_a_read_only_configuration_are_not_read_only(self):
        rune = self.put_read_only("Rune.ini", CONFIG)
        where = location("src/patcher/patch_driver.cpp",
                         'RequireSameBytes("Rune.ini"')
        self.assertEqual(self.run_program(),
                         report("Path/File access error", where))
        for name in ("mwk_rune.bak", "mwk_rune.ini"):
            with self.subTest(name):
                self.assertTrue((self.dir / name).stat().st_mode & 0o200)
        # The user makes Rune.ini writable; the next run patches.
        if shutil.which("chattr") and os.geteuid() == 0:
            subprocess.run(["chattr", "-i", rune], check=True)
        rune.chmod(0o644)
        self.assertEqual(self.run_program(), SUCCESS)
        self.assertEqual(self.files(), {
            "Rune.ini": PATCHED, "mwk_rune.bak": CONFIG,
            "mwk_rune.ini": CONFIG})

    @unittest.skipUnless(runs_under_wine(), "Windows names of interpreters")
    def test_only_an_interpreter_named_deliberately_is_started(self):
        # cmd.exe reports its copy of a missing Rune.ini on standard error;
        # the built-in interpreter that stands in for the system's own
        # cmd.exe, behind "> nul", says nothing.
        system = r"C:\windows\system32\cmd.exe"
        elsewhere = self.dir.parent / (self.dir.name + "_tools") / "cmd.exe"
        elsewhere.parent.mkdir()
        self.addCleanup(self._remove_dir, elsewhere.parent)
        subprocess.run(program_command()[:-1] + [
            "cmd.exe", "/c", "copy", system, wine_name(elsewhere)],
            check=True, capture_output=True)
        where = location("src/patcher/patch_driver.cpp",
                         'runtime.OpenInput("rune.ini"')
        started = {system: False, system.upper(): False,
                   r"c:\Windows\System32\..\System32\CMD.exe": False,
                   "\\\\?\\" + system: False, "\\\\.\\" + system: False,
                   wine_name(elsewhere): True}
        for comspec, cmd_exe_runs in started.items():
            with self.subTest(comspec):
                self.fresh_dir()
                self.assertEqual(
                    self.run_program(comspec=comspec,
                                     interpreter_complains=cmd_exe_runs),
                    report("File not found", where))
                self.assertEqual(self.files(), {"mwk_rune.bak": b""})

    def test_interpreter_that_cannot_start(self):
        self.put("Rune.ini", CONFIG)
        missing = (r"C:\no\interpreter.exe" if is_windows_build()
                   else str(self.dir / "no" / "interpreter"))
        where = location("src/patcher/patch_driver.cpp",
                         'RunCopyCommand("copy rune.ini mwk_rune.bak')
        self.assertEqual(self.run_program(comspec=missing),
                         report("Illegal function call", where))
        self.assertEqual(self.files(), {"Rune.ini": CONFIG, "mwk_rune.bak": b""})


@unittest.skipIf(is_windows_build(), "a POSIX umask")
class ComspecInterpreter(ProgramTestCase):

    def test_the_interpreter_starts_with_the_callers_umask(self):
        # The script notes its umask and copies nothing, so the run stops
        # at the check of the backup's copy.
        noted = self.dir / "umask"
        interpreter = self.put("interpreter",
                               b"#!/bin/sh\numask > '%s'\n" % bytes(noted),
                               0o755)
        where = location("src/patcher/patch_driver.cpp",
                         'RequireSameBytesIfAny("mwk_rune.bak"')
        for umask in (0o027, 0o077):
            with self.subTest(umask=oct(umask)):
                self.put("Rune.ini", CONFIG)
                self.assertEqual(
                    self.run_program(comspec=str(interpreter), umask=umask),
                    report("Path/File access error", where))
                self.assertEqual(int(noted.read_text(), 8), umask)

    def test_names_the_interpreter_made_are_seen_by_the_later_steps(self):
        # The script runs each copy with cp and "del" with rm, and makes
        # the kept copy in another spelling: the check of that copy, after
        # the interpreter's run, finds it under the program's name.
        for spelling in ("MWK_RUNE.INI", "Mwk_Rune.Ini"):
            with self.subTest(spelling):
                self.fresh_dir()
                interpreter = self.put("interpreter", b"""#!/bin/sh
set -- $2
case $1 in
  del) exec rm -f "$2" ;;
esac
source=$2
target=$3
[ "$source" = rune.ini ] && source=Rune.ini
[ "$target" = mwk_rune.ini ] && target=%s
exec cp "$source" "$target"
""" % spelling.encode(), 0o755)
                self.put("Rune.ini", CONFIG)
                self.assertEqual(self.run_program(comspec=str(interpreter)),
                                 SUCCESS)
                self.assertEqual(
                    {name: data for name, data in self.files().items()
                     if name != "interpreter"},
                    {"Rune.ini": PATCHED, "mwk_rune.bak": CONFIG,
                     spelling: CONFIG})


def can_bind_mount():
    """Why a single file cannot be bind-mounted here, or nothing."""
    if is_windows_build():
        return "bind mounts are a Linux matter"
    if os.geteuid() != 0:
        return "a bind mount needs root"
    if shutil.which("mount") is None:
        return "no mount command"
    return None


# A configuration of more than four copy blocks of 256 KiB, its section
# first, so that every block of its patched form differs from the old one.
LARGE, LARGE_PATCHED = config_and_patched(
    [], [b"ServerPackages=RMenu"],
    [b"[Core.System]"] + [b"Paths%05d=../System/*.u" % n
                          for n in range(45000)])


@unittest.skipIf(can_bind_mount(), can_bind_mount())
class BindMountedConfiguration(ProgramTestCase):
    """Rune.ini mounted from elsewhere as one file, as containers do it, so
    that no file can be renamed over it."""

    def setUp(self):
        super().setUp()
        self.host = pathlib.Path(tempfile.mkdtemp(prefix="mw_e2e_host_"))
        self.addCleanup(shutil.rmtree, self.host)
        self.source = self.host / "Rune.ini"
        self.source.write_bytes(CONFIG)
        self.put("Rune.ini", b"")
        mounted = subprocess.run(
            ["mount", "--bind", self.source, self.dir / "Rune.ini"],
            capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("mount --bind refused: %s" %
                          mounted.stderr.decode(errors="replace").strip())
        # Undone before the directory is removed, also when a test fails.
        self.addCleanup(subprocess.run,
                        ["umount", self.dir / "Rune.ini"], check=True)

    def reset(self, config):
        """The mounted Rune.ini holds `config`, and nothing else is left."""
        for path in self.dir.iterdir():
            if path.name != "Rune.ini":
                path.unlink()
        self.source.write_bytes(config)

    def test_mounted_configuration_is_overwritten_in_place(self):
        # Rune.ini, and what the overwrite makes it: several copy blocks;
        # longer than its patch, past a Ctrl-Z, so that it is cut.
        cases = [("small", CONFIG, PATCHED),
                 ("several copy blocks", LARGE, LARGE_PATCHED),
                 ("cut", CONFIG + b"\x1a" + bytes(300 * 1024), PATCHED)]
        for name, config, patched in cases:
            with self.subTest(name):
                self.reset(config)
                self.assertEqual(self.run_program(), SUCCESS)
                self.assertEqual(self.source.read_bytes(), patched)
                self.assertEqual(self.files(), {
                    "Rune.ini": patched, "mwk_rune.bak": config,
                    "mwk_rune.ini": config})
                self.assertEqual(self.run_program(), ALREADY_PRESENT)

    @unittest.skipIf(STRACE is None, "needs strace, to slow the overwrite")
    def test_a_signal_during_the_overwrite_waits_until_it_is_whole(self):
        for signal_number in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signal_number.name):
                self.reset(LARGE)
                written = self.source.stat().st_mtime_ns
                # Every block a copy moves takes a tenth of a second, so
                # that the overwrite takes half a second.
                run = subprocess.Popen(
                    traced_command("-o", "/dev/null",
                                   "-e", "trace=copy_file_range", "-e",
                                   "inject=copy_file_range:delay_exit=100000"),
                    cwd=self.dir, stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    env=traced_environment())
                self.addCleanup(run.wait)
                self.addCleanup(run.kill)
                deadline = time.monotonic() + 60
                while self.source.stat().st_mtime_ns == written:
                    self.assertIsNone(run.poll(), "ended before the overwrite")
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.002)
                # The overwrite has begun: Rune.ini is neither version.
                self.assertNotIn(self.source.read_bytes(),
                                 (LARGE, LARGE_PATCHED))
                os.kill(traced_process(run.pid), signal_number)
                out, err = run.communicate(timeout=60)
                self.assertTrue(self.source.read_bytes() == LARGE_PATCHED,
                                "Rune.ini is cut")
                self.assertEqual((run.returncode, out, err),
                                 (-signal_number, b"", b""))
                self.assertEqual(self.run_program(), ALREADY_PRESENT)
                self.assertEqual(self.files(), {
                    "Rune.ini": LARGE_PATCHED, "mwk_rune.bak": LARGE,
                    "mwk_rune.ini": LARGE})

    def test_immutable_mounted_configuration_is_still_refused(self):
        if subprocess.run(["chattr", "+i", self.source],
                          capture_output=True).returncode:
            self.skipTest("no immutable flag on this file system")
        self.addCleanup(subprocess.run, ["chattr", "-i", self.source],
                        check=True)
        where = location("src/patcher/patch_driver.cpp",
                         'RequireSameBytes("Rune.ini"')
        self.assertEqual(self.run_program(),
                         report("Path/File access error", where))
        self.assertEqual(self.source.read_bytes(), CONFIG)
        self.assertEqual(self.files(), {
            "Rune.ini": CONFIG, "mwk_rune.bak": CONFIG,
            "mwk_rune.ini": CONFIG, "mwn_rune.ini": PATCHED})


@unittest.skipIf(can_bind_mount(), can_bind_mount())
@unittest.skipIf(shutil.which("unshare") is None, "no unshare command")
class WithoutProc(ProgramTestCase):
    """A system without /proc mounted, as a bare chroot has it: the runs
    work all the same, taking their turns and making their copies."""

    def setUp(self):
        super().setUp()
        # The sanitizers' run-time cannot start without /proc: a sanitizer
        # build gives the same program built without them,
        # MW_INST3_UNSANITIZED.
        self.command = program_command()
        if os.environ.get("MW_INST3_UNSANITIZED"):
            self.command[-1] = os.environ["MW_INST3_UNSANITIZED"]
        with open(self.command[-1], "rb") as program:
            if b"libasan" in program.read():
                self.skipTest("a sanitizer build needs /proc")
        tried = subprocess.run(
            ["unshare", "--mount", "--fork", "umount", "-l", "/proc"],
            capture_output=True)
        if tried.returncode != 0:
            self.skipTest("no mount namespace here: %s"
                          % tried.stderr.decode(errors="replace").strip())

    def run_without_proc(self):
        result = subprocess.run(
            ["unshare", "--mount", "--fork", "sh", "-c",
             'umount -l /proc && exec "$@"', "sh"] + self.command,
            cwd=self.dir, stdin=subprocess.DEVNULL, capture_output=True,
            env=clean_environment(), timeout=60)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        return result.stdout

    def test_a_first_and_a_second_run(self):
        self.put("Rune.ini", CONFIG)
        self.assertEqual(self.run_without_proc(), SUCCESS)
        self.assertEqual(self.run_without_proc(), ALREADY_PRESENT)
        self.assertEqual(self.files(), {"Rune.ini": PATCHED,
                                        "mwk_rune.bak": CONFIG,
                                        "mwk_rune.ini": CONFIG})


if __name__ == "__main__":
    unittest.main()
