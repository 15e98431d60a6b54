"""Runs killed at random moments leave whole files that a next run finishes,
and runs ended by a signal leave no copy's temporary file behind.

The rounds and the seed of the kill moments are printed; MW_KILL_ROUNDS and
MW_KILL_SEED set them, to repeat a failure. Under Wine, runs are ended as a
closed console window ends them, through the job object that holds them
(MW_END_JOB names the tool that does it), and sent Ctrl-C, Ctrl-Break or
the window's close as the console sends them (MW_CONSOLE_EVENT).
"""

import collections
import os
import random
import re
import resource
import signal
import subprocess
import time
import unittest

from harness import (ALREADY_PRESENT, STRACE, SUCCESS, HeldRun,
                     ProgramTestCase,
                     clean_environment, config_and_patched, is_windows_build,
                     program_command, runs_under_wine, wine_name)

ROUNDS = int(os.environ.get("MW_KILL_ROUNDS", "12"))
# The copy being written when a run was killed.
TEMPORARY = re.compile(r"mw_inst3-[0-9a-f]{8}\.tmp")
END_JOB = os.environ.get("MW_END_JOB")
CONSOLE_EVENT = os.environ.get("MW_CONSOLE_EVENT")


def large_configuration(megabytes):
    """A configuration of about `megabytes` MB, the section at its end, so
    that every step of a run takes a while, and its patched form."""
    body = [b"Path%05d=" % n + b"../Maps/" * 124
            for n in range(megabytes * 1000)]
    return config_and_patched([b"[URL]", *body, b""], [b"CacheSizeMegs=32"])


# The configuration of the runs that a console event ends, long enough
# for a look from outside to find each copy in progress.
OLD, PATCHED = large_configuration(16)


class EndedRunsCase(ProgramTestCase):
    """Runs ended from outside, each followed by a run that must finish the
    patch. Subclasses say how a run is ended, in `end_run`."""

    # Keeps the disk out of the timing.
    in_memory = True

    def entries(self):
        return {path.name for path in self.dir.iterdir()}

    def step_reached(self, files):
        """The step an ended run got to, told by the files it left."""
        if "mwk_rune.bak" not in files:
            return "before the backup"
        if files["Rune.ini"] == self.patched:
            return ("after the replace" if "mwn_rune.ini" in files
                    else "finished")
        if files["mwk_rune.bak"] == b"":
            return "backup"
        if "mwk_rune.ini" in files:
            return "replace"
        return "scan" if "mwn_rune.ini" in files else "before the scan"

    def timed_first_run(self):
        """The seconds a whole first run takes."""
        self.put("Rune.ini", self.old)
        started = time.monotonic()
        self.assertEqual(self.run_program(), SUCCESS)
        return time.monotonic() - started

    def end_and_finish(self, moment):
        """Ends a first run `moment` seconds after its start, checks what it
        left and that a next run finishes the patch; returns the step it
        got to and whether it left a copy's temporary file."""
        # One directory serves every round, so that the memory of tmpfs
        # holds one round's files at a time.
        for path in self.dir.iterdir():
            path.unlink()
        self.put("Rune.ini", self.old)
        self.end_run(moment)
        files = self.files()
        leftovers = self.check_ended(files)
        step = self.step_reached(files)

        self.assertIn(self.run_program(), (SUCCESS, ALREADY_PRESENT))
        # The next run removes what the ended copy left.
        self.assertEqual(self.entries(), {
            "Rune.ini", "mwk_rune.bak", "mwk_rune.ini"})
        files = self.files()
        self.assertTrue(files["Rune.ini"] == self.patched, "not patched")
        self.assertTrue(files["mwk_rune.bak"] == self.old, "backup")
        self.assertTrue(files["mwk_rune.ini"] == self.old, "copy")
        return step, bool(leftovers)

    def check_ended(self, files):
        """Checks the `files` an ended run left; returns the leftover
        copies."""
        leftovers = {name for name in self.entries()
                     if TEMPORARY.fullmatch(name)}
        self.assertLessEqual(len(leftovers), 1, leftovers)
        # The file of the killed run's turn stays too, for the next run to
        # take and remove.
        self.assertLessEqual(self.entries() - leftovers, {
            "Rune.ini", "mwk_rune.bak", "mwk_rune.ini", "mwn_rune.ini",
            "mw_inst3.lck"})
        self.assertTrue(files["Rune.ini"] in (self.old, self.patched),
                        "Rune.ini is %d bytes" % len(files["Rune.ini"]))
        self.assertTrue(files.get("mwk_rune.bak", b"") in (b"", self.old),
                        "backup")
        self.assertTrue(files.get("mwk_rune.ini", self.old) == self.old,
                        "copy")
        # The temporary file is written front to back.
        self.assertTrue(
            self.patched.startswith(files.get("mwn_rune.ini", b"")),
            "temporary file")
        return leftovers

    @staticmethod
    def summary(steps, left_over):
        return "%s; %d left a copy's temporary file" % (
            ", ".join("%s %d" % item for item in sorted(steps.items())),
            left_over)


