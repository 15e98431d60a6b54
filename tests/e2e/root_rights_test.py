"""Runs as root in a System directory that the game's account owns and may
write: nothing that account plants there may give it more than it had, no
set-id program, no write through a second name of another file, no access
that an ACL denied, no disk filled past its quota, no hold on the run and
no program of its own run as root."""

import fcntl
import hashlib
import os
import pathlib
import select
import shutil
import signal
import stat
import subprocess
import time
import unittest

from harness import (ACCESS_ERROR, ALREADY_PRESENT, CHECK_BACKUP, CHECK_KEPT,
                     CONFIG, DRIVER, NOT_FOUND, OPEN_INPUT, OPEN_OUTPUT,
                     PATCHED, PROBE, STRACE, SUCCESS, HeldRun,
                     clean_environment,
                     location, program_command, report, traced_command,
                     traced_environment)
from system_directory import (GAME, OTHER, ROOT, STAFF, TIMEOUT, TURN_FILE,
                              SystemDirectoryCase, as_account,
                              posix_root_only, snapshot)

FIRST_COMMAND = location(DRIVER, '"copy rune.ini mwk_rune.bak > nul"')
ILLEGAL_CALL = "Illegal function call"
# What a run that waits long for its turn says on standard error.
WAITING = b"mw_inst3: waiting for another run in this directory to end\r\n"
# How long a run waits for its turn before it says so.
PATIENCE = 10


def open_to_read(path):
    os.close(os.open(path, os.O_RDONLY | os.O_NONBLOCK))


def readers(paths, accounts):
    """Each (account, group) of `accounts` with the names of `paths` that
    it may open for reading."""
    return {account: {path.name for path in paths
                      if path.exists() and as_account(
                          account[0], open_to_read, path, gid=account[1])}
            for account in accounts}


def root_set_id_files(*directories):
    """The files below `directories` that root owns with a set-id bit."""
    found = []
    for directory in directories:
        for path in directory.rglob("*"):
            status = path.lstat()
            if (stat.S_ISREG(status.st_mode) and status.st_uid == ROOT
                    and status.st_mode & (stat.S_ISUID | stat.S_ISGID)):
                found.append(str(path))
    return found


def acl(path):
    """The access ACL of `path` as getfacl prints it, one entry a line,
    ids in numbers; three entries when it has none beyond its bits."""
    result = subprocess.run(["getfacl", "--omit-header", "--numeric",
                             "--absolute-names", "--access", str(path)],
                            capture_output=True, check=True, text=True)
    return sorted(line.split("#")[0].strip()
                  for line in result.stdout.splitlines() if line.strip())


def setfacl(path, *arguments):
    subprocess.run(["setfacl", *arguments, str(path)], check=True,
                   capture_output=True)


def acls_work(directory):
    """Whether setfacl is installed and the file system of `directory`
    keeps ACLs."""
    if shutil.which("setfacl") is None or shutil.which("getfacl") is None:
        return False
    probe = directory / "acl_probe"
    probe.write_bytes(b"")
    try:
        return subprocess.run(["setfacl", "-m", "u:%d:r" % OTHER, str(probe)],
                              capture_output=True).returncode == 0
    finally:
        probe.unlink()


