"""The Windows program beside a game that saves Rune.ini by a rename, and
runs that reach one directory through two spellings of its name."""

import os
import random
import subprocess
import unittest

from harness import (ADDRESS, ALREADY_PRESENT, SUCCESS,
                     ProgramTestCase, clean_environment, config_and_patched,
                     is_windows_build, program_command, wine_name)

GAME_SAVE = os.environ.get("MW_GAME_SAVE")
ROUNDS = 40
BODY = [b"Path%d=../Maps/*.run" % n for n in range(8000)]
OLD, PATCHED = config_and_patched([b"[URL]", *BODY, b""],
                                  [b"CacheSizeMegs=32"], [b"[Core.System]"])
SAVED = OLD.replace(b"[URL]", b"[url]", 1)
SAVED_PATCHED = PATCHED.replace(b"[URL]", b"[url]", 1)
OWN_FILES = {"Rune.ini", "mwk_rune.bak", "mwk_rune.ini", "mwn_rune.ini"}


def kind(data):
    """What a file holds, short enough for a failure message."""
    return {OLD: "old", PATCHED: "patched", SAVED: "saved",
            SAVED_PATCHED: "saved, patched"}.get(data, "%d bytes" % len(data))


@unittest.skipUnless(is_windows_build() and GAME_SAVE, "saves by Win32 calls")
class SaveByRename(ProgramTestCase):
    """A game's save is never lost: where it lands before the run's own
    rename, the run stops with the save in Rune.ini."""

    def save_beside_a_run(self, when):
        """Runs the program while the game saves at `when`; its output,
        whether the game saved, and what Rune.ini holds then."""
        self.fresh_dir()
        self.put("Rune.ini", OLD)
        self.put("Rune.new", SAVED)
        command = program_command()
        command[-1:] = [GAME_SAVE, when, wine_name(command[-1])]
        result = subprocess.run(
            command, cwd=self.dir, stdin=subprocess.DEVNULL,
            capture_output=True, env=clean_environment(), timeout=60)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        out, _, status = result.stdout.rstrip(b"\r\n").rpartition(b"\n")
        self.assertIn(status.strip(), (b"saved", b"refused"))
        entries = {path.name for path in self.dir.iterdir()}
        # No private name of the replace is left behind.
        self.assertLessEqual(entries - {"Rune.new"}, OWN_FILES)
        return out + b"\n", status.strip() == b"saved", self.files()

    def check_round(self, out, saved, files):
        rune = kind(files["Rune.ini"])
        if out != SUCCESS:
            # Stopped (at the read that the save's rename refused, or at
            # the check of a copy), with the save in place.
            self.assertRegex(out, ADDRESS)
            self.assertEqual(rune, "saved")
        elif not saved:
            self.assertEqual(rune, "patched")
        else:
            # Saved before the run read it, or after its replace; a patch
            # of the old version in Rune.ini would have lost the save.
            self.assertIn(rune, ("saved, patched", "saved"))
            if rune == "saved, patched":
                self.assertEqual(kind(files["mwk_rune.ini"]), "saved")
        return rune

    def test_a_game_that_retries_its_save_never_loses_it(self):
        outcomes = {}
        for round_number in range(ROUNDS):
            with self.subTest(round=round_number):
                out, saved, files = self.save_beside_a_run("retry")
                self.assertTrue(saved)
                rune = self.check_round(out, saved, files)
                key = (out == SUCCESS, rune)
                outcomes[key] = outcomes.get(key, 0) + 1
        print("\nretrying save, (success, Rune.ini): %s" % outcomes)

    def test_a_save_at_any_moment_is_never_lost(self):
        moments = random.Random(30)
        outcomes = {}
        for round_number in range(ROUNDS):
            with self.subTest(round=round_number):
                when = "%d" % moments.randrange(0, 41)
                out, saved, files = self.save_beside_a_run(when)
                rune = self.check_round(out, saved, files)
                key = (out == SUCCESS, saved, rune)
                outcomes[key] = outcomes.get(key, 0) + 1
        print("\nsave at 0-40 ms, (success, saved, Rune.ini): %s" % outcomes)


@unittest.skipUnless(is_windows_build(), "spells names as Windows does")
class TwoSpellings(ProgramTestCase):
    """Two runs at once in one directory, named in two letter cases of a
    name outside ASCII: they take turns, one patches and one finds the
    line there."""

    def test_runs_through_two_spellings_take_turns(self):
        for round_number in range(4):
            with self.subTest(round=round_number):
                self.fresh_dir()
                directory = self.dir / "Syst\u00e8me"
                directory.mkdir()
                (directory / "Rune.ini").write_bytes(OLD)
                spellings = [wine_name(directory),
                             wine_name(self.dir) + "\\SYST\u00c8ME"]
                runs = []
                for spelling in spellings:
                    command = program_command()
                    command[-1:] = ["cmd.exe", "/c", "cd", "/d", spelling,
                                    "&&", wine_name(command[-1])]
                    runs.append(subprocess.Popen(
                        command, cwd=self.dir, stdin=subprocess.DEVNULL,
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                        env=clean_environment()))
                outputs = sorted(run.communicate(timeout=60)[0]
                                 for run in runs)
                self.assertEqual(outputs, sorted([SUCCESS, ALREADY_PRESENT]))
                self.assertEqual(kind((directory / "Rune.ini").read_bytes()),
                                 "patched")
                self.assertEqual(
                    kind((directory / "mwk_rune.bak").read_bytes()), "old")


@unittest.skipUnless(is_windows_build(), "only Windows moves Rune.ini aside")
class CrashBetweenRenames(ProgramTestCase):
    """What a crash between the replace's two renames leaves, the old
    version aside and the whole new one at its temporary name: the next
    run puts the old version back and patches it, unless a file has the
    name by then."""

    def test_the_next_run_puts_the_old_version_back(self):
        cases = [(None, PATCHED, OLD), ("Rune.ini", SAVED_PATCHED, SAVED),
                 ("RUNE.INI", SAVED_PATCHED, SAVED)]
        for saved, patched, kept in cases:
            with self.subTest(saved=saved):
                self.fresh_dir()
                self.put("mw_inst3-Rune.ini.old", OLD)
                self.put("mw_inst3-0000002a.tmp", PATCHED)
                if saved:
                    self.put(saved, SAVED)
                self.assertEqual(self.run_program(), SUCCESS)
                files = {name.lower(): kind(data)
                         for name, data in self.files().items()}
                self.assertEqual(files, {"rune.ini": kind(patched),
                                         "mwk_rune.bak": kind(kept),
                                         "mwk_rune.ini": kind(kept)})


if __name__ == "__main__":
    unittest.main()