@unittest.skipIf(is_windows_build(), "kills with POSIX signals")
class KilledRuns(EndedRunsCase):
    """Runs killed at moments spread over one run's time, whatever it is:
    a file of 8 MB gives every step of a run moments of its own."""

    old, patched = large_configuration(8)

    def end_run(self, moment):
        run = subprocess.Popen(
            program_command(), cwd=self.dir, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=clean_environment())
        time.sleep(moment)
        run.kill()
        run.wait()

    def test_killed_run_leaves_whole_files(self):
        seed = int(os.environ.get("MW_KILL_SEED", time.time_ns() % 10**6))
        duration = self.timed_first_run()
        print("\nkill test: seed %d, %d rounds, one run takes %.2f s" % (
            seed, ROUNDS, duration))
        moments = random.Random(seed)
        steps = collections.Counter()
        left_over = 0
        for round_number in range(ROUNDS):
            moment = moments.uniform(0, duration)
            with self.subTest(round=round_number, moment=round(moment, 3)):
                step, left = self.end_and_finish(moment)
                steps[step] += 1
                left_over += left
        print("kill test: killed at " + self.summary(steps, left_over))


@unittest.skipUnless(runs_under_wine() and END_JOB,
                     "ends the job of a Windows program under Wine")
class WindowClosedRuns(EndedRunsCase):
    """A console window that closes ends every program attached to it, the
    interpreter of a command included, wherever they are; the job object
    that end_job ends does the same."""

    @classmethod
    def setUpClass(cls):
        cls.old, cls.patched = large_configuration(27)

    def end_run(self, moment):
        command = program_command()
        # The tool is a Windows program too, and starts the program by its
        # Windows name.
        command[-1:] = [END_JOB, str(round(moment * 1000)),
                        wine_name(command[-1])]
        result = subprocess.run(
            command, cwd=self.dir, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_window_closed_during_the_replace_leaves_whole_files(self):
        seed = int(os.environ.get("MW_KILL_SEED", time.time_ns() % 10**6))
        duration = self.timed_first_run()
        print("\nwindow test: seed %d, %d rounds, one run takes %.2f s" % (
            seed, ROUNDS, duration))
        moments = random.Random(seed)
        steps = collections.Counter()
        left_over = 0
        # Half the rounds spread over the whole run find when Rune.ini is
        # replaced: after the last that left the old one and before the
        # first that left the patched one. The other half end runs there.
        old_until, patched_from = 0.0, duration
        half = ROUNDS // 2
        for round_number in range(ROUNDS):
            if round_number < half:
                moment = duration * (round_number + moments.random()) / half
            else:
                moment = moments.uniform(old_until, patched_from)
            with self.subTest(round=round_number, moment=round(moment, 3)):
                step, left = self.end_and_finish(moment)
                steps[step] += 1
                left_over += left
                if round_number < half and step in ("after the replace",
                                                    "finished"):
                    patched_from = min(patched_from, moment)
                elif round_number < half and moment < patched_from:
                    old_until = max(old_until, moment)
        print("window test: replace between %.3f and %.3f s; ended at %s" % (
            old_until, patched_from, self.summary(steps, left_over)))


# The signals that end a run the way Ctrl-C, a dropped session, kill and a
# file-size limit do.
ENDING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP,
                  signal.SIGXFSZ)
# Where in a run each signal is sent, as fractions of one run's time.
FRACTIONS = (0.1, 0.3, 0.5, 0.7, 0.9)