@posix_root_only
class NoSetIdBits(SystemDirectoryCase):

    def test_no_copy_carries_set_id_bits(self):
        # Rune.ini's owner and mode, the entries the game's account plants,
        # and each file's protection after the run. The kept copy's check
        # fails on a directory, so the temporary file stays to be seen.
        cases = [
            ("a kept copy at 06777", (ROOT, 0o644),
             {"mwk_rune.ini": (CONFIG, 0o6777)}, SUCCESS,
             {"mwk_rune.ini": (0o644, ROOT, ROOT)}),
            ("an empty backup at 06777", (ROOT, 0o755),
             {"mwk_rune.bak": (b"", 0o6777)}, SUCCESS,
             {"mwk_rune.bak": (0o755, ROOT, ROOT),
              "Rune.ini": (0o755, ROOT, ROOT)}),
            ("a temporary file at 06777", (ROOT, 0o644),
             {"mwn_rune.ini": (b"", 0o6777), "mwk_rune.ini": None},
             report(ACCESS_ERROR, CHECK_KEPT),
             {"mwn_rune.ini": (0o644, ROOT, ROOT),
              "mwk_rune.bak": (0o644, ROOT, ROOT)}),
            ("Rune.ini at 06755", (ROOT, 0o6755), {}, SUCCESS,
             {"Rune.ini": (0o755, ROOT, ROOT),
              "mwk_rune.bak": (0o644, ROOT, ROOT),
              "mwk_rune.ini": (0o644, ROOT, ROOT)}),
            ("Rune.ini of the game at 06777", (GAME, 0o6777),
             {"mwk_rune.bak": (b"", 0o6777)}, SUCCESS,
             {"Rune.ini": (0o777, GAME, GAME),
              "mwk_rune.bak": (0o777, GAME, GAME),
              "mwk_rune.ini": (0o644, GAME, GAME)}),
        ]
        for name, (owner, mode), planted, output, protections in cases:
            with self.subTest(name):
                self.fresh_dir()
                config = self.put_as(owner, "Rune.ini", CONFIG)
                config.chmod(mode)
                for entry, content in planted.items():
                    if content is None:
                        (self.dir / entry).mkdir()
                    else:
                        self.put_as(GAME, entry, content[0]).chmod(content[1])
                self.assertEqual(self.run_as(ROOT), output)
                self.assertEqual({entry: self.protection(entry)
                                  for entry in protections}, protections)
                self.assertEqual(root_set_id_files(self.dir), [])

    def test_a_root_program_linked_as_rune_ini_gives_no_root_shell(self):
        # A second name in the directory for a program of root's that the
        # game's account may write, which it could link there itself.
        # Root makes the link: a hard link has no owner of its own.
        program = self.outside / "program"
        shutil.copy("/usr/bin/id", program)
        program.chmod(0o777)
        outside = snapshot(self.outside)
        self.put_as(GAME, "mwk_rune.bak", b"").chmod(0o6777)
        os.link(program, self.dir / "Rune.ini")
        self.assertEqual(self.run_as(ROOT), NOT_FOUND)
        self.assertEqual((self.dir / "mwk_rune.bak").read_bytes(),
                         program.read_bytes())
        self.assertEqual(self.protection("mwk_rune.bak"),
                         (0o777, ROOT, ROOT))
        result = subprocess.run([self.dir / "mwk_rune.bak", "-u"],
                                capture_output=True, user=GAME,
                                group=GAME, extra_groups=[])
        self.assertEqual(result.stdout, b"%d\n" % GAME)
        self.assertEqual(snapshot(self.outside), outside)
        self.assertEqual(root_set_id_files(self.dir, self.outside), [])


