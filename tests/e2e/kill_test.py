"""Runs killed at random moments leave whole files that a next run finishes.

The rounds and the seed of the kill moments are printed; MW_KILL_ROUNDS and
MW_KILL_SEED set them, to repeat a failure. Under Wine, runs are ended as a
closed console window ends them, through the job object that holds them
(MW_END_JOB names the tool that does it).
"""

import collections
import os
import random
import re
import subprocess
import time
import unittest

from harness import (ALREADY_PRESENT, SUCCESS, ProgramTestCase,
                     clean_environment, config_and_patched, is_windows_build,
                     program_command, runs_under_wine, wine_name)

ROUNDS = int(os.environ.get("MW_KILL_ROUNDS", "12"))
# The copy being written when a run was killed.
TEMPORARY = re.compile(r"mw_inst3-[0-9a-f]{8}\.tmp")
END_JOB = os.environ.get("MW_END_JOB")


def large_configuration(megabytes):
    """A configuration of about `megabytes` MB, the section at its end, so
    that every step of a run takes a while, and its patched form."""
    body = [b"Path%05d=" % n + b"../Maps/" * 124
            for n in range(megabytes * 1000)]
    return config_and_patched([b"[URL]", *body, b""], [b"CacheSizeMegs=32"])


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
        self.assertLessEqual(self.entries() - leftovers, {
            "Rune.ini", "mwk_rune.bak", "mwk_rune.ini", "mwn_rune.ini"})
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

    @classmethod
    def setUpClass(cls):
        cls.old, cls.patched = large_configuration(16)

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


if __name__ == "__main__":
    unittest.main()
