"""Runs the built mw_inst3 in fresh temporary directories.

The program comes from the MW_INST3 environment variable; MW_EMULATOR, when
set, is a command that runs it (for a cross-built program), split on blanks.
"""

import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]


def let_runs_get_signals():
    """Gives every program the suites start the signal dispositions that
    the cases expect, whatever this process inherited. Started under
    nohup, a suite ignores SIGHUP, and in the background of a script SIGINT
    and SIGQUIT; a program inherits an ignored signal, and its blocked
    ones, but a caught one is reset to the default in it. So an ignored
    signal is caught here and dropped, which this process still survives
    as before, and the four signals are unblocked. A case that needs a run
    to ignore a signal sets that in the run."""
    for number in (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT,
                   signal.SIGTERM):
        if signal.getsignal(number) == signal.SIG_IGN:
            signal.signal(number, lambda *_: None)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {
        signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM})


if hasattr(signal, "pthread_sigmask"):
    let_runs_get_signals()
# A file system in memory, where there is one to write to.
RAM = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None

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

SOURCE_FILES = SOURCE_DIR / "src/runtime/errors/source_files.inc"


def source_numbers():
    """The numbers that error locations give source files, from the
    program's own list."""
    entries = re.findall(r'^\{0x([0-9A-Fa-f]+), "([^"]+)"\},$',
                         SOURCE_FILES.read_text(), re.MULTILINE)
    return {path: int(number, 16) for number, path in entries}


def text(*lines):
    """The bytes of a text file holding these lines, each ended by CR LF."""
    return b"".join(line + b"\r\n" for line in lines)


def config_and_patched(before, section, after=()):
    """A Rune.ini of the lines `before`, the section holding the lines
    `section` and ended by an empty line, then the lines `after`; and the
    same file with the package line at the end of the section."""
    return (text(*before, HEADER, *section, b"", *after),
            text(*before, HEADER, *section, PACKAGE, b"", *after))


# The configuration that most tests patch.
CONFIG, PATCHED = config_and_patched(
    [b"[URL]", b"Protocol=rune", b""],
    [b"ServerPackages=RMenu", b"NetworkDevice=IpDrv.TcpNetDriver"],
    [b"[Core.System]", b"Paths=../System/*.u"])


def location(source, snippet):
    """The error location of the one line of `source` that holds `snippet`."""
    lines = (SOURCE_DIR / source).read_text().splitlines()
    found = [n for n, line in enumerate(lines, 1) if snippet in line]
    assert len(found) == 1, (source, snippet, found)
    return "%04X:%04X" % (source_numbers()[source], found[0])


def report(message, where):
    """The bytes of a run-time error report."""
    return b"\r\n%s in module MW_INST3 at address %s\r\n" % (
        message.encode(), where.encode())


# Where a run stops when it may not touch one of its files, and what it
# says then.
DRIVER = "src/patcher/patch_driver.cpp"
PROBE = location(DRIVER, 'runtime.OpenRandom("mwk_rune.bak"')
OPEN_INPUT = location(DRIVER, 'runtime.OpenInput("rune.ini"')
OPEN_OUTPUT = location(DRIVER, 'runtime.OpenOutput("mwn_rune.ini"')
CHECK_BACKUP = location(DRIVER, 'RequireSameBytesIfAny("mwk_rune.bak"')
CHECK_KEPT = location(DRIVER, 'RequireSameBytes("mwk_rune.ini"')
ACCESS_ERROR = "Path/File access error"


def program_command():
    emulator = os.environ.get("MW_EMULATOR", "").split()
    return emulator + [os.environ["MW_INST3"]]


def clean_environment(**extra):
    env = {k: v for k, v in os.environ.items() if k != "COMSPEC"}
    env.update(extra)
    return env


STRACE = shutil.which("strace")


def traced_command(*options):
    """The program's command run under strace with `options`."""
    return [STRACE, "-f", "-qq", *options] + program_command()