@posix_root_only
class OneTimeBackup(SystemDirectoryCase):
    """The one-time backup holds the untouched Rune.ini, whichever account
    ran first: a run that cannot fill an empty backup stops there, and the
    backup is never filled with a patched file."""

    def test_root_then_the_game_then_root(self):
        # Root runs before Rune.ini is there; then the game's account runs
        # with its Rune.ini, then root again. The empty probe file root made
        # is the directory's owner's, who may so fill it.
        self.assertEqual(self.run_as(ROOT), report("File not found",
                                                   OPEN_INPUT))
        self.assertEqual(self.kinds(), {"mwk_rune.bak": "empty"})
        self.assertEqual(self.protection("mwk_rune.bak"), (0o644, GAME, GAME))
        self.put_as(GAME, "Rune.ini", CONFIG)
        self.assertEqual(self.run_as(GAME), SUCCESS)
        self.assertEqual(self.run_as(ROOT), ALREADY_PRESENT)
        self.assertEqual(self.kinds(), {"Rune.ini": "patched",
                                        "mwk_rune.bak": "config",
                                        "mwk_rune.ini": "config"})

    def test_an_empty_probe_file_is_the_runs_own_elsewhere(self):
        # In root's own directory, in the directory of the account that
        # runs, and in another's that the account may write through a
        # group of the directory's that it is in, the probe file is made as
        # it always was: only root gives it away. The directory's owner
        # and group, and the account that runs with its other groups.
        cases = [((ROOT, ROOT), ROOT, ()), ((GAME, GAME), GAME, ()),
                 ((OTHER, STAFF), GAME, (STAFF,))]
        for (owner, group), user, groups in cases:
            with self.subTest(directory=(owner, group), user=user,
                              groups=groups):
                self.fresh_dir()
                os.chown(self.dir, owner, group)
                self.dir.chmod(0o775)
                self.assertEqual(self.run_as(user, groups=groups),
                                 report("File not found", OPEN_INPUT))
                self.assertEqual(self.protection("mwk_rune.bak"),
                                 (0o644, user, user))

    def test_an_empty_backup_the_run_may_not_write_stops_it(self):
        # Left by root, or made read-only: the game's account cannot fill
        # it, and changes nothing; an account that may write it fills it.
        for owner, mode in ((ROOT, 0o644), (GAME, 0o444)):
            with self.subTest(owner=owner, mode=oct(mode)):
                self.fresh_dir()
                self.put_as(GAME, "Rune.ini", CONFIG)
                self.put_as(owner, "mwk_rune.bak", b"", mode)
                before = snapshot(self.dir)
                self.assertEqual(self.run_as(GAME),
                                 report(ACCESS_ERROR, CHECK_BACKUP))
                self.assertEqual(snapshot(self.dir), before)
                (self.dir / "mwk_rune.bak").chmod(0o644)
                self.assertEqual(self.run_as(owner), SUCCESS)
                self.assertEqual(self.kinds(), {"Rune.ini": "patched",
                                                "mwk_rune.bak": "config",
                                                "mwk_rune.ini": "config"})


@posix_root_only
class HardLinks(SystemDirectoryCase):

    def test_a_file_with_another_name_is_never_written_at_either(self):
        # The name linked in the directory to a file of root's outside,
        # what that file holds, the report and what the directory then
        # holds. The file is one the game's account may read and write,
        # which it could link itself, or one it may not touch, which only
        # a system without the kernel's protection of hard links lets it
        # link. Root makes the links: a hard link has no owner of its own,
        # so the run meets the same entry whoever made it.
        # Every file the program fills is new and takes the name by a
        # rename: the other name keeps the old bytes.
        cases = [
            ("mwn_rune.ini", b"root's\n", SUCCESS,
             {"Rune.ini": "patched", "mwk_rune.bak": "config",
              "mwk_rune.ini": "config"}),
            ("mwk_rune.bak", b"", SUCCESS,
             {"Rune.ini": "patched", "mwk_rune.bak": "config",
              "mwk_rune.ini": "config"}),
            ("mwk_rune.ini", b"root's\n", SUCCESS,
             {"Rune.ini": "patched", "mwk_rune.bak": "config",
              "mwk_rune.ini": "config"}),
            ("Rune.ini", CONFIG, SUCCESS,
             {"Rune.ini": "patched", "mwk_rune.bak": "config",
              "mwk_rune.ini": "config"}),
            # A backup that holds data is only read.
            ("mwk_rune.bak", CONFIG, SUCCESS,
             {"Rune.ini": "patched", "mwk_rune.bak": "config",
              "mwk_rune.ini": "config"}),
        ]
        for mode in (0o666, 0o600):
            for name, data, output, left in cases:
                with self.subTest(mode=oct(mode), link=name, data=data[:6]):
                    self.fresh_dir()
                    if name != "Rune.ini":
                        self.put_as(GAME, "Rune.ini", CONFIG)
                    victim = self.put_outside("victim", data, mode)
                    outside = snapshot(self.outside)
                    os.link(victim, self.dir / name)
                    self.assertEqual(self.run_as(ROOT), output)
                    self.assertEqual(snapshot(self.outside), outside)
                    self.assertEqual(self.kinds(), left)

    def test_a_second_name_of_roots_link_is_not_trusted(self):
        # Root gives its link outside a second name in the directory, as
        # the game's account could where hard links are not protected.
        for name, (stop, met) in {
                "Rune.ini": (OPEN_INPUT, {"mwk_rune.bak": "empty"}),
                "mwk_rune.bak": (PROBE, {}),
                "mwn_rune.ini": (OPEN_OUTPUT, {"mwk_rune.bak": "config"}),
                "mwk_rune.ini": (CHECK_KEPT, {"mwk_rune.bak": "config",
                                              "mwn_rune.ini": "patched"}),
        }.items():
            with self.subTest(link=name):
                self.fresh_dir()
                if name != "Rune.ini":
                    self.put_as(GAME, "Rune.ini", CONFIG)
                link = self.outside / "link"
                link.symlink_to(self.outside / "secret")
                outside = snapshot(self.outside)
                linkat(link, self.dir / name)
                self.assertEqual(self.run_as(ROOT),
                                 report(ACCESS_ERROR, stop))
                self.assertEqual(snapshot(self.outside), outside)
                expected = {"Rune.ini": "config", **met, name: "link"}
                self.assertEqual(self.kinds(), expected)
                self.assertNoSecretIn(self.dir)


