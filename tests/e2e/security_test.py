"""Runs in a System directory that another account owns and may write, as
when an operator runs the program with sudo there: nothing that account
plants may make the run write outside the directory or expose a file, and
the program's own files are never more readable than Rune.ini."""

import collections
import os
import random
import subprocess
import time
import unittest

from harness import (ACCESS_ERROR, ALREADY_PRESENT, CHECK_KEPT, CONFIG,
                     DRIVER, OPEN_INPUT, OPEN_OUTPUT, PROBE, SUCCESS,
                     ProgramTestCase, clean_environment, location,
                     program_command, report, runs_under_wine)
from system_directory import (EDITED, FIRST_RUN_STOPS, GAME, ROOT, SPELLINGS,
                              TIMEOUT,
                              SystemDirectoryCase, as_account, kind,
                              posix_root_only, snapshot)


# The Windows tool that prints the accounts a file's access list grants to.
ACCESS_LIST = os.environ.get("MW_ACCESS_LIST")
EVERYONE = "S-1-1-0"


@posix_root_only
class PlantedLinks(SystemDirectoryCase):

    def lay_out(self, stage, planted, owner):
        """Puts the files of a first run or of a later patch, with the
        entry `planted` left for a link."""
        files = {"Rune.ini": CONFIG} if stage == "first run" else {
            "Rune.ini": EDITED, "mwk_rune.bak": CONFIG,
            "mwk_rune.ini": CONFIG}
        for name, data in files.items():
            if name != planted:
                self.put_as(owner, name, data)
        return {name: kind(self.dir / name) for name in files
                if name != planted}

    def test_as_root_no_link_in_the_games_directory_is_followed(self):
        # The game's account may rename any link there, root's own too:
        # it moves root's link from a name of its choice onto each of the
        # run's names, with its own Rune.ini beside it.
        stops = FIRST_RUN_STOPS
        later_stops = dict(stops, **{
            "Rune.ini": (OPEN_INPUT, {}),
            "mwn_rune.ini": (OPEN_OUTPUT, {}),
            "mwk_rune.ini": (CHECK_KEPT, {"mwn_rune.ini": "edited patched"}),
        })
        plantings = [(GAME, name, spelling, target)
                     for name, spelling in SPELLINGS.items()
                     for target in ("secret", "absent")]
        plantings += [(ROOT, name, spelling, "secret")
                      for name, spelling in SPELLINGS.items()
                      for spelling in (name, spelling)]
        for stage, where in (("first run", stops),
                             ("later patch", later_stops)):
            for owner, name, spelling, target in plantings:
                with self.subTest(stage=stage, owner=owner,
                                  link=spelling, to=target):
                    self.fresh_dir()
                    before = self.lay_out(stage, name, GAME)
                    self.plant_link(owner, "spare", self.outside / target)
                    self.assertTrue(as_account(
                        GAME, os.rename, self.dir / "spare",
                        self.dir / spelling))
                    outside = snapshot(self.outside)
                    stop, met = where[name]
                    self.assertEqual(self.run_as(ROOT),
                                     report(ACCESS_ERROR, stop))
                    self.assertEqual(snapshot(self.outside), outside)
                    self.assertEqual(self.kinds(), {
                        **before, **met, spelling: "link"})
                    self.assertEqual(os.readlink(self.dir / spelling),
                                     str(self.outside / target))

    def test_links_of_the_running_user_or_root_are_followed(self):
        # For each stage, the file each link names, what it holds before
        # and after the run, and what the directory holds then.
        cases = {
            "first run": [
                ("Rune.ini", CONFIG, "patched",
                 {"mwk_rune.bak": "config", "mwk_rune.ini": "config"}),
                ("mwk_rune.bak", b"", "config",
                 {"Rune.ini": "patched", "mwk_rune.ini": "config"}),
                # The temporary file's link is deleted, not what it names.
                ("mwn_rune.ini", b"old", "patched",
                 {"Rune.ini": "patched", "mwk_rune.bak": "config",
                  "mwk_rune.ini": "config"}),
                ("mwk_rune.ini", b"old", "config",
                 {"Rune.ini": "patched", "mwk_rune.bak": "config"}),
            ],
            "later patch": [
                ("Rune.ini", EDITED, "edited patched",
                 {"mwk_rune.bak": "config", "mwk_rune.ini": "edited"}),
                # A backup that holds data is never written again.
                ("mwk_rune.bak", CONFIG, "config",
                 {"Rune.ini": "edited patched", "mwk_rune.ini": "edited"}),
                ("mwn_rune.ini", b"old", "edited patched",
                 {"Rune.ini": "edited patched", "mwk_rune.bak": "config",
                  "mwk_rune.ini": "edited"}),
                ("mwk_rune.ini", CONFIG, "edited",
                 {"Rune.ini": "edited patched", "mwk_rune.bak": "config"}),
            ],
        }
        # The game's account in its own directory, and root in a directory
        # of root's, where nobody else may rename a link.
        for user, link_owner in ((ROOT, ROOT), (GAME, GAME), (GAME, ROOT)):
            for stage, stage_cases in cases.items():
                for name, data, after, left in stage_cases:
                    spelling = SPELLINGS[name]
                    with self.subTest(user=user, link_owner=link_owner,
                                      stage=stage, link=spelling):
                        self.fresh_dir(outside_owner=user)
                        os.chown(self.dir, user, user)
                        self.lay_out(stage, name, GAME)
                        target = self.put_outside("target", data, 0o644)
                        self.plant_link(link_owner, spelling, target)
                        self.assertEqual(self.run_as(user), SUCCESS)
                        self.assertEqual(kind(target), after)
                        if name != "mwn_rune.ini":
                            left = dict(left, **{spelling: "link"})
                        self.assertEqual(self.kinds(), left)

    def test_dangling_links_never_create_a_file(self):
        # Root's own dangling link, in root's directory where it is
        # followed, still names a file the program would create at the far
        # end: refused like any other.
        cases = [
            ("mwk_rune.bak", report(ACCESS_ERROR, PROBE), {}),
            ("mwn_rune.ini", report(ACCESS_ERROR, OPEN_OUTPUT),
             {"mwk_rune.bak": "config"}),
            ("mwk_rune.ini", report(ACCESS_ERROR, CHECK_KEPT),
             {"mwk_rune.bak": "config", "mwn_rune.ini": "patched"}),
            # Nothing is created when reading: the file is just missing.
            ("Rune.ini", report("File not found", OPEN_INPUT),
             {"mwk_rune.bak": "empty"}),
        ]
        for user in (ROOT, GAME):
            for name, output, met in cases:
                with self.subTest(user=user, link=name):
                    self.fresh_dir(outside_owner=user)
                    os.chown(self.dir, user, user)
                    before = self.lay_out("first run", name, GAME)
                    self.plant_link(user, name, self.outside / "absent")
                    self.assertEqual(self.run_as(user), output)
                    self.assertFalse((self.outside / "absent").exists())
                    self.assertEqual(self.kinds(),
                                     {**before, **met, name: "link"})


