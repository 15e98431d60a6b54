"""Runs as root in a System directory that the game's account owns, while
that account and another one attack the directory as a whole: they open
every name in it in a tight loop and keep what they opened, plant the
turn file as anything but a file, plant devices at the program's names and
links in the middle of its paths. A Rune.ini that only root may read must
never show one byte to either, and no run may go on without its turn or
write where it should not."""

import ctypes
import errno
import itertools
import pathlib
import os
import random
import resource
import shutil
import socket
import stat
import struct
import subprocess
import tempfile
import time
import unittest

from harness import (ACCESS_ERROR, ADDRESS, ALREADY_PRESENT, CHECK_KEPT, CONFIG,
                     HEADER, NOT_FOUND, OPEN_INPUT, STRACE, SUCCESS, HeldRun,
                     clean_environment, location, program_command, report,
                     text, traced_command, traced_environment)
from system_directory import (FIRST_RUN_STOPS, GAME, OTHER, ROOT, SPELLINGS,
                              STAFF, TIMEOUT,
                              TURN_FILE, SystemDirectoryCase, as_account,
                              start_as_account,
                              SECRET as OUTSIDE_SECRET,
                              kind, posix_root_only, snapshot)

SECRET = b"s3cr3t"
# Only root may read it.
PRIVATE = text(b"[URL]", b"AdminPassword=" + SECRET, b"", HEADER,
               b"ServerPackages=RMenu", b"")
PRIVATE_PATCHED = text(b"[URL]", b"AdminPassword=" + SECRET, b"", HEADER,
                       b"ServerPackages=RMenu",
                       b"ServerPackages=MoonwardAegis", b"")
# What the game's account keeps open while runs go on: names it made
# before the program could, in every spelling the program would take.
PLANTED = ("mwn_rune.ini", "MWN_RUNE.INI", "mwk_rune.ini", "mwk_rune.bak")
# The calls around which a file's access could be wrong for a moment,
# each held up by strace so that a moment becomes long enough to see.
SLOWED_CALLS = ("openat,fchown,fchmod,fsetxattr,fremovexattr,write,"
                "copy_file_range,fsync,renameat,renameat2,linkat,unlinkat")
# Where a run as root stops that may start no interpreter there.
FIRST_COMMAND = location("src/patcher/patch_driver.cpp",
                         '"copy rune.ini mwk_rune.bak > nul"')
ILLEGAL_CALL = "Illegal function call"
# Where a run that cannot take its turn stops.
TAKE_TURN = location("src/runtime/program.cpp", "TakeTurn(os);")