def linkat(link, name):
    """A second name for the symbolic link `link` itself."""
    os.link(link, name, follow_symlinks=False)


class TurnCase(SystemDirectoryCase):
    """Runs as root while other accounts hold the turn, or try to."""

    def hold(self, path, account):
        """Has `account` hold a flock lock on `path`, made when missing,
        until the test ends or the function returned is called."""
        holder = subprocess.Popen(
            ["flock", "--close", path, "sleep", "600"], user=account,
            group=account, extra_groups=[], start_new_session=True)

        def release():
            if holder.poll() is None:
                os.killpg(holder.pid, signal.SIGKILL)
                holder.wait()
        self.addCleanup(release)
        wait_until_held(path)
        return release


@posix_root_only
class TheTurn(TurnCase):

    def test_an_account_that_may_only_read_the_directory_holds_no_run_back(
            self):
        self.put_as(GAME, "Rune.ini", CONFIG)
        self.hold(self.dir, OTHER)
        self.assertEqual(self.run_as(ROOT), SUCCESS)
        self.assertEqual(self.kinds(), {"Rune.ini": "patched",
                                        "mwk_rune.bak": "config",
                                        "mwk_rune.ini": "config"})

    def test_a_reader_of_rune_ini_may_stop_a_run_but_change_nothing(self):
        # Another account that may only read Rune.ini holds a reader's lock
        # on it: the run stops before it replaces Rune.ini, and the next
        # run, once the lock is let go, finishes the patch.
        self.put_as(GAME, "Rune.ini", CONFIG)
        holder = subprocess.Popen(
            ["flock", "--shared", "--close", self.dir / "Rune.ini", "sleep",
             "600"], user=OTHER, group=OTHER, extra_groups=[],
            start_new_session=True)
        def release():
            if holder.poll() is None:
                os.killpg(holder.pid, signal.SIGKILL)
                holder.wait()
        self.addCleanup(release)
        wait_until_held(self.dir / "Rune.ini")
        self.assertEqual(self.run_as(ROOT), report(
            ACCESS_ERROR,
            location(DRIVER, 'RequireSameBytes("Rune.ini", "mwn_rune.ini")')))
        self.assertEqual((self.dir / "Rune.ini").read_bytes(), CONFIG)
        release()
        self.assertEqual(self.run_as(ROOT), SUCCESS)
        self.assertEqual(self.kinds(), {"Rune.ini": "patched",
                                        "mwk_rune.bak": "config",
                                        "mwk_rune.ini": "config"})

    def test_the_turn_is_open_only_to_accounts_that_may_write_the_directory(
            self):
        # The directory's mode; the turn file's protection then. Root
        # gives it the directory's owner and group.
        cases = [(0o755, (0o600, GAME, STAFF)), (0o775, (0o660, GAME, STAFF)),
                 (0o777, (0o666, GAME, STAFF))]
        for directory_mode, protection in cases:
            with self.subTest(directory=oct(directory_mode)):
                self.fresh_dir()
                os.chown(self.dir, GAME, STAFF)
                self.dir.chmod(directory_mode)
                with_acls = acls_work(self.dir)
                if with_acls:
                    # Nor does a default ACL of the directory widen it.
                    setfacl(self.dir, "-d", "-m",
                            "u:%d:rwx,m::rwx" % OTHER)
                self.put_as(GAME, "Rune.ini", CONFIG)
                # The run stands still after its first sync, in its turn,
                # until the test has looked.
                run = HeldRun("fsync", self.dir, when="1")
                self.addCleanup(run.go_on)
                next(run.stops())
                turn = self.dir / TURN_FILE
                self.assertEqual(self.protection(TURN_FILE), protection)
                if with_acls:
                    self.assertEqual(len(acl(turn)), 3, acl(turn))
                may_write = directory_mode & 0o002
                self.assertEqual(as_account(OTHER, open_to_read, turn),
                                 bool(may_write))
                # Who may open it may hold the turn; the others could only
                # lock the directory, which no run waits for.
                run.go_on()
                out, err = run.communicate(timeout=TIMEOUT)
                self.assertEqual((out, err), (SUCCESS, b""))
                self.assertFalse(turn.exists())