def no_core_dumps():
    """Keeps a signal whose default action dumps core (SIGXFSZ) from
    leaving a core file in the directory."""
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class SignalledRunsCase(ProgramTestCase):
    """Runs sent a signal, each on a fresh Rune.ini: what a run that the
    signal ended left is checked, and a next run finishes the patch."""

    in_memory = True
    old, patched = OLD, PATCHED

    def entries(self):
        return {path.name for path in self.dir.iterdir()}

    def fresh_rune_ini(self):
        for path in self.dir.iterdir():
            path.unlink()
        self.put("Rune.ini", self.old)

    def start(self, preexec_fn=no_core_dumps):
        self.fresh_rune_ini()
        return subprocess.Popen(
            program_command(), cwd=self.dir, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=clean_environment(), preexec_fn=preexec_fn)

    def start_held(self, preexec_fn=no_core_dumps):
        """A first run held again and again during its copies."""
        self.fresh_rune_ini()
        run = HeldRun("copy_file_range", self.dir, preexec_fn=preexec_fn)
        self.addCleanup(run.kill)
        return run

    def hold_in_copy(self, run, nth):
        """Waits until the held `run` stands still in its `nth` copy, with
        the copy's temporary file holding data; false when the run ended
        first."""
        copies = []
        for _ in run.stops():
            for name in filter(TEMPORARY.fullmatch, os.listdir(self.dir)):
                status = (self.dir / name).stat()
                if status.st_size and status.st_ino not in copies:
                    copies.append(status.st_ino)
            if len(copies) == nth:
                return True
        return False

    def check_ended_by(self, run, signal_number):
        """Checks what `run`, sent `signal_number`, left; true when the
        signal ended it, false when it had finished before."""
        out, err = run.communicate(timeout=60)
        self.assertEqual(err, b"")
        leftovers = {name for name in self.entries()
                     if TEMPORARY.fullmatch(name)}
        self.assertEqual(leftovers, set())
        files = self.files()
        self.assertTrue(files["Rune.ini"] in (self.old, self.patched),
                        "Rune.ini")
        self.assertTrue(files.get("mwk_rune.bak", b"") in (b"", self.old),
                        "backup")
        self.assertTrue(files.get("mwk_rune.ini", self.old) == self.old,
                        "copy")
        if run.returncode == 0:
            self.assertEqual(out, SUCCESS)
            return False
        self.assertEqual(run.returncode, -signal_number)
        # The next run finishes the job.
        self.assertIn(self.run_program(), (SUCCESS, ALREADY_PRESENT))
        self.assertEqual(self.entries(), {
            "Rune.ini", "mwk_rune.bak", "mwk_rune.ini"})
        self.assertEqual(self.files()["Rune.ini"], self.patched)
        return True