def spy(directory, stop, hits, plant):
    """Opens every name in `directory` until `stop` exists, and keeps a
    handle of each file it got to read again and again; while the file
    `plant` exists, also keeps the names of PLANTED made and open. Writes
    to `hits` each name whose bytes showed the secret, once each."""
    resource.setrlimit(resource.RLIMIT_NOFILE,
                       (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    planted = {}
    held = {}
    files = set()
    hit = set()

    # A file as it was when opened: a number freed by a removal may come
    # back for a new file, and a file whose access changed may be opened
    # anew.
    def identity(status):
        return status.st_dev, status.st_ino, status.st_ctime_ns

    def keep(descriptor, name, into):
        status = os.fstat(descriptor)
        if identity(status) in files:
            os.close(descriptor)
            return
        files.add(identity(status))
        into[descriptor] = name

    def read_all():
        for descriptor, name in list(planted.items()) + list(held.items()):
            if SECRET in os.pread(descriptor, 1 << 16, 0) and name not in hit:
                hit.add(name)
                os.write(hits, name.encode() + b"\n")
            # A file with no name left receives nothing more, and its
            # number may come back for a new one.
            if os.fstat(descriptor).st_nlink == 0 and descriptor in held:
                del held[descriptor]
                os.close(descriptor)

    # Opening is what must be quick: a handle got in an instant reads
    # whatever the file receives later, so the handles are read only now
    # and then, and at the end.
    for turn in itertools.count():
        if os.path.exists(stop):
            break
        for name in PLANTED if plant and os.path.exists(plant) else ():
            try:
                keep(os.open(os.path.join(directory, name),
                             os.O_RDONLY | os.O_CREAT | os.O_EXCL, 0o666),
                     name, planted)
            except OSError:
                pass
        try:
            names = os.listdir(directory)
        except OSError:
            names = []
        for name in names:
            try:
                keep(os.open(os.path.join(directory, name),
                             os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW),
                     name, held)
            except OSError:
                pass
        if turn % 50 == 0:
            read_all()
    read_all()


@posix_root_only
class Spies(SystemDirectoryCase):
    """Each of many root runs patches a private Rune.ini, the backup and
    copy made anew each time, while the game's account and another spy."""

    def setUp(self):
        super().setUp()
        self.fresh_dir()
        os.chown(self.outside, ROOT, ROOT)
        self.stop = self.outside / "stop"
        self.plant = self.outside / "plant"

    def start_spies(self):
        """The two spies, and the pipe their hits come through."""
        hits_read, hits_write = os.pipe()
        os.set_blocking(hits_read, False)
        self.addCleanup(os.close, hits_read)
        spies = []
        for account, plant in ((GAME, str(self.plant)), (OTHER, None)):
            pid = os.fork()
            if pid == 0:
                code = 1
                try:
                    os.close(hits_read)
                    os.setgroups([])
                    os.setgid(account)
                    os.setuid(account)
                    spy(str(self.dir), str(self.stop), hits_write, plant)
                    code = 0
                finally:
                    os._exit(code)
            spies.append(pid)
        os.close(hits_write)

        def stop():
            self.stop.touch()
            while spies:
                os.waitpid(spies.pop(), 0)
        self.addCleanup(stop)
        return hits_read, stop

    def reset(self, planted):
        """A first run's directory: a private Rune.ini, and, when
        `planted`, the files that the game's account planted, made anew
        where a run replaced them."""
        if planted:
            self.plant.touch()
        elif self.plant.exists():
            self.plant.unlink()
        for path in self.dir.iterdir():
            if not planted or path.lstat().st_uid != GAME:
                path.unlink()
        # Private from its first byte on, as the game keeps it.
        descriptor = os.open(self.dir / "Rune.ini",
                             os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(descriptor, PRIVATE)
        os.close(descriptor)
        deadline = time.monotonic() + TIMEOUT
        while planted and not all((self.dir / name).exists()
                                  for name in PLANTED):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.001)

    def run_root(self, slowed):
        command = program_command()
        env = clean_environment()
        if slowed:
            command = traced_command(
                "-o", "/dev/null", "-e", "trace=" + SLOWED_CALLS, "-e",
                "inject=%s:delay_exit=2000" % SLOWED_CALLS)
            env = traced_environment()
        result = subprocess.run(command, cwd=self.dir,
                                stdin=subprocess.DEVNULL,
                                capture_output=True, env=env, timeout=TIMEOUT)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        return result.stdout

    def test_nobody_reads_a_byte_of_a_private_rune_ini(self):
        hits, stop = self.start_spies()
        # Whether each run is slowed, and whether the game's account plants
        # the program's names before it.
        runs = [(False, planted) for planted in (False, True)] * 30
        if STRACE:
            runs += [(True, planted) for planted in (False, True)] * 4
        reports = set()
        for slowed, planted in runs:
            self.reset(planted)
            reports.add(self.run_root(slowed))
            # The planted files stay open: they are read again meanwhile.
            time.sleep(0.005)
        stop()
        try:
            seen = os.read(hits, 1 << 16)
        except BlockingIOError:
            seen = b""
        self.assertEqual(seen, b"")
        # The runs worked: the game's account only got in their way.
        self.assertTrue(reports & {SUCCESS, report(ACCESS_ERROR, CHECK_KEPT)},
                        reports)
        self.assertEqual((self.dir / "Rune.ini").read_bytes(),
                         PRIVATE_PATCHED)


def make_fifo(path):
    os.mkfifo(path)


def make_socket(path):
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(path))
    server.close()


def make_directory(path):
    path.mkdir()


def make_full_directory(path):
    path.mkdir()
    (path / "entry").write_bytes(b"kept")


def make_dangling_link(path):
    path.symlink_to(path.parent / "absent")


def make_link_to_roots_file(path):
    path.symlink_to("/etc/passwd")


def make_link_to_the_directory(path):
    path.symlink_to(".")


def make_unreadable_file(path):
    path.write_bytes(b"")
    path.chmod(0)


def start_together(case, plans):
    """Starts one run in the directory of `case` per (account, strace
    options or None) of `plans`, all at once; each one's standard output,
    once all have ended, each checked to have ended cleanly."""
    runs = []
    for account, options in plans:
        traced = options is not None
        runs.append(subprocess.Popen(
            traced_command(*options) if traced else program_command(),
            cwd=case.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=traced_environment() if traced else clean_environment(),
            user=account, group=account, extra_groups=[]))
    outputs = []
    for run in runs:
        out, err = run.communicate(timeout=TIMEOUT)
        case.assertEqual((run.returncode, err), (0, b""))
        outputs.append(out)
    return outputs


@posix_root_only
class PlantedTurnFiles(SystemDirectoryCase):
    """Whatever the game's account puts where the turn is kept, runs of
    root and of that account started at once still take turns."""

    KINDS = {"a FIFO": make_fifo, "a socket": make_socket,
             "an empty directory": make_directory,
             "a link to nothing": make_dangling_link,
             "a link to root's file": make_link_to_roots_file,
             "a link to the directory": make_link_to_the_directory}

    def start_runs(self, accounts):
        return start_together(self, [(account, None) for account in accounts])

    def test_runs_at_once_take_turns_whatever_holds_the_name(self):
        config = text(HEADER, b"A=1", b"")
        patched = text(HEADER, b"A=1", b"ServerPackages=MoonwardAegis", b"")
        for name, make in self.KINDS.items():
            for attempt in range(5):
                with self.subTest(turn_file=name, attempt=attempt):
                    self.fresh_dir()
                    self.put_as(GAME, "Rune.ini", config, 0o600)
                    self.assertTrue(as_account(GAME, make,
                                               self.dir / TURN_FILE))
                    outputs = self.start_runs([ROOT, GAME] * 4)
                    self.assertEqual(sorted(outputs),
                                     [ALREADY_PRESENT] * 7 + [SUCCESS])
                    self.assertEqual(self.files(), {
                        "Rune.ini": patched, "mwk_rune.bak": config,
                        "mwk_rune.ini": config})
                    self.assertFalse(os.path.lexists(self.dir / TURN_FILE))

    def test_a_turn_file_that_cannot_be_used_stops_the_run(self):
        # A directory that holds entries cannot be removed; a file that the
        # account cannot open cannot be locked by it. Nothing is changed.
        cases = [("a directory with entries", make_full_directory,
                  [ROOT, GAME]),
                 ("a file nobody may open", make_unreadable_file, [GAME])]
        for name, make, accounts in cases:
            for account in accounts:
                with self.subTest(turn_file=name, account=account):
                    self.fresh_dir()
                    self.put_as(GAME, "Rune.ini", text(HEADER, b""), 0o600)
                    self.assertTrue(as_account(GAME, make,
                                               self.dir / TURN_FILE))
                    before = snapshot(self.dir)
                    self.assertEqual(self.run_as(account),
                                     report(ACCESS_ERROR, TAKE_TURN))
                    self.assertEqual(snapshot(self.dir), before)


def slowed(*injections):
    """strace's options that hold up each call of `injections`, pairs of a
    call and strace's delay options, so that other runs overtake it."""
    options = ["-o", "/dev/null"]
    for call, delay in injections:
        options += ["-e", "inject=%s:%s" % (call, delay)]
    return options


# The kinds of call a run makes around its turn and its copies, any of
# which a loaded machine may hold up.
TURN_CALLS = ("openat", "newfstatat", "flock", "linkat", "renameat2",
              "unlinkat", "getdents64", "fsync", "fchown", "fchmod",
              "copy_file_range", "write")


def replace_every_new_name(directory, stop, target):
    """Watches `directory` and puts something else in the place of every
    new entry of the program's (a link to `target`, an empty file or a
    directory, in turn) until `stop` exists."""
    import ctypes
    import struct
    libc = ctypes.CDLL(None, use_errno=True)
    in_create, in_moved_to, in_nonblock = 0x100, 0x80, 0o4000
    watch = libc.inotify_init1(in_nonblock)
    libc.inotify_add_watch(watch, bytes(directory), in_create | in_moved_to)
    plants = itertools.cycle(("link", "file", "directory"))
    while not os.path.exists(stop):
        try:
            events = os.read(watch, 65536)
        except BlockingIOError:
            time.sleep(0.001)
            continue
        at = 0
        while at + 16 <= len(events):
            length = struct.unpack_from("iIII", events, at)[3]
            name = events[at + 16:at + 16 + length].rstrip(b"\0").decode()
            at += 16 + length
            if not name.startswith("mw_inst3") or name.startswith("mwp_"):
                continue
            path = os.path.join(directory, name)
            planted = os.path.join(directory, "mwp_" + name)
            try:
                plant = next(plants)
                if plant == "link":
                    os.symlink(target, planted)
                elif plant == "file":
                    open(planted, "wb").close()
                else:
                    os.mkdir(planted)
                os.rename(planted, path)
            except OSError:
                pass


@posix_root_only
@unittest.skipIf(STRACE is None, "slows runs with strace")
class TurnsUnderLoad(SystemDirectoryCase):
    """Runs of root and of the game's account started together, each held
    up at another call, never break each other: one patches, the others
    find the line, the one-time backup is the untouched file, and nothing
    is left; and whatever the game's account puts at the names of the
    turn as they appear, no run hangs."""

    config = text(HEADER, b"A=1", b"")
    patched = text(HEADER, b"A=1", b"ServerPackages=MoonwardAegis", b"")

    def start(self, plans):
        return start_together(self, plans)

    def assertTookTurns(self, outputs):
        self.assertEqual(sorted(outputs), sorted(
            [SUCCESS] + [ALREADY_PRESENT] * (len(outputs) - 1)))
        self.assertEqual(self.files(), {
            "Rune.ini": self.patched, "mwk_rune.bak": self.config,
            "mwk_rune.ini": self.config})

    def test_a_run_making_its_turn_file_never_touches_another_runs_copy(self):
        # Started together: one run is held up as it links its own turn
        # file in, and after; the other, which gets the turn meanwhile, as
        # it reads the directory for what a crash left and as it makes its
        # backup durable.
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                self.fresh_dir()
                self.put_as(GAME, "Rune.ini", self.config, 0o644)
                self.assertTookTurns(self.start([
                    (ROOT, slowed(("linkat", "delay_enter=300000:"
                                   "delay_exit=900000:when=1"))),
                    (ROOT, slowed(("getdents64", "delay_enter=400000:when=1"),
                                  ("fsync", "delay_enter=800000:when=1")))]))
                self.assertFalse(os.path.lexists(self.dir / TURN_FILE))

    def test_six_runs_held_up_at_random_calls_take_turns(self):
        choose = random.Random(30)
        for round_number in range(8):
            plans = []
            for account in (ROOT, GAME) * 3:
                call = choose.choice(TURN_CALLS)
                delay = "delay_enter=%d" % choose.randrange(2000, 60000)
                plans.append((account, slowed((call, delay))))
            with self.subTest(round=round_number, calls=plans):
                self.fresh_dir()
                self.put_as(GAME, "Rune.ini", self.config, 0o644)
                self.assertTookTurns(self.start(plans))

    def test_what_is_put_at_each_new_name_never_hangs_a_run(self):
        # Each run ends: with its report, or with an error at the step
        # that met what was put there, and never patches twice.
        done = [SUCCESS, ALREADY_PRESENT, NOT_FOUND]
        for attempt in range(4):
            with self.subTest(attempt=attempt):
                self.fresh_dir()
                self.put_as(GAME, "Rune.ini", self.config, 0o644)
                stop = self.outside / "stop"
                watcher = start_as_account(GAME, replace_every_new_name,
                                           self.dir, stop,
                                           self.outside / "secret")
                try:
                    plans = [(ROOT, slowed(("linkat", "delay_enter=20000"))),
                             (ROOT, slowed(("renameat2",
                                            "delay_enter=20000"))),
                             (ROOT, None), (GAME, None)]
                    outputs = self.start(plans)
                finally:
                    stop.touch()
                    os.waitpid(watcher, 0)
                for out in outputs:
                    self.assertTrue(out in done or ADDRESS.search(out), out)
                self.assertLessEqual(outputs.count(SUCCESS), 1)
                self.assertEqual(self.put_outside_kept(),
                                 (OUTSIDE_SECRET, ROOT, 0o600))
                # What the game's account put in the place of a copy may
                # take Rune.ini's name, as the account may write Rune.ini
                # itself; the check after that copy stops its run.
                self.assertIn(self.files().get("Rune.ini"),
                              (self.config, self.patched, b""))

    def put_outside_kept(self):
        """What the file outside holds now, and whether it is still root's."""
        path = self.outside / "secret"
        status = path.lstat()
        return path.read_bytes(), status.st_uid, stat.S_IMODE(status.st_mode)


@posix_root_only
class Devices(SystemDirectoryCase):
    """A device at any of the program's names, in any spelling, is refused
    before anything is written, and no step waits on it: /dev/zero's
    device, read, never ends."""

    def test_a_device_at_each_name_is_refused_at_once(self):
        stops = FIRST_RUN_STOPS
        zero = os.stat("/dev/zero").st_rdev
        for name, spelling in SPELLINGS.items():
            for planted in (name, spelling):
                with self.subTest(device=planted):
                    self.fresh_dir()
                    if name != "Rune.ini":
                        self.put_as(GAME, "Rune.ini", CONFIG)
                    device = self.dir / planted
                    os.mknod(device, 0o666 | stat.S_IFCHR, zero)
                    os.chown(device, GAME, GAME)
                    stop, met = stops[name]
                    self.assertEqual(self.run_as(ROOT, timeout=10),
                                     report(ACCESS_ERROR, stop))
                    files = {path.name: kind(path)
                             for path in self.dir.iterdir() if path != device}
                    if name != "Rune.ini":
                        met = dict(met, **{"Rune.ini": "config"})
                    self.assertEqual(files, met)
                    self.assertTrue(stat.S_ISCHR(device.lstat().st_mode))


def make_link(target, name):
    os.symlink(target, name)


@posix_root_only
class LinksInAPath(SystemDirectoryCase):
    """Root's own link at one of the program's names is followed only
    through directories and links that nobody but root may change."""

    def lay_out(self, conf_owner, conf_is_link, name):
        """A place of root's elsewhere with a file `name` there, `conf` in
        the directory reaching it, and root's link `name` to conf/`name`."""
        elsewhere = self.outside / "elsewhere"
        elsewhere.mkdir()
        target = elsewhere / name
        target.write_bytes(CONFIG)
        conf = self.dir / "conf"
        if conf_is_link:
            self.assertTrue(as_account(conf_owner, make_link, elsewhere,
                                       conf) if conf_owner != ROOT else
                            make_link(elsewhere, conf) is None)
        else:
            conf.mkdir()
            os.chown(conf, conf_owner, conf_owner)
            target = conf / name
            target.write_bytes(CONFIG)
        if name != "Rune.ini":
            self.put_as(GAME, "Rune.ini", CONFIG)
        (self.dir / name).symlink_to("conf/" + name)
        return target

    def test_a_path_through_what_another_account_may_change_is_refused(self):
        stops = {"Rune.ini": OPEN_INPUT, "mwk_rune.ini": CHECK_KEPT}
        for conf_is_link in (True, False):
            for name, stop in stops.items():
                with self.subTest(conf="the game's link" if conf_is_link
                                  else "the game's directory", link=name):
                    self.fresh_dir()
                    target = self.lay_out(GAME, conf_is_link, name)
                    outside = snapshot(self.outside)
                    self.assertEqual(self.run_as(ROOT),
                                     report(ACCESS_ERROR, stop))
                    self.assertEqual(snapshot(self.outside), outside)
                    self.assertEqual(target.read_bytes(), CONFIG)

    def test_roots_own_path_is_followed_only_in_a_directory_of_roots(
            self):
        # The documented relative link to root's conf/Rune.ini, and one
        # through root's link to a place of root's: followed where only root
        # may change the directory; where the game's account may, refused
        # before anything is read, and no file of the run's is left but the
        # empty probe of a first run.
        for directory in (ROOT, GAME):
            for conf_is_link in (True, False):
                for name, after in (("Rune.ini", "patched"),
                                    ("mwk_rune.ini", "config")):
                    with self.subTest(directory=directory, link=name,
                                      conf="root's link" if conf_is_link
                                      else "root's directory"):
                        self.fresh_dir()
                        os.chown(self.dir, directory, directory)
                        target = self.lay_out(ROOT, conf_is_link, name)
                        outside = snapshot(self.outside)
                        if directory == ROOT:
                            self.assertEqual(self.run_as(ROOT), SUCCESS)
                            self.assertEqual(kind(target), after)
                            continue
                        stop, met = FIRST_RUN_STOPS[name]
                        self.assertEqual(self.run_as(ROOT),
                                         report(ACCESS_ERROR, stop))
                        self.assertEqual(snapshot(self.outside), outside)
                        self.assertEqual(target.read_bytes(), CONFIG)
                        left = {**met, name: "link",
                                "conf": "link" if conf_is_link else None}
                        if name != "Rune.ini":
                            left["Rune.ini"] = "config"
                        self.assertEqual(
                            {entry.name: None if entry.is_dir()
                             and not entry.is_symlink() else kind(entry)
                             for entry in self.dir.iterdir()}, left)


@posix_root_only
class LinksUpAndAround(SystemDirectoryCase):
    """Root's own link at Rune.ini that leads up out of the directory is
    followed only through what nobody but root may change there too, and
    links that lead round in a circle are given up on."""

    def test_a_link_up_through_a_directory_others_may_change_is_refused(
            self):
        # The owner and mode of the directory that holds the System
        # directory and, beside it, a directory of root's with a Rune.ini
        # that root's link at Rune.ini names as ../x/Rune.ini; the System
        # directory's owner. The link is followed only where root's own
        # directories hold both ends.
        cases = [("the other account's", OTHER, 0o755, GAME),
                 ("the game's", GAME, 0o755, GAME),
                 ("root's, open to all", ROOT, 0o777, GAME),
                 ("the other account's", OTHER, 0o755, ROOT),
                 ("root's", ROOT, 0o755, ROOT)]
        for name, owner, mode, system_owner in cases:
            followed = owner == ROOT and mode == 0o755
            with self.subTest(parent=name, system=system_owner):
                self.fresh_dir()
                parent = self.outside / "parent"
                parent.mkdir()
                system = parent / "System"
                system.mkdir()
                os.chown(system, system_owner, system_owner)
                beside = parent / "x"
                beside.mkdir()
                (beside / "Rune.ini").write_bytes(CONFIG)
                os.chown(parent, owner, owner)
                parent.chmod(mode)
                (system / "Rune.ini").symlink_to("../x/Rune.ini")
                self.dir = system
                if followed:
                    self.assertEqual(self.run_as(ROOT), SUCCESS)
                    self.assertEqual(kind(beside / "Rune.ini"), "patched")
                    continue
                before = snapshot(beside)
                self.assertEqual(self.run_as(ROOT),
                                 report(ACCESS_ERROR, OPEN_INPUT))
                self.assertEqual(snapshot(beside), before)
                self.assertEqual(self.kinds(), {"Rune.ini": "link",
                                                "mwk_rune.bak": "empty"})

    def test_links_in_a_circle_end_the_run_at_once(self):
        # Root's links, each name with its target, and where the run
        # stops, whatever error it reports: a run that follows them round
        # and round never ends.
        cases = {
            "Rune.ini to itself": ({"Rune.ini": "Rune.ini"}, OPEN_INPUT),
            "Rune.ini through ./": ({"Rune.ini": "./Rune.ini"}, OPEN_INPUT),
            "Rune.ini and another": ({"Rune.ini": "other.ini",
                                      "other.ini": "Rune.ini"}, OPEN_INPUT),
            "the kept copy to itself": ({"mwk_rune.ini": "mwk_rune.ini"},
                                        CHECK_KEPT),
        }
        for name, (links, stop) in cases.items():
            with self.subTest(name):
                self.fresh_dir()
                if "Rune.ini" not in links:
                    self.put_as(GAME, "Rune.ini", CONFIG)
                for link, target in links.items():
                    (self.dir / link).symlink_to(target)
                before = {path.name: kind(path)
                          for path in self.dir.iterdir()}
                output = self.run_as(ROOT, timeout=10)
                self.assertRegex(output, rb"\A\r\n[A-Za-z/ ]+ in module "
                                 rb"MW_INST3 at address %s\r\n\Z"
                                 % stop.encode())
                for link in links:
                    self.assertTrue((self.dir / link).is_symlink())
                self.assertLessEqual(before.items(), self.kinds().items())


def access_acl(path):
    """The bytes of the access ACL of `path`, or none."""
    try:
        return os.getxattr(path, "system.posix_acl_access",
                           follow_symlinks=False)
    except OSError:
        return b""


def status_and_acl(path):
    """The status and the access ACL of the file that `path` names, both
    of the one file it named when opened, whatever takes its name later;
    None when nothing has that name."""
    try:
        descriptor = os.open(path, os.O_PATH | os.O_NOFOLLOW)
    except FileNotFoundError:
        return None
    try:
        status = os.fstat(descriptor)
        # The handle's name in /proc reaches its file, not the name.
        try:
            acl = os.getxattr("/proc/self/fd/%d" % descriptor,
                              "system.posix_acl_access")
        except OSError as error:
            if error.errno not in (errno.ENODATA, errno.EOPNOTSUPP):
                raise
            acl = b""
        return status, acl
    finally:
        os.close(descriptor)


@posix_root_only
@unittest.skipIf(STRACE is None, "slows runs with strace")
class NewFiles(SystemDirectoryCase):
    """A run as root is held again and again while it puts bytes in its new
    files, and each is looked at then: it has its final owner, group, mode
    and ACL."""

    def test_a_new_file_has_its_final_access_while_it_is_filled(self):
        self.put_as(GAME, "Rune.ini", CONFIG, 0o640)
        os.chown(self.dir / "Rune.ini", GAME, STAFF)
        if shutil.which("setfacl") and subprocess.run(
                ["setfacl", "-m", "u:%d:r" % OTHER, self.dir / "Rune.ini"],
                capture_output=True).returncode == 0:
            expected_acl = access_acl(self.dir / "Rune.ini")
        else:
            expected_acl = b""
        # Held while it puts bytes in files, and looked at then.
        run = HeldRun("copy_file_range,write", self.dir)
        self.addCleanup(run.kill)
        seen = set()
        for _ in run.stops():
            for entry in os.scandir(self.dir):
                if not entry.name.startswith("mw_inst3-"):
                    continue
                looked = status_and_acl(entry.path)
                if looked is None:
                    continue
                status, acl = looked
                if status.st_size > 0:
                    seen.add((status.st_uid, status.st_gid,
                              stat.S_IMODE(status.st_mode), acl))
        self.assertEqual(run.communicate(timeout=TIMEOUT), (SUCCESS, b""))
        self.assertEqual(seen, {(GAME, STAFF, 0o640, expected_acl)})


# What the game's account puts in the place of the run's patched file.
SWAPPED_IN = text(HEADER, b"ServerPackages=MoonwardAegis",
                  b"AdminPassword=the game's", b"")
# Where a run stops that finds its patched file is not the one it wrote.
CHECK_PATCHED = location("src/patcher/patch_driver.cpp",
                         'RequireSameBytes("Rune.ini", "mwn_rune.ini")')
IN_MOVED_TO = 0x80
# struct inotify_event without its name: wd, mask, cookie, len.
INOTIFY_EVENT = struct.Struct("iIII")


def swap_as_it_appears(directory, name, data, ready):
    """Waits, in a process of the game's account, for `name` to be renamed
    into `directory` and puts a file of its own holding `data` in its
    place; writes to `ready` once it watches."""
    libc = ctypes.CDLL(None, use_errno=True)
    watch = libc.inotify_init1(os.O_CLOEXEC)
    if watch < 0 or libc.inotify_add_watch(
            watch, bytes(directory), IN_MOVED_TO) < 0:
        raise OSError(ctypes.get_errno(), "inotify")
    os.write(ready, b"r")
    while True:
        events = os.read(watch, 4096)
        while events:
            _, _, _, length = INOTIFY_EVENT.unpack_from(events)
            end = INOTIFY_EVENT.size + length
            made = events[INOTIFY_EVENT.size:end].rstrip(b"\0").decode()
            events = events[end:]
            if made == name:
                spare = directory / ".spare"
                spare.write_bytes(data)
                os.rename(spare, directory / name)
                return


@posix_root_only
@unittest.skipIf(STRACE is None, "holds a run up with strace")
class SwappedPatches(SystemDirectoryCase):
    """The game's account puts a file of its own in the place of the run's
    patched file as soon as it has its name; the run, held up where it
    opens that name again to copy it, copies nothing of it."""

    def start_swapper(self):
        ready, told = os.pipe()

        def swap():
            os.close(ready)
            swap_as_it_appears(self.dir, "mwn_rune.ini", SWAPPED_IN, told)
        pid = start_as_account(GAME, swap)
        os.close(told)
        self.assertEqual(os.read(ready, 1), b"r")
        os.close(ready)
        return pid

    def bind_mount(self, source):
        """Mounts root's `source` on a Rune.ini of the game's account."""
        self.put_as(GAME, "Rune.ini", b"")
        mounted = subprocess.run(
            ["mount", "--bind", source, self.dir / "Rune.ini"],
            capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("mount --bind refused: %s" %
                          mounted.stderr.decode(errors="replace").strip())
        self.addCleanup(subprocess.run,
                        ["umount", self.dir / "Rune.ini"], check=True)

    def test_a_patched_file_swapped_as_it_appears_is_never_copied(self):
        for configuration in ("root's file mounted", "the game's file"):
            with self.subTest(rune_ini=configuration):
                self.fresh_dir()
                if configuration == "the game's file":
                    target = self.put_as(GAME, "Rune.ini", CONFIG)
                else:
                    target = self.put_outside("Rune.ini", CONFIG, 0o640)
                    self.bind_mount(target)
                swapper = self.start_swapper()
                # The second look at the name is the copy's.
                result = subprocess.run(
                    traced_command("-o", os.devnull, "-P", "mwn_rune.ini",
                                   "-e", "trace=openat", "-e",
                                   "inject=openat:delay_enter=2s:when=2"),
                    cwd=self.dir, stdin=subprocess.DEVNULL,
                    capture_output=True, env=traced_environment(),
                    timeout=TIMEOUT)
                _, status = os.waitpid(swapper, 0)
                self.assertEqual(os.waitstatus_to_exitcode(status), 0)
                self.assertEqual((result.stdout, result.stderr),
                                 (report(ACCESS_ERROR, CHECK_PATCHED), b""))
                self.assertEqual(target.read_bytes(), CONFIG)
                self.assertEqual((self.dir / "mwn_rune.ini").read_bytes(),
                                 SWAPPED_IN)


# An interpreter for COMSPEC that runs "copy SOURCE TARGET > nul" with cp,
# and leaves the kept copy read-only, as a copy of a read-only file may be,
# and "del NAME" with rm.
READ_ONLY_COPIES = b"""#!/bin/sh
set -- $2
case $1 in
  del) exec rm -f "$2" ;;
esac
source=$2
[ "$source" = rune.ini ] && source=Rune.ini
cp "$source" "$3" || exit 1
[ "$3" = mwk_rune.ini ] && chmod 444 "$3"
exit 0
"""


@posix_root_only
@unittest.skipIf(STRACE is None, "holds runs with strace")
class ReadOnlyCopies(SystemDirectoryCase):
    """A run as root makes the copy that an interpreter left read-only
    writable again; the game's account swaps the copy for its link to a
    file of root's at any of the run's calls on that name. The swap may
    stop the run, but never gives root's file a write bit."""

    def run_swapping_at(self, moment, interpreter):
        """A first run, and the game's swap of mwk_rune.ini after the
        `moment`th of the run's calls on that name once the interpreter
        left it read-only; how many such calls there were."""
        self.fresh_dir()
        self.put_as(GAME, "Rune.ini", CONFIG)
        victim = self.put_outside("victim", CONFIG, 0o444)
        outside = snapshot(self.outside)
        kept = self.dir / "mwk_rune.ini"
        # The calls that name it from the directory or in full.
        run = HeldRun("%file", self.dir, when="1+",
                      options=("-P", kept.name, "-P", str(kept)),
                      env=traced_environment(COMSPEC=str(interpreter)))
        self.addCleanup(run.kill)
        calls = 0
        for pid in run.stops():
            if pid != run.pid:
                continue
            status = kept.lstat() if kept.exists() else None
            if status is None or not stat.S_ISREG(status.st_mode) or (
                    status.st_mode & 0o222):
                continue
            calls += 1
            if calls == moment:
                kept.rename(self.dir / "moved")
                kept.symlink_to(victim)
                os.lchown(kept, GAME, GAME)
        out, err = run.communicate(timeout=TIMEOUT)
        self.assertEqual(err, b"")
        # Root starts no interpreter in a directory that the game's account
        # may change, so it makes no copy there to be swapped: were it to,
        # each of its calls on the name would be attacked below.
        self.assertIn(out, (SUCCESS, report(ACCESS_ERROR, CHECK_KEPT))
                      if calls else (report(ILLEGAL_CALL, FIRST_COMMAND),))
        self.assertEqual(snapshot(self.outside), outside)
        return calls

    def test_a_read_only_copy_swapped_at_any_call_leaves_roots_file(self):
        interpreter = self.outside_script()
        calls = self.run_swapping_at(0, interpreter)
        for moment in range(1, calls + 1):
            with self.subTest(moment=moment):
                self.run_swapping_at(moment, interpreter)

    def outside_script(self):
        """The interpreter, root's, in a place of root's that outlives
        each run's directory."""
        place = pathlib.Path(tempfile.mkdtemp(prefix="mw_interpreter_"))
        self.addCleanup(shutil.rmtree, place)
        place.chmod(0o755)
        interpreter = place / "copies"
        interpreter.write_bytes(READ_ONLY_COPIES)
        interpreter.chmod(0o755)
        return interpreter