@posix_root_only
class LongWaits(TurnCase):
    """A run that waits for its turn says so once it has waited long: the
    wait takes that long, so it is a test of its own beside the others."""

    def test_a_run_that_waits_long_says_so_on_standard_error(self):
        # The game's account may hold the turn: it may change the files.
        self.put_as(GAME, "Rune.ini", CONFIG)
        release = self.hold(self.dir / TURN_FILE, GAME)
        run = subprocess.Popen(
            program_command(), cwd=self.dir, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=clean_environment())
        self.addCleanup(run.wait)
        self.addCleanup(run.kill)
        started = time.monotonic()
        self.assertEqual(select.select([run.stderr], [], [],
                                       PATIENCE - 2)[0], [])
        self.assertEqual(select.select([run.stderr], [], [], 10)[0],
                         [run.stderr])
        waited = time.monotonic() - started
        self.assertIsNone(run.poll())
        release()
        out, err = run.communicate(timeout=TIMEOUT)
        self.assertEqual((out, err), (SUCCESS, WAITING))
        self.assertGreater(waited, PATIENCE - 2)
        self.assertEqual(self.kinds(), {"Rune.ini": "patched",
                                        "mwk_rune.bak": "config",
                                        "mwk_rune.ini": "config"})


def wait_until_held(path):
    """Waits until another process holds a flock lock on `path`."""
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        try:
            descriptor = os.open(path, os.O_RDONLY)
        except FileNotFoundError:
            time.sleep(0.01)
            continue
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return
        finally:
            os.close(descriptor)
        time.sleep(0.01)
    raise AssertionError("%s was never locked" % path)