def traced_environment(**extra):
    """The environment of a run under strace: the leak checker of a test
    build cannot run under ptrace."""
    return clean_environment(ASAN_OPTIONS="detect_leaks=0", **extra)


def traced_process(tracer):
    """The program that the strace `tracer` started, once it runs: strace
    may start children of its own first, to try what the system offers."""
    children = pathlib.Path("/proc/%d/task/%d/children" % (tracer, tracer))
    program = program_command()[0].encode()
    while True:
        # strace starts the program before anything else; a tracer that
        # ended without doing so fails here.
        assert pathlib.Path("/proc/%d" % tracer).exists(), "strace ended"
        for child in children.read_text().split():
            try:
                command = pathlib.Path("/proc/%s/cmdline" % child).read_bytes()
            except (FileNotFoundError, ProcessLookupError):
                continue
            if command.split(b"\0")[0] == program:
                return int(child)
        time.sleep(0.001)


class HeldRun:
    """The program run under strace and stopped after calls of the system
    calls `calls` (a comma-separated list or a class such as %file): a stop
    lasts until the test lets the run go on, so what the test looks at then
    cannot change meanwhile, however slow the machine. Its processes are
    stopped after the calls `when` counts, by default every other one;
    `options` go to strace before them, such as -P to count only the calls
    on one name.

    The stop is a SIGSTOP that strace sends on the call's entry: the
    process stops once the call has returned, or, for a call that a signal
    interrupts such as copy_file_range, before the call has done anything,
    and starts it again when it goes on. That new start counts as the next
    call: stopped at every other call, the run gets on."""

    def __init__(self, calls, cwd, preexec_fn=None, when="2+2", options=(),
                 env=None):
        log, log_end = os.pipe()
        self.process = subprocess.Popen(
            traced_command("-o", "/dev/fd/%d" % log_end, *options,
                           "-e", "trace=" + calls, "-e",
                           "inject=%s:signal=SIGSTOP:when=%s" % (calls, when)),
            cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env=env or traced_environment(),
            pass_fds=[log_end], preexec_fn=preexec_fn,
            start_new_session=True)
        os.close(log_end)
        self._log = os.fdopen(log, "rb")
        self.pid = traced_process(self.process.pid)

    def stops(self):
        """Yields the process stopped at each stop, until the run ends, and
        lets it go on when the caller asks for the next. strace notes each
        stop in its log once the process stands still."""
        for line in self._log:
            if b"--- stopped by SIGSTOP ---" in line:
                pid = int(line.split()[0])
                yield pid
                self.go_on(pid)

    def go_on(self, pid=None):
        try:
            os.kill(pid or self.pid, signal.SIGCONT)
        except ProcessLookupError:
            pass

    def send(self, signal_number):
        """Sends the stopped run `signal_number` and lets it go on: it
        receives the signal before anything else."""
        os.kill(self.pid, signal_number)
        self.go_on()

    def communicate(self, timeout=60):
        """Lets the run go on to its end; its output and errors."""
        for _ in self.stops():
            pass
        self._log.close()
        return self.process.communicate(timeout=timeout)

    @property
    def returncode(self):
        return self.process.returncode

    def kill(self):
        """Ends strace and every process of the run, stopped or not: a
        process that strace leaves stopped would stay so."""
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()
        self._log.close()


