"""Runs started at one moment in one directory, as by two servers that share
one System directory, and files held by another program."""

import fcntl
import os
import pathlib
import random
import signal
import subprocess
import tempfile
import time
import unittest

from harness import (ALREADY_PRESENT, HEADER, STRACE, SUCCESS,
                     ProgramTestCase, clean_environment, config_and_patched,
                     is_windows_build, location, program_command, report,
                     text, traced_command, traced_environment)

RUNS = 8
ROUNDS = 12
# Long enough that a run writes its temporary file in many blocks, so that
# the runs overlap in every step.
BODY = [b"Path%d=../Maps/*.run" % n for n in range(8000)]
OLD, PATCHED = config_and_patched([b"[URL]", *BODY, b""],
                                  [b"CacheSizeMegs=32"], [b"[Core.System]"])
DRIVER = "src/patcher/patch_driver.cpp"


def kind(data):
    """What a file holds, short enough for a failure message."""
    return {b"": "empty", OLD: "old", PATCHED: "patched"}.get(
        data, "%d other bytes" % len(data))


def kinds(case):
    """What each file in the directory of the test `case` holds."""
    return {name: kind(data) for name, data in case.files().items()}


def run_together(directory, delays, timeout=60):
    """Starts one run in `directory` per entry of `delays`, all at one moment
    and each after its delay in seconds; returns each one's (exit status,
    standard output, standard error)."""
    command = program_command()
    env = clean_environment()
    gate, opener = os.pipe()
    runs = []
    for delay in delays:
        out, err = tempfile.TemporaryFile(), tempfile.TemporaryFile()
        pid = os.fork()
        if pid == 0:
            try:
                # Every child waits at the gate until all are forked.
                os.close(opener)
                os.read(gate, 1)
                time.sleep(delay)
                os.chdir(directory)
                os.dup2(os.open(os.devnull, os.O_RDONLY), 0)
                os.dup2(out.fileno(), 1)
                os.dup2(err.fileno(), 2)
                os.execvpe(command[0], command, env)
            finally:
                os._exit(127)
        runs.append((pid, out, err))
    os.close(gate)
    os.write(opener, b"x" * len(delays))
    os.close(opener)

    deadline = time.monotonic() + timeout
    results = []
    for pid, out, err in runs:
        while (status := os.waitpid(pid, os.WNOHANG))[0] == 0:
            if time.monotonic() > deadline:
                for other, _, _ in runs:
                    try:
                        os.kill(other, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                raise AssertionError("a run hung")
            time.sleep(0.002)
        out.seek(0)
        err.seek(0)
        results.append((os.waitstatus_to_exitcode(status[1]), out.read(),
                        err.read()))
        out.close()
        err.close()
    return results


@unittest.skipIf(is_windows_build(), "uses POSIX processes and locks")
class ConcurrentRuns(ProgramTestCase):

    def test_runs_started_together_take_turns(self):
        self.put("Rune.ini", OLD)
        started = time.monotonic()
        self.run_program()
        duration = time.monotonic() - started
        # Rounds in step alternate with rounds whose starts spread over one
        # run's time, so that runs meet in every step of one another.
        spreads = random.Random(1)
        for round_number in range(ROUNDS):
            with self.subTest(round=round_number):
                self.fresh_dir()
                self.put("Rune.ini", OLD)
                delays = [spreads.uniform(0, duration) if round_number % 2
                          else 0 for _ in range(RUNS)]
                results = run_together(self.dir, delays)
                self.assertEqual({(status, err) for status, _, err in results},
                                 {(0, b"")})
                # One run patches; each later one finds the line present.
                self.assertEqual(sorted(out for _, out, _ in results),
                                 sorted([SUCCESS] +
                                        [ALREADY_PRESENT] * (RUNS - 1)))
                self.assertEqual(kinds(self), {
                    "Rune.ini": "patched", "mwk_rune.bak": "old",
                    "mwk_rune.ini": "old"})
        print("\n%d rounds of %d runs at once" % (ROUNDS, RUNS))


def hold(file, holder, share):
    """Locks the open `file` without waiting, as readers do when `share` is
    set and as writers do otherwise, with flock or with lockf (an fcntl
    record lock, which flock locks do not see). True when it got the lock."""
    try:
        if holder == "flock":
            fcntl.flock(file, (fcntl.LOCK_SH if share else fcntl.LOCK_EX)
                        | fcntl.LOCK_NB)
        else:
            fcntl.lockf(file, (fcntl.LOCK_SH if share else fcntl.LOCK_EX)
                        | fcntl.LOCK_NB)
        return True
    except OSError:
        return False


def open_for(path, share):
    """`path` opened as its locker needs: a write lock of lockf takes a
    file open for writing."""
    return open(path, "rb" if share else "r+b")


@unittest.skipIf(is_windows_build(), "holds files with POSIX locks")
class HeldFiles(ProgramTestCase):
    """Another program holding a file, as a reader or as a writer, with
    either kind of lock."""

    def test_held_file_stops_the_run(self):
        cases = [
            # The backup copy is refused silently, the reading is not.
            ("Rune.ini", "writer", "Permission denied",
             'runtime.OpenInput("rune.ini"',
             {"Rune.ini": "old", "mwk_rune.bak": "empty"}),
            # Readers share it, but it is not replaced under them; the check
            # after the refused copy catches that.
            ("Rune.ini", "reader", "Path/File access error",
             'RequireSameBytes("Rune.ini"',
             {"Rune.ini": "old", "mwk_rune.bak": "old", "mwk_rune.ini": "old",
              "mwn_rune.ini": "patched"}),
            ("mwk_rune.bak", "writer", "Permission denied",
             'runtime.OpenRandom("mwk_rune.bak"',
             {"Rune.ini": "old", "mwk_rune.bak": "empty"}),
            # A reader lets the probe open the empty backup, but not the
            # copy replace it; the check after the copy stops the run, and
            # the backup is filled once the reader lets go.
            ("mwk_rune.bak", "reader", "Path/File access error",
             'RequireSameBytesIfAny("mwk_rune.bak"',
             {"Rune.ini": "old", "mwk_rune.bak": "empty"}),
            ("mwn_rune.ini", "writer", "Permission denied",
             'runtime.OpenOutput("mwn_rune.ini"',
             {"Rune.ini": "old", "mwk_rune.bak": "old",
              "mwn_rune.ini": "empty"}),
        ]
        for holder in ("flock", "lockf"):
            for held, holder_kind, error, snippet, left in cases:
                with self.subTest(held=held, by=holder_kind, holder=holder):
                    self.fresh_dir()
                    self.put("Rune.ini", OLD)
                    if held != "Rune.ini":
                        self.put(held, b"")
                    share = holder_kind == "reader"
                    with open_for(self.dir / held, share) as file:
                        self.assertTrue(hold(file, holder, share))
                        out = self.run_program(timeout=10)
                    self.assertEqual(
                        out, report(error, location(DRIVER, snippet)))
                    self.assertEqual(kinds(self), left)
                    # Once let go, the file is used as ever.
                    self.assertEqual(self.run_program(), SUCCESS)
                    self.assertEqual(kinds(self)["Rune.ini"], "patched")
                    self.assertEqual(kinds(self)["mwk_rune.bak"], "old")

    def test_files_a_run_holds_are_locked_for_either_kind_of_locker(self):
        # A line too long stops the run while it reads Rune.ini and writes
        # mwn_rune.ini; its report then waits at a full pipe, before the
        # error stop closes the files.
        self.put("Rune.ini", text(HEADER, b"x" * 32767, b""))
        drain, report_pipe = os.pipe()
        self.addCleanup(os.close, drain)
        os.set_blocking(report_pipe, False)
        for chunk in (4096, 1):
            try:
                while True:
                    os.write(report_pipe, b"f" * chunk)
            except BlockingIOError:
                pass
        os.set_blocking(report_pipe, True)
        run = subprocess.Popen(program_command(), cwd=self.dir,
                               stdin=subprocess.DEVNULL, stdout=report_pipe,
                               env=clean_environment())
        os.close(report_pipe)
        try:
            self.wait_until_blocked_holding(run, ["Rune.ini", "mwn_rune.ini"])
            # The run reads Rune.ini, which others may read too, and has
            # mwn_rune.ini to itself.
            cases = [("Rune.ini", True, True), ("Rune.ini", False, False),
                     ("mwn_rune.ini", True, False),
                     ("mwn_rune.ini", False, False)]
            for holder in ("flock", "lockf"):
                for name, share, granted in cases:
                    with self.subTest(name, share=share, holder=holder):
                        with open_for(self.dir / name, share) as file:
                            self.assertEqual(hold(file, holder, share),
                                             granted)
        finally:
            output = b""
            while chunk := os.read(drain, 65536):
                output += chunk
            run.wait(timeout=10)
        self.assertTrue(output.endswith(report(
            "Illegal function call",
            location("src/patcher/section_scanner.cpp",
                     "runtime.ReadLine(input)"))))

    def wait_until_blocked_holding(self, run, names, timeout=10):
        """Waits until `run` sleeps with the files `names` open."""
        wanted = {str(self.dir / name) for name in names}
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                state = pathlib.Path("/proc/%d/stat" % run.pid).read_text()
                fd_dir = pathlib.Path("/proc/%d/fd" % run.pid)
                open_files = {os.readlink(fd) for fd in fd_dir.iterdir()}
            except OSError:
                open_files, state = set(), ""
            # The state follows the name, which is in parentheses.
            sleeping = state.rsplit(")", 1)[-1].split()[0:1] == ["S"]
            if wanted <= open_files and sleeping:
                return
            time.sleep(0.01)
        self.fail("the run never stopped with %s open" % sorted(names))


# A configuration large enough that its scan takes a while, and the same
# file as a game saves it meanwhile: as long, with one setting changed.
BIG_OLD, BIG_PATCHED = config_and_patched(
    [b"[URL]", *[b"Path%05d=" % n + b"../Maps/" * 124 for n in range(16000)],
     b""], [b"CacheSizeMegs=32"])
SAVED = BIG_OLD.replace(b"[URL]", b"[url]", 1)
SAVED_PATCHED = BIG_PATCHED.replace(b"[URL]", b"[url]", 1)


@unittest.skipIf(is_windows_build(), "watches the run through POSIX calls")
class SaveDuringRun(ProgramTestCase):
    """Another program saves Rune.ini while a run reads it, as a game does
    on exit: the save is never overwritten."""

    in_memory = True

    # Each makes ready a save that then takes a single call, so that it
    # lands while the run still reads.
    def saving_in_place(self):
        file = open(self.dir / "Rune.ini", "r+b", buffering=0)
        self.addCleanup(file.close)
        return lambda: file.write(SAVED[:5])

    def saving_by_rename(self):
        self.put("Rune.ini.new", SAVED)
        return lambda: os.rename(self.dir / "Rune.ini.new",
                                 self.dir / "Rune.ini")

    def test_save_while_the_run_reads_stops_it_before_the_replace(self):
        where = location(DRIVER, 'RequireSameBytes("mwk_rune.ini"')
        for saving in (self.saving_in_place, self.saving_by_rename):
            with self.subTest(saving.__name__):
                self.fresh_dir()
                self.put("Rune.ini", BIG_OLD)
                save = saving()
                run = subprocess.Popen(
                    program_command(), cwd=self.dir,
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, env=clean_environment())
                # The scan has begun once its output file is there.
                while (not (self.dir / "mwn_rune.ini").exists()
                       and run.poll() is None):
                    pass
                save()
                out, err = run.communicate(timeout=60)
                self.assertEqual((out, err), (
                    report("Path/File access error", where), b""))
                self.assertTrue(self.files()["Rune.ini"] == SAVED, "saved")
                self.assertTrue(self.files()["mwk_rune.bak"] == BIG_OLD)
                # The next run patches what the game saved.
                self.assertEqual(self.run_program(), SUCCESS)
                files = self.files()
                self.assertTrue(files["Rune.ini"] == SAVED_PATCHED)
                self.assertTrue(files["mwk_rune.ini"] == SAVED)

    @unittest.skipIf(STRACE is None, "holds up the run's renames with strace")
    def test_a_save_by_rename_at_any_moment_is_never_lost(self):
        # The game saves once, by a rename, at a moment drawn anew for each
        # round; each rename of the run is held up, so that moments before
        # it are as likely as any. Whatever the moment, the save is in
        # Rune.ini at the end: patched by a run that read it, else as the
        # game wrote it.
        saved = OLD.replace(b"[URL]", b"[url]", 1)
        saved_patched = PATCHED.replace(b"[URL]", b"[url]", 1)
        command = traced_command("-o", "/dev/null", "-e",
                                 "inject=renameat,renameat2:delay_enter=20000")
        self.put("Rune.ini", OLD)
        started = time.monotonic()
        self.run_program(command=command, env=traced_environment())
        duration = time.monotonic() - started
        moments = random.Random(5)
        outcomes = set()
        for round_number in range(40):
            moment = moments.uniform(0, duration)
            with self.subTest(round=round_number, moment=moment):
                self.fresh_dir()
                self.put("Rune.ini", OLD)
                self.put("Rune.ini.new", saved)
                run = subprocess.Popen(
                    command, cwd=self.dir, stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    env=traced_environment())
                time.sleep(moment)
                os.rename(self.dir / "Rune.ini.new", self.dir / "Rune.ini")
                out, err = run.communicate(timeout=60)
                self.assertEqual(err, b"")
                now = self.files()["Rune.ini"]
                self.assertTrue(now in (saved, saved_patched),
                                "the save was lost: Rune.ini is " +
                                kind(now))
                if now == saved_patched or out != SUCCESS:
                    self.assertEqual(out == SUCCESS, now == saved_patched)
                outcomes.add((out == SUCCESS, now == saved))
        print("\nsaves kept: %d rounds, outcomes %s" % (40, sorted(outcomes)))


if __name__ == "__main__":
    unittest.main()