@posix_root_only
class Acls(SystemDirectoryCase):

    def setUp(self):
        super().setUp()
        if not acls_work(self.dir):
            self.skipTest("needs setfacl and getfacl (Debian's acl) and a "
                          "file system with ACLs")

    def test_the_empty_probe_file_carries_no_entry_the_directory_passes_on(
            self):
        # The directory's owner, who runs, and the probe file's owner and
        # group then: root in another account's directory gives it to
        # that account and the directory's group.
        cases = [(ROOT, ROOT, (ROOT, ROOT)), (GAME, GAME, (GAME, GAME)),
                 (GAME, ROOT, (GAME, STAFF))]
        for directory_owner, user, owners in cases:
            with self.subTest(directory=directory_owner, user=user):
                self.fresh_dir()
                os.chown(self.dir, directory_owner, STAFF)
                setfacl(self.dir, "-d", "-m", "u:%d:rwx,m::rwx" % OTHER)
                self.assertEqual(self.run_as(user),
                                 report("File not found", OPEN_INPUT))
                probe = self.dir / "mwk_rune.bak"
                self.assertEqual(self.protection(probe.name),
                                 (0o644, *owners))
                self.assertEqual(acl(probe), ["group::r--", "other::r--",
                                              "user::rw-"])

    def test_copies_carry_the_access_acl_of_rune_ini_and_nothing_more(self):
        # Rune.ini belongs to root and STAFF at 0640: its ACL, the default
        # ACL that the game's account gives the directory, and the ACL that
        # each copy then has.
        exact = "u::rw,g::-,u:%d:r,m::r,o::-" % OTHER
        cases = [
            ("an access ACL", exact, None),
            ("a default ACL of the directory", None,
             "u:%d:rwx,u:%d:rwx,g::rwx,m::rwx" % (GAME, OTHER)),
            ("both", exact, "u:%d:rwx,g:%d:rwx,m::rwx" % (GAME, STAFF)),
        ]
        # The game's account, another, and one in Rune.ini's group.
        accounts = [(GAME, GAME), (OTHER, OTHER), (OTHER - 1, STAFF)]
        for name, access, default in cases:
            # A patch kept from an earlier run is opened as it is; without
            # one, the failed run makes it anew beside Rune.ini.
            for old_patch in (True, False):
                with self.subTest(name, old_patch=old_patch):
                    self.fresh_dir()
                    config = self.put_as(ROOT, "Rune.ini", CONFIG, 0o640)
                    os.chown(config, ROOT, STAFF)
                    if access:
                        setfacl(config, "--set", access)
                    if default:
                        self.assertTrue(as_account(GAME, setfacl, self.dir,
                                                   "-d", "-m", default))
                    wanted = acl(config)
                    could_read = {account: bool(names) for account, names in
                                  readers([config], accounts).items()}
                    # Kept from an earlier run, with access of their own.
                    kept = ("mwn_rune.ini",) if old_patch else ()
                    for planted in kept + ("mwk_rune.ini",):
                        self.put_as(GAME, planted, b"old")
                        self.assertTrue(as_account(GAME, setfacl,
                                                   self.dir / planted, "-m",
                                                   "u:%d:rw" % OTHER))
                    (self.dir / "mwk_rune.ini").rename(self.dir / "kept")
                    (self.dir / "mwk_rune.ini").mkdir()
                    self.assertEqual(self.run_as(ROOT),
                                     report(ACCESS_ERROR, CHECK_KEPT))
                    for made in ("mwn_rune.ini", "mwk_rune.bak"):
                        self.assertEqual(acl(self.dir / made), wanted, made)
                    (self.dir / "mwk_rune.ini").rmdir()
                    (self.dir / "kept").rename(self.dir / "mwk_rune.ini")
                    self.assertEqual(self.run_as(ROOT), SUCCESS)
                    copies = [self.dir / made for made in
                              ("Rune.ini", "mwk_rune.bak", "mwk_rune.ini")]
                    for copy in copies:
                        self.assertEqual(acl(copy), wanted, copy.name)
                    may_read = readers(copies, accounts)
                    for account in accounts:
                        self.assertLessEqual(
                            may_read[account],
                            {"Rune.ini", "mwk_rune.bak", "mwk_rune.ini"}
                            if could_read[account] else set(), account)