@unittest.skipIf(is_windows_build(), "sends POSIX signals")
@unittest.skipIf(STRACE is None, "holds runs with strace")
class SignalsDuringCopies(SignalledRunsCase):
    """A signal that ends a run removes the temporary file of the copy in
    progress first. Each run is held by strace in the copy that it is sent
    the signal in, so that a file of a few copy blocks does."""

    old, patched = large_configuration(2)

    def test_signal_during_a_copy_removes_its_temporary_file(self):
        # The copies of the backup, of the kept copy and of Rune.ini.
        for signal_number in ENDING_SIGNALS:
            for nth in (1, 2, 3):
                with self.subTest(signal=signal_number.name, copy=nth):
                    run = self.start_held()
                    if not self.hold_in_copy(run, nth):
                        run.communicate()
                        self.fail("the run ended before its copy %d" % nth)
                    run.send(signal_number)
                    self.assertTrue(self.check_ended_by(run, signal_number),
                                    "the copy ended before the signal")

    def test_file_size_limit_removes_the_temporary_file(self):
        # The limit stops the first copy, that of the one-time backup.
        def limited():
            no_core_dumps()
            resource.setrlimit(resource.RLIMIT_FSIZE,
                               (len(self.old) // 2, len(self.old) // 2))
        run = self.start(preexec_fn=limited)
        self.assertTrue(self.check_ended_by(run, signal.SIGXFSZ))

    def test_ignored_signal_stays_ignored(self):
        # As under nohup: the run does not end, and finishes its work.
        def ignoring():
            signal.signal(signal.SIGHUP, signal.SIG_IGN)
        run = self.start_held(preexec_fn=ignoring)
        self.assertTrue(self.hold_in_copy(run, 1))
        run.send(signal.SIGHUP)
        self.assertFalse(self.check_ended_by(run, signal.SIGHUP))
        self.assertEqual(self.files()["Rune.ini"], self.patched)


@unittest.skipIf(is_windows_build(), "sends POSIX signals")
class SignalsAtAnyMoment(SignalledRunsCase):
    """Whenever a signal comes, the run ends as the signal ends a
    program. The moments are spread over one run's time, whatever it is:
    a smaller Rune.ini than the killed runs' keeps the suite short."""

    old, patched = large_configuration(4)

    def test_signal_at_any_moment_ends_the_run_as_it_ends_a_program(self):
        self.put("Rune.ini", self.old)
        started = time.monotonic()
        self.assertEqual(self.run_program(), SUCCESS)
        duration = time.monotonic() - started
        ended = 0
        for signal_number in ENDING_SIGNALS:
            for fraction in FRACTIONS:
                with self.subTest(signal=signal_number.name,
                                  fraction=fraction):
                    run = self.start()
                    time.sleep(fraction * duration)
                    run.send_signal(signal_number)
                    ended += self.check_ended_by(run, signal_number)
        print("\nsignal test: one run takes %.2f s; %d of %d runs ended by "
              "their signal" % (duration, ended,
                                len(ENDING_SIGNALS) * len(FRACTIONS)))


@unittest.skipUnless(runs_under_wine() and CONSOLE_EVENT,
                     "sends console events to a Windows program under Wine")
class ConsoleEventsDuringCopies(SignalledRunsCase):
    """Ctrl-C, Ctrl-Break and the console window's close during a copy
    remove its temporary file before they end the run. The console sends
    each on a new thread of the program, in the system's routine that calls
    its handlers, and console_event does the same."""

    def start_for_event(self, event):
        for path in self.dir.iterdir():
            path.unlink()
        self.put("Rune.ini", self.old)
        command = program_command()
        command[-1:] = [CONSOLE_EVENT, event, wine_name(command[-1])]
        return subprocess.Popen(
            command, cwd=self.dir, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=clean_environment())

    def copy_in_progress(self):
        """The target of the copy whose temporary file holds data now, told
        by the files that the run made before it, or None. The new file
        that becomes mwn_rune.ini takes its name while still empty."""
        names = set(os.listdir(self.dir))
        for name in filter(TEMPORARY.fullmatch, names):
            try:
                if (self.dir / name).stat().st_size == 0:
                    continue
            except FileNotFoundError:
                continue
            if "mwn_rune.ini" not in names:
                return "mwk_rune.bak"
            return "Rune.ini" if "mwk_rune.ini" in names else "mwk_rune.ini"
        return None

    def test_an_event_during_a_copy_removes_its_temporary_file(self):
        # What each copy's target holds before the copy.
        before = {"mwk_rune.bak": b"", "mwk_rune.ini": None,
                  "Rune.ini": self.old}
        for event in ("c", "break", "close"):
            for target in before:
                with self.subTest(event=event, copy=target):
                    run = self.start_for_event(event)
                    while (run.poll() is None and
                           self.copy_in_progress() != target):
                        pass
                    out, err = run.communicate(b"now\n", timeout=60)
                    self.assertEqual(err, b"")
                    # Ended before its report, by the system's handler.
                    self.assertRegex(out, rb"\Aexit [0-9a-f]+\r?\n\Z",
                                     "the run ended before the event")
                    self.assertEqual({name for name in self.entries()
                                      if TEMPORARY.fullmatch(name)}, set())
                    files = self.files()
                    self.assertTrue(files.get(target) == before[target],
                                    "the copy ended before the event")
                    self.assertEqual(files["Rune.ini"], self.old)
                    self.assertIn(self.run_program(),
                                  (SUCCESS, ALREADY_PRESENT))
                    self.assertEqual(self.entries(), {
                        "Rune.ini", "mwk_rune.bak", "mwk_rune.ini"})
                    self.assertEqual(self.files()["Rune.ini"], self.patched)


if __name__ == "__main__":
    unittest.main()
