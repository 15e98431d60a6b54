"""Runs started at one moment in one directory, as by two servers that share
one System directory, and files held by another program."""

import fcntl
import os
import random
import signal
import tempfile
import time
import unittest

from harness import (ALREADY_PRESENT, SUCCESS, ProgramTestCase,
                     clean_environment, config_and_patched, is_windows_build,
                     location, program_command, report)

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


@unittest.skipIf(is_windows_build(), "holds files with POSIX locks")
class HeldFiles(ProgramTestCase):
    """Another run holding a file, as a reader or as a writer."""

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
            ("mwn_rune.ini", "writer", "Permission denied",
             'runtime.OpenOutput("mwn_rune.ini"',
             {"Rune.ini": "old", "mwk_rune.bak": "old",
              "mwn_rune.ini": "empty"}),
        ]
        locks = {"reader": fcntl.LOCK_SH, "writer": fcntl.LOCK_EX}
        for held, holder_kind, error, snippet, left in cases:
            with self.subTest(held=held, by=holder_kind):
                self.fresh_dir()
                self.put("Rune.ini", OLD)
                if held != "Rune.ini":
                    self.put(held, b"")
                with open(self.dir / held, "rb") as holder:
                    fcntl.flock(holder, locks[holder_kind])
                    out = self.run_program(timeout=10)
                self.assertEqual(out, report(error, location(DRIVER, snippet)))
                self.assertEqual(kinds(self), left)
                # Once let go, the file is used as ever.
                self.assertEqual(self.run_program(), SUCCESS)
                self.assertEqual(kinds(self)["Rune.ini"], "patched")


if __name__ == "__main__":
    unittest.main()