@posix_root_only
class SparseFiles(SystemDirectoryCase):

    def test_copies_keep_the_holes_of_rune_ini(self):
        # A Ctrl-Z ends the data that the scan reads, so only the copies
        # meet the holes: one in the middle, one at the end.
        length = 128 << 20
        for owner in (GAME, ROOT):
            with self.subTest(owner=owner):
                self.fresh_dir()
                config = self.put_as(owner, "Rune.ini", CONFIG + b"\x1a")
                with open(config, "r+b") as file:
                    file.seek(length // 2)
                    file.write(b"[Tail]\r\n")
                    file.truncate(length)
                digest = file_digest(config)
                on_disk = config.stat().st_blocks
                self.assertEqual(self.run_as(ROOT), SUCCESS)
                self.assertEqual((self.dir / "Rune.ini").read_bytes(),
                                 PATCHED)
                for name in ("mwk_rune.bak", "mwk_rune.ini"):
                    copy = (self.dir / name).stat()
                    self.assertEqual(file_digest(self.dir / name), digest,
                                     name)
                    self.assertLessEqual(copy.st_blocks, on_disk + 16, name)
                    self.assertEqual((copy.st_uid, copy.st_gid),
                                     (owner, owner))


def file_digest(path):
    with open(path, "rb") as file:
        return hashlib.file_digest(file, "sha256").hexdigest()


@posix_root_only
class Interpreters(SystemDirectoryCase):
    """A run starts a named interpreter only in a directory that nobody but
    root and the running account may change, as root only one that nobody
    else may change; the game's Rune.ini is there."""

    def fresh_dir(self, owner=ROOT, mode=0o755):
        super().fresh_dir()
        os.chown(self.dir, owner, owner)
        self.dir.chmod(mode)

    def test_no_interpreter_starts_where_another_account_may_change_files(
            self):
        # The directory's owner and mode, and who runs there: whoever owns
        # the interpreter, it would follow the links another account may
        # put there and read back what the run wrote by its name alone.
        cases = [(GAME, 0o755, ROOT), (GAME, 0o777, OTHER),
                 (ROOT, 0o777, ROOT), (ROOT, 0o775, ROOT)]
        for owner, mode, user in cases:
            with self.subTest(owner=owner, mode=oct(mode), user=user):
                self.fresh_dir(owner, mode)
                self.put_as(GAME, "Rune.ini", CONFIG, 0o666)
                ran = self.outside / "ran"
                self.put_script(self.outside / "cmd", ROOT, 0o755, ran)
                result = subprocess.run(
                    program_command(), cwd=self.dir,
                    stdin=subprocess.DEVNULL, capture_output=True,
                    env=clean_environment(COMSPEC=str(self.outside / "cmd")),
                    timeout=TIMEOUT, user=user, group=user, extra_groups=[])
                self.assertEqual((result.stdout, result.stderr),
                                 (report(ILLEGAL_CALL, FIRST_COMMAND), b""))
                self.assertFalse(ran.exists())

    def test_root_starts_no_interpreter_another_account_may_change(self):
        # COMSPEC, and the script it names, with "{here}" for the System
        # directory and "{outside}" for root's place outside; the script's
        # owner and mode; the owner and mode of its directory when that is
        # made for it; and whether a run as root starts it. COMSPEC names a
        # link to the script where it ends in "link", the game's where in
        # "theirs-link".
        cases = [
            ("cmd", "{here}/cmd", GAME, 0o755, None, False),
            ("./cmd", "{here}/cmd", GAME, 0o755, None, False),
            ("sub/cmd", "{here}/sub/cmd", ROOT, 0o755, (ROOT, 0o755), False),
            ("{here}/cmd", "{here}/cmd", GAME, 0o755, None, False),
            ("{here}/cmd", "{here}/cmd", ROOT, 0o755, None, True),
            ("{outside}/cmd", "{outside}/cmd", ROOT, 0o755, None, True),
            ("{outside}/cmd", "{outside}/cmd", GAME, 0o755, None, False),
            ("{outside}/cmd", "{outside}/cmd", ROOT, 0o757, None, False),
            ("{outside}/cmd", "{outside}/cmd", ROOT, 0o775, None, False),
            ("{outside}/sub/cmd", "{outside}/sub/cmd", ROOT, 0o755,
             (GAME, 0o755), False),
            ("{outside}/sub/cmd", "{outside}/sub/cmd", ROOT, 0o755,
             (ROOT, 0o777), False),
            # Others may add entries to a sticky directory but not replace
            # root's.
            ("{outside}/sub/cmd", "{outside}/sub/cmd", ROOT, 0o755,
             (ROOT, 0o1777), True),
            ("{outside}/link", "{here}/cmd", GAME, 0o755, None, False),
            ("{outside}/link", "{outside}/cmd", ROOT, 0o755, None, True),
            # Relative: root's program that the name would find from the
            # root directory does not count.
            ("bin/sh", "{here}/bin/sh", ROOT, 0o755, (ROOT, 0o755), False),
            # Another account's link in a sticky directory of root's, to
            # root's program there.
            ("{outside}/sub/theirs-link", "{outside}/sub/cmd", ROOT, 0o755,
             (ROOT, 0o1777), False),
        ]
        for comspec, script, owner, mode, directory, starts in cases:
            with self.subTest(comspec=comspec, script=script,
                              owner=owner, mode=oct(mode),
                              directory=directory):
                self.fresh_dir()
                self.put_as(GAME, "Rune.ini", CONFIG)
                places = {"here": self.dir, "outside": self.outside}
                ran = self.outside / "ran"
                script = pathlib.Path(script.format(**places))
                if directory is not None:
                    script.parent.mkdir()
                    os.chown(script.parent, *directory[:1] * 2)
                    script.parent.chmod(directory[1])
                self.put_script(script, owner, mode, ran)
                name = comspec.format(**places)
                if name.endswith("theirs-link"):
                    self.assertTrue(as_account(GAME, os.symlink, script,
                                               name))
                elif name.endswith("link"):
                    pathlib.Path(name).symlink_to(script)
                result = subprocess.run(
                    program_command(), cwd=self.dir,
                    stdin=subprocess.DEVNULL, capture_output=True,
                    env=clean_environment(COMSPEC=name), timeout=TIMEOUT)
                self.assertEqual(result.stderr, b"")
                self.assertEqual(ran.exists(), starts)
                # The script copies nothing, so the check of the backup
                # fails when it ran.
                self.assertEqual(result.stdout, report(
                    ACCESS_ERROR, CHECK_BACKUP) if starts else report(
                    ILLEGAL_CALL, FIRST_COMMAND))

    def test_root_starts_no_script_whose_interpreter_another_may_change(
            self):
        # The interpreter line of root's script, and whether a run as root
        # starts it: each program the line names, and its line in turn, is
        # judged as COMSPEC's own. "{here}" is the System directory.
        cases = [
            ("#!/bin/sh", True),
            ("#!{outside}/inner", True),
            ("#!{here}/game", False),
            ("#!{outside}/through-game", False),
            # Looked up in the directory the run is in.
            ("#!game", False),
        ]
        for line, starts in cases:
            with self.subTest(line=line):
                self.fresh_dir()
                self.put_as(GAME, "Rune.ini", CONFIG)
                places = {"here": self.dir, "outside": self.outside}
                ran = self.outside / "ran"
                self.put_script(self.dir / "game", GAME, 0o755, ran)
                self.put_script(self.outside / "inner", ROOT, 0o755, ran)
                self.put_text(self.outside / "through-game",
                              b"#!%s/game\n" % bytes(self.dir))
                wrapper = self.put_text(
                    self.outside / "wrap",
                    line.format(**places).encode() + b"\n: > %s\n"
                    % bytes(ran))
                result = subprocess.run(
                    program_command(), cwd=self.dir,
                    stdin=subprocess.DEVNULL, capture_output=True,
                    env=clean_environment(COMSPEC=str(wrapper)),
                    timeout=TIMEOUT)
                self.assertEqual(result.stderr, b"")
                self.assertEqual(ran.exists(), starts)
                self.assertEqual(result.stdout, report(
                    ACCESS_ERROR, CHECK_BACKUP) if starts else report(
                    ILLEGAL_CALL, FIRST_COMMAND))

    @staticmethod
    def put_text(path, data):
        """Root's program at `path`, of the bytes `data`."""
        path.write_bytes(data)
        path.chmod(0o755)
        return path

    def test_other_accounts_start_interpreters_as_before(self):
        self.fresh_dir(GAME)
        self.put_as(GAME, "Rune.ini", CONFIG)
        ran = self.dir / "ran"
        self.put_script(self.dir / "cmd", GAME, 0o755, ran)
        result = subprocess.run(
            program_command(), cwd=self.dir, stdin=subprocess.DEVNULL,
            capture_output=True, env=clean_environment(COMSPEC="./cmd"),
            timeout=TIMEOUT, user=GAME, group=GAME, extra_groups=[])
        self.assertEqual((result.stdout, result.stderr),
                         (report(ACCESS_ERROR, CHECK_BACKUP), b""))
        self.assertTrue(ran.exists())

    @staticmethod
    def put_script(path, owner, mode, ran):
        """A shell script at `path` that notes in `ran` that it ran."""
        path.write_bytes(b"#!/bin/sh\n: > %s\n" % bytes(ran))
        os.chown(path, owner, owner)
        path.chmod(mode)