@posix_root_only
class LinksComingAndGoing(SystemDirectoryCase):
    """Runs as root for a few seconds while the game's account puts links
    in the directory and takes them away, or moves the directory: each
    takes that long, so they are a test of their own beside the others."""

    def test_swapping_a_file_for_a_link_during_runs_writes_nothing_outside(
            self):
        self.fresh_dir()
        self.put_as(GAME, "Rune.ini", CONFIG, 0o600)
        self.put_outside("victim", b"victim\r\n", 0o644)
        outside = snapshot(self.outside)
        endings = self.runs_while(swap_forever, self.dir, self.outside)
        self.report_endings("links came and went", endings)
        # The swaps were met, or the test shows nothing.
        self.assertTrue(any(ACCESS_ERROR in ending for ending in endings))
        self.assertEqual(snapshot(self.outside), outside)
        self.assertNoSecretIn(self.dir)

    def test_moving_the_directory_for_a_link_during_runs_writes_nothing_outside(
            self):
        # The game's account owns the directory above System too, so it
        # may move System away and put a link to elsewhere in its place.
        self.fresh_dir()
        system = self.dir / "System"
        system.mkdir()
        os.chown(system, GAME, GAME)
        (system / "Rune.ini").write_bytes(CONFIG)
        os.chown(system / "Rune.ini", GAME, GAME)
        outside = snapshot(self.outside)
        # The runs start in System itself, whatever its name is then, and
        # each is a first run.
        here = os.open(system, os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, here)

        def first_run():
            for name in ("mwk_rune.bak", "mwk_rune.ini"):
                try:
                    os.unlink(name, dir_fd=here)
                except FileNotFoundError:
                    pass
            config = os.open("Rune.ini", os.O_WRONLY | os.O_TRUNC,
                             dir_fd=here)
            os.write(config, CONFIG)
            os.close(config)

        endings = self.runs_while(move_away_forever, system, self.outside,
                                  here=here, before_each=first_run)
        self.report_endings("the directory moved away and back", endings)
        self.assertEqual(snapshot(self.outside), outside)
        for directory in (system, self.dir / "Moved"):
            if directory.is_dir() and not directory.is_symlink():
                self.assertNoSecretIn(directory)

    def runs_while(self, swap, *args, here=None, before_each=None):
        """Runs the program as root, in the directory open as `here` or in
        the test's, again and again for a few seconds while a process of
        the game's account calls swap(*args), calling `before_each` before
        each run; how the runs ended: the last line each printed."""
        swapper = os.fork()
        if swapper == 0:
            try:
                os.setgroups([])
                os.setgid(GAME)
                os.setuid(GAME)
                swap(*args)
            finally:
                os._exit(0)
        endings = collections.Counter()
        try:
            deadline = time.monotonic() + 4
            while time.monotonic() < deadline and sum(endings.values()) < 300:
                if before_each:
                    before_each()
                result = subprocess.run(
                    program_command(), stdin=subprocess.DEVNULL,
                    capture_output=True, env=clean_environment(),
                    timeout=TIMEOUT, cwd=None if here else self.dir,
                    pass_fds=(here,) if here else (),
                    preexec_fn=(lambda: os.fchdir(here)) if here else None)
                self.assertEqual((result.returncode, result.stderr),
                                 (0, b""))
                lines = result.stdout.strip().splitlines()
                endings[lines[-1].decode() if lines else "nothing"] += 1
        finally:
            os.kill(swapper, 9)
            os.waitpid(swapper, 0)
        return endings

    @staticmethod
    def report_endings(what, endings):
        print("\n%d runs while %s:" % (sum(endings.values()), what))
        for ending, count in endings.most_common():
            print("%5d  %s" % (count, ending))


