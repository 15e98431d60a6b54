"""A System directory that another account owns, as the security suites
run the program in as root: the accounts, a place outside the directory
with a file that a run must leave alone, and what the entries hold."""

import os
import pathlib
import shutil
import stat
import subprocess
import tempfile
import unittest

from harness import (CHECK_KEPT, CONFIG, HEADER, OPEN_INPUT, OPEN_OUTPUT,
                     PATCHED, PROBE, ProgramTestCase,
                     clean_environment, is_windows_build, program_command,
                     text)

# The account that owns the directory; "nobody" on most systems.
GAME = 65534
ROOT = 0
# Another local account, which may read the directory but not write it.
OTHER = 65533
# A group that neither account is in.
STAFF = 100
# The file that holds the turn of a run in its directory.
TURN_FILE = "mw_inst3.lck"
# The four names as a planted entry may spell them.
SPELLINGS = {"Rune.ini": "RUNE.INI", "mwk_rune.bak": "MWK_rune.bak",
             "mwn_rune.ini": "MWN_RUNE.INI", "mwk_rune.ini": "Mwk_Rune.Ini"}
# Far more than a run needs; a run that hangs fails instead.
TIMEOUT = 20

EDITED = CONFIG.replace(b"Protocol=rune", b"Protocol=rune2")
EDITED_PATCHED = PATCHED.replace(b"Protocol=rune", b"Protocol=rune2")
# A file outside the directory; patchable, so that a link followed shows.
SECRET = text(HEADER, b"AdminPassword=outside", b"")


# Where a first run stops when what has one of the names is refused, and
# what the files that the run met hold then.
FIRST_RUN_STOPS = {
    "Rune.ini": (OPEN_INPUT, {"mwk_rune.bak": "empty"}),
    "mwk_rune.bak": (PROBE, {}),
    "mwn_rune.ini": (OPEN_OUTPUT, {"mwk_rune.bak": "config"}),
    "mwk_rune.ini": (CHECK_KEPT, {"mwk_rune.bak": "config",
                                  "mwn_rune.ini": "patched"}),
}


def posix_root_only(cls):
    """Skips the suite where it cannot run: it needs root, to own files as
    another account, and POSIX links and permission bits."""
    if is_windows_build():
        return unittest.skip("POSIX links, owners and permission bits")(cls)
    if os.geteuid() != 0:
        return unittest.skip("needs root, to plant files as another "
                             "account")(cls)
    return cls


def start_as_account(uid, action, *args, gid=None):
    """Starts action(*args) in a child process of the account `uid`, in the
    group `gid` (by default the account's own) and no other; the child's
    process id. It exits 0 where the action returned without raising."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.setgroups([])
            os.setgid(uid if gid is None else gid)
            os.setuid(uid)
            action(*args)
            code = 0
        finally:
            os._exit(code)
    return pid


def as_account(uid, action, *args, gid=None):
    """Calls action(*args) as start_as_account does and waits for it;
    whether it returned without raising."""
    pid = start_as_account(uid, action, *args, gid=gid)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0


def snapshot(directory):
    """Every entry below `directory` with what it is, holds and grants."""
    entries = {}
    for path in sorted(directory.rglob("*")):
        status = path.lstat()
        held = (os.readlink(path) if stat.S_ISLNK(status.st_mode)
                else path.read_bytes() if stat.S_ISREG(status.st_mode)
                else None)
        entries[path.relative_to(directory).as_posix()] = (
            stat.S_IFMT(status.st_mode), stat.S_IMODE(status.st_mode),
            status.st_uid, status.st_gid, held)
    return entries


def kind(path):
    """What an entry of the directory is or holds, short enough for a
    failure message."""
    if path.is_symlink():
        return "link"
    data = path.read_bytes()
    return {b"": "empty", CONFIG: "config", PATCHED: "patched",
            EDITED: "edited", EDITED_PATCHED: "edited patched",
            SECRET: "SECRET"}.get(data, "%d bytes" % len(data))


class SystemDirectoryCase(ProgramTestCase):
    """Each test gets a directory owned by the game's account and a place
    outside it, with a file there that the program must leave alone."""

    def fresh_dir(self, outside_owner=ROOT):
        """`outside_owner` owns the place outside and what it holds."""
        super().fresh_dir()
        os.chown(self.dir, GAME, GAME)
        self.dir.chmod(0o755)
        self.outside = pathlib.Path(tempfile.mkdtemp(prefix="mw_outside_"))
        self.addCleanup(shutil.rmtree, self.outside)
        self.outside.chmod(0o755)
        self.outside_owner = outside_owner
        os.chown(self.outside, outside_owner, outside_owner)
        self.put_outside("secret", SECRET, 0o600)

    def put_outside(self, name, data, mode):
        path = self.outside / name
        path.write_bytes(data)
        path.chmod(mode)
        os.chown(path, self.outside_owner, self.outside_owner)
        return path

    def put_as(self, owner, name, data, mode=0o644):
        path = self.put(name, data, mode)
        os.chown(path, owner, owner)
        return path

    def plant_link(self, owner, name, target):
        link = self.dir / name
        link.symlink_to(target)
        os.lchown(link, owner, owner)

    def kinds(self):
        return {path.name: kind(path) for path in self.dir.iterdir()}

    def protection(self, name):
        status = (self.dir / name).stat()
        return stat.S_IMODE(status.st_mode), status.st_uid, status.st_gid

    def assertNoSecretIn(self, directory):
        for path in directory.iterdir():
            if path.is_file() and not path.is_symlink():
                self.assertNotIn(b"AdminPassword", path.read_bytes(),
                                 path.name)

    def run_as(self, user, umask=0o022, timeout=TIMEOUT, groups=()):
        """Runs the program as `user`, in its own group and `groups`, and
        returns its standard output."""
        result = subprocess.run(
            program_command(), cwd=self.dir, stdin=subprocess.DEVNULL,
            capture_output=True, env=clean_environment(), timeout=timeout,
            user=user, group=user, extra_groups=list(groups), umask=umask)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        return result.stdout