class ProgramTestCase(unittest.TestCase):
    """Each test gets its own empty directory to run the program in."""

    # Suites of large files set this, to keep the disk out of their runs.
    in_memory = False

    def setUp(self):
        self.fresh_dir()

    def fresh_dir(self):
        """Moves the test to a new empty directory."""
        self.dir = pathlib.Path(tempfile.mkdtemp(
            prefix="mw_e2e_", dir=RAM if self.in_memory else None))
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

    def put_read_only(self, name, data, mode=0o444):
        """Puts a file that nobody may write, at `mode`, which has no write
        bits. Wine shows a file without write bits as read-only, but root
        writes it all the same, where Windows would refuse; the immutable
        flag keeps root out as well."""
        path = self.put(name, data, mode=mode)
        if runs_under_wine() and os.geteuid() == 0:
            chattr = shutil.which("chattr")
            if chattr is None or subprocess.run(
                    [chattr, "+i", path], capture_output=True).returncode:
                self.skipTest("root writes read-only files under Wine, and "
                              "no immutable flag can be set here")
            self.addCleanup(subprocess.run, [chattr, "-i", path], check=True)
        return path

    def files(self):
        """Every file in the directory, by name, with its bytes."""
        return {p.name: p.read_bytes() for p in self.dir.iterdir()
                if p.is_file() and not p.is_symlink()}

    def run_program(self, env=None, timeout=60, comspec=None,
                    interpreter_complains=False, arguments=(), umask=-1,
                    command=None):
        """Runs the program to its end and returns its standard output.

        `arguments` go on its command line; `umask`, when given, is the
        one it starts with; `command`, when given, runs it instead of
        program_command() (under strace, say).

        `comspec`, when given, is the COMSPEC the program sees. Wine sets
        that variable from its registry in every program started from Linux,
        so there cmd.exe sets it and then starts the program.

        `interpreter_complains` says that a command fails in an interpreter
        that COMSPEC names deliberately. The built-in interpreter's messages
        go to standard output, where "> nul" drops them, but cmd.exe writes
        its own to standard error. A Windows run that COMSPEC sends to the
        system's own cmd.exe, as Windows and Wine set it, runs the built-in
        one instead, and writes nothing there.
        """
        command = command or program_command()
        env = env or clean_environment()
        if comspec is not None and runs_under_wine():
            command[-1:] = ["cmd.exe", "/c", "set", "COMSPEC=%s&&" % comspec,
                            wine_name(command[-1])]
        elif comspec is not None:
            env = dict(env, COMSPEC=comspec)
        result = subprocess.run(
            command + list(arguments), cwd=self.dir, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
            timeout=timeout, umask=umask)
        self.assertEqual(result.returncode, 0, result.stderr)
        if interpreter_complains and is_windows_build():
            self.assertNotEqual(result.stderr, b"")
        else:
            self.assertEqual(result.stderr, b"")
        return result.stdout


def is_windows_build():
    return os.environ["MW_INST3"].lower().endswith(".exe")


def runs_under_wine():
    return is_windows_build() and bool(os.environ.get("MW_EMULATOR"))


def wine_name(path):
    """The Windows name of the Linux file `path` in Wine's drive Z:, which is
    the Linux root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


ADDRESS = re.compile(rb"at address [0-9A-F]{4}:[0-9A-F]{4}\r\n")


# The exit status that CTest takes for a skipped test (SKIP_RETURN_CODE in
# tests/CMakeLists.txt).
SKIPPED = 77


def main(names):
    """Runs the tests that `names` name as `python3 -m unittest -v` does,
    each class up to its first failure, so that a change that fails every
    case shows one. Where every case was skipped, prints why and exits with
    SKIPPED, so that CTest counts the test as skipped, not as passed."""
    tests = unittest.defaultTestLoader.loadTestsFromNames(names)
    result = unittest.TextTestRunner(verbosity=2, failfast=True).run(tests)
    if not result.wasSuccessful():
        print("Stopped at the first failure; python3 -m unittest -v %s runs "
              "every case" % " ".join(names), file=sys.stderr)
        return 1
    # A skipped subtest leaves its case run; a class skipped in
    # setUpClass runs none.
    whole = [reason for test, reason in result.skipped
             if getattr(test, "test_case", None) is None]
    if result.skipped and len(whole) >= result.testsRun:
        print("Skipped: %s" % "; ".join(sorted(set(whole))), file=sys.stderr)
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