def move_away_forever(system, outside):
    """Moves the directory `system` aside and puts a link to `outside` in
    its place, then moves it back, as fast as it can, now and then pausing
    a few milliseconds."""
    moved = system.parent / "Moved"
    while True:
        try:
            os.rename(system, moved)
            os.symlink(outside, system)
            time.sleep(random.choice((0, 0, 0.001)))
            os.unlink(system)
            os.rename(moved, system)
        except OSError:
            pass
        time.sleep(random.choice((0, 0, 0.002)))


def swap_forever(directory, outside):
    """Puts each of the four names in turn as a link to a file outside,
    as a dangling link and as a file again, or no entry, as fast as it can,
    now and then pausing a few milliseconds so that some runs get further."""
    targets = [str(outside / "secret"), str(outside / "victim"),
               str(outside / "absent")]
    spare = directory / "spare"
    count = 0
    while True:
        for name in SPELLINGS:
            path = directory / name
            count += 1
            try:
                os.symlink(targets[count % len(targets)], spare)
                os.rename(spare, path)
                if name == "Rune.ini":
                    spare.write_bytes(CONFIG)
                    os.rename(spare, path)
                else:
                    os.unlink(path)
            except OSError:
                pass
            time.sleep(random.choice((0, 0, 0.002, 0.01)))


