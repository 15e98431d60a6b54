"""Runs killed at random moments leave whole files that a next run finishes.

The rounds and the seed of the kill moments are printed; MW_KILL_ROUNDS and
MW_KILL_SEED set them, to repeat a failure.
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
                     program_command)

ROUNDS = int(os.environ.get("MW_KILL_ROUNDS", "12"))
# A configuration of 16 MB, the section at its end, so that every step of a
# run takes a while.
BODY = [b"Path%05d=" % n + b"../Maps/" * 124 for n in range(16000)]
OLD, PATCHED = config_and_patched([b"[URL]", *BODY, b""],
                                  [b"CacheSizeMegs=32"])
# The copy being written when a run was killed.
TEMPORARY = re.compile(r"mw_inst3-[0-9a-f]{8}\.tmp")


def step_reached(files):
    """The step a killed run got to, told by the files it left."""
    if "mwk_rune.bak" not in files:
        return "before the backup"
    if files["Rune.ini"] == PATCHED:
        return "after the replace" if "mwn_rune.ini" in files else "finished"
    if files["mwk_rune.bak"] == b"":
        return "backup"
    if "mwk_rune.ini" in files:
        return "replace"
    return "scan" if "mwn_rune.ini" in files else "before the scan"


@unittest.skipIf(is_windows_build(), "kills with POSIX signals")
class KilledRuns(ProgramTestCase):

    # Keeps the disk out of the timing.
    in_memory = True

    def entries(self):
        return {path.name for path in self.dir.iterdir()}

    def test_killed_run_leaves_whole_files(self):
        seed = int(os.environ.get("MW_KILL_SEED", time.time_ns() % 10**6))
        self.put("Rune.ini", OLD)
        started = time.monotonic()
        self.assertEqual(self.run_program(), SUCCESS)
        duration = time.monotonic() - started
        print("\nkill test: seed %d, %d rounds, one run takes %.2f s" % (
            seed, ROUNDS, duration))

        moments = random.Random(seed)
        steps = collections.Counter()
        left_over = 0
        for round_number in range(ROUNDS):
            moment = moments.uniform(0, duration)
            with self.subTest(round=round_number, moment=round(moment, 3)):
                # One directory serves every round, so that the memory of
                # tmpfs holds one round's files at a time.
                for path in self.dir.iterdir():
                    path.unlink()
                self.put("Rune.ini", OLD)
                run = subprocess.Popen(
                    program_command(), cwd=self.dir,
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL, env=clean_environment())
                time.sleep(moment)
                run.kill()
                run.wait()
                files = self.files()
                leftovers = self.check_killed(files)
                steps[step_reached(files)] += 1
                left_over += len(leftovers)

                self.assertIn(self.run_program(), (SUCCESS, ALREADY_PRESENT))
                # The next run removes what the killed copy left.
                self.assertEqual(self.entries(), {
                    "Rune.ini", "mwk_rune.bak", "mwk_rune.ini"})
                files = self.files()
                self.assertTrue(files["Rune.ini"] == PATCHED, "not patched")
                self.assertTrue(files["mwk_rune.bak"] == OLD, "backup")
                self.assertTrue(files["mwk_rune.ini"] == OLD, "copy")
        print("kill test: killed at %s; %d left a copy's temporary file" % (
            ", ".join("%s %d" % item for item in sorted(steps.items())),
            left_over))

    def check_killed(self, files):
        """Checks the `files` a killed run left; returns the leftover
        copies."""
        leftovers = {name for name in self.entries()
                     if TEMPORARY.fullmatch(name)}
        self.assertLessEqual(len(leftovers), 1, leftovers)
        # The file of the killed run's turn stays too, for the next run to
        # take and remove.
        self.assertLessEqual(self.entries() - leftovers, {
            "Rune.ini", "mwk_rune.bak", "mwk_rune.ini", "mwn_rune.ini",
            "mw_inst3.lck"})
        self.assertTrue(files["Rune.ini"] in (OLD, PATCHED), "Rune.ini")
        self.assertTrue(files.get("mwk_rune.bak", b"") in (b"", OLD),
                        "backup")
        self.assertTrue(files.get("mwk_rune.ini", OLD) == OLD, "copy")
        # The temporary file is written front to back.
        self.assertTrue(PATCHED.startswith(files.get("mwn_rune.ini", b"")),
                        "temporary file")
        return leftovers


if __name__ == "__main__":
    unittest.main()