@posix_root_only
class CopiesArePrivateAsRuneIni(SystemDirectoryCase):

    def test_new_copies_take_the_bits_and_group_of_rune_ini(self):
        group = 100
        for user in (ROOT, GAME):
            for mode in (0o600, 0o640, 0o644, 0o660):
                with self.subTest(user=user, mode=oct(mode)):
                    self.fresh_dir()
                    config = self.put_as(user, "Rune.ini", CONFIG, mode)
                    # Only root may hand a file to a group it is not in.
                    wanted_group = group if user == ROOT else GAME
                    os.chown(config, user, wanted_group)
                    # The umask of the runs still takes from new copies;
                    # the temporary file, which is to become Rune.ini,
                    # takes its bits whole.
                    copies = (mode & ~0o022, user, wanted_group)
                    # The check that the kept copy is whole stops the run
                    # with the temporary file still there.
                    (self.dir / "mwk_rune.ini").mkdir()
                    self.assertEqual(self.run_as(user),
                                     report(ACCESS_ERROR, CHECK_KEPT))
                    self.assertEqual(self.protection("mwn_rune.ini"),
                                     (mode, user, wanted_group))
                    self.assertEqual(self.protection("mwk_rune.bak"), copies)
                    (self.dir / "mwk_rune.ini").rmdir()
                    self.assertEqual(self.run_as(user), SUCCESS)
                    self.assertEqual(self.kinds(), {
                        "Rune.ini": "patched", "mwk_rune.bak": "config",
                        "mwk_rune.ini": "config"})
                    self.assertEqual(self.protection("mwk_rune.ini"), copies)
                    self.assertEqual(self.protection("Rune.ini"),
                                     (mode, user, wanted_group))

    def test_existing_copies_lose_what_rune_ini_withholds(self):
        for mode in (0o600, 0o640):
            with self.subTest(mode=oct(mode)):
                self.fresh_dir()
                self.put_as(GAME, "Rune.ini", EDITED, mode)
                self.put_as(GAME, "mwk_rune.bak", b"", 0o666)
                self.put_as(GAME, "mwk_rune.ini", CONFIG, 0o644)
                self.put_as(GAME, "mwn_rune.ini", b"left over", 0o644)
                self.assertEqual(self.run_as(ROOT), SUCCESS)
                self.assertEqual(self.kinds(), {
                    "Rune.ini": "edited patched", "mwk_rune.bak": "edited",
                    "mwk_rune.ini": "edited"})
                for name in ("mwk_rune.bak", "mwk_rune.ini", "Rune.ini"):
                    self.assertEqual(self.protection(name),
                                     (mode, GAME, GAME), name)

    def test_an_existing_copy_that_grants_less_keeps_its_bits(self):
        self.fresh_dir()
        self.put_as(GAME, "Rune.ini", EDITED, 0o644)
        self.put_as(GAME, "mwk_rune.ini", CONFIG, 0o600)
        self.assertEqual(self.run_as(ROOT), SUCCESS)
        self.assertEqual(self.protection("mwk_rune.ini"), (0o600, GAME, GAME))
        self.assertEqual(self.protection("Rune.ini"), (0o644, GAME, GAME))

    def test_files_made_under_a_umask_without_owner_write_are_writable(self):
        for user in (ROOT, GAME):
            for umask in (0o222, 0o277, 0o377):
                with self.subTest(user=user, umask=oct(umask)):
                    self.fresh_dir()
                    self.put_as(user, "Rune.ini", CONFIG, 0o644)
                    self.assertEqual(self.run_as(user, umask), SUCCESS)
                    (self.dir / "Rune.ini").write_bytes(EDITED)
                    self.assertEqual(self.run_as(user, umask), SUCCESS)
                    self.assertEqual(self.kinds(), {
                        "Rune.ini": "edited patched",
                        "mwk_rune.bak": "config", "mwk_rune.ini": "edited"})
                    copies = (0o644 & ~umask) | 0o200
                    self.assertEqual(self.protection("Rune.ini")[0], 0o644)
                    self.assertEqual(self.protection("mwk_rune.bak")[0],
                                     copies)
                    self.assertEqual(self.protection("mwk_rune.ini")[0],
                                     copies)
                    self.assertEqual(self.run_as(user, umask),
                                     ALREADY_PRESENT)


@unittest.skipUnless(runs_under_wine() and ACCESS_LIST,
                     "reads Windows access lists under Wine")
class WindowsCopiesArePrivateAsRuneIni(ProgramTestCase):
    """Wine keeps no access lists on this file system: it turns a list it
    is given into mode bits and builds the list back from them. A Rune.ini
    at 0600 reads back without the Everyone entry, and so must every copy
    the program makes of it, whatever the directory would give a new file
    and whatever an earlier copy granted."""

    def grants(self):
        """The accounts that each file of the directory grants anything
        to, by name."""
        names = sorted(p.name for p in self.dir.iterdir())
        result = subprocess.run(
            program_command()[:-1] + [ACCESS_LIST, *names], cwd=self.dir,
            capture_output=True, check=True, timeout=TIMEOUT)
        lines = result.stdout.decode().splitlines()
        return {name: set(grants.split())
                for name, grants in (line.split(":", 1) for line in lines)}

    def test_copies_grant_no_more_than_rune_ini_which_keeps_its_own(self):
        # Copies kept from earlier runs, the empty backup among them, which
        # this run fills: each is replaced by a file with Rune.ini's list
        # where its own grants more, else with its own.
        cases = [(0o600, None), (0o644, None), (0o600, 0o666),
                 (0o644, 0o666), (0o644, 0o600)]
        for mode, kept in cases:
            with self.subTest(mode=oct(mode), kept_copies=kept and oct(kept)):
                self.fresh_dir()
                self.put("Rune.ini", CONFIG, mode)
                if kept is not None:
                    self.put("mwk_rune.bak", b"", kept)
                    self.put("mwk_rune.ini", b"old\r\n", kept)
                    self.put("mwn_rune.ini", b"stale\r\n", kept)
                before = self.grants()
                rune_ini = before["Rune.ini"]
                self.assertEqual(EVERYONE in rune_ini, mode == 0o644)
                tighter = kept is not None and kept & 0o044 < mode & 0o044
                self.assertEqual(self.run_program(), SUCCESS)
                copies = {name: before[name] if tighter else rune_ini
                          for name in ("mwk_rune.bak", "mwk_rune.ini")}
                self.assertEqual(self.grants(), {"Rune.ini": rune_ini,
                                                 **copies})
                if tighter:
                    self.assertNotIn(EVERYONE, before["mwk_rune.ini"])

    def test_a_patch_left_behind_is_as_private_as_rune_ini(self):
        # The replace of a read-only Rune.ini fails; the patched file that
        # stays for the operator to copy by hand holds its settings too.
        self.put_read_only("Rune.ini", CONFIG, mode=0o400)
        self.assertEqual(self.run_program(), report(
            ACCESS_ERROR, location(DRIVER, 'RequireSameBytes("Rune.ini"')))
        grants = self.grants()
        self.assertNotIn(EVERYONE, grants["Rune.ini"])
        for name in ("mwk_rune.bak", "mwk_rune.ini", "mwn_rune.ini"):
            with self.subTest(name):
                self.assertEqual(grants[name], grants["Rune.ini"])
                # Never read-only to the program itself.
                self.assertTrue((self.dir / name).stat().st_mode & 0o200)


if __name__ == "__main__":
    unittest.main()
