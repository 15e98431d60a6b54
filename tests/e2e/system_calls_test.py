"""The system calls of real runs on Linux, as strace sees them: each copy's
new file is on the disk before it takes its name, and that name before the
copy is done; a run reads its directory once; as root in a directory that
another account may change, no name there is followed."""

import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import (ACCESS_ERROR, ALREADY_PRESENT, CONFIG, DRIVER,
                     OPEN_INPUT, PATCHED, STRACE, SUCCESS, ProgramTestCase,
                     is_windows_build, location, report, traced_command,
                     traced_environment)

# A finished call as `strace -f -y` writes it: the process, the call, its
# arguments and its result.
CALL = re.compile(r"^\d+ +(\w+)\((.*)\) += (-?\d+)")
# A descriptor and the file it is open on, as -y shows them.
DESCRIPTOR = re.compile(r"(-?\d+|AT_FDCWD)<([^>]*)>")
NAME = re.compile(r'"((?:[^"\\]|\\.)*)"')
TEMPORARY = re.compile(r"mw_inst3-[0-9a-f]{8}\.tmp")
# What puts bytes in a file, and what makes them durable.
WRITES = {"write", "pwrite64", "writev", "pwritev", "pwritev2",
          "copy_file_range", "sendfile", "splice", "ftruncate", "fallocate"}
SYNCS = {"fsync", "fdatasync"}
RENAMES = {"rename", "renameat", "renameat2"}


class Call:
    """One finished system call of a trace."""

    def __init__(self, name, arguments, result):
        self.name = name
        self.text = "%s(%s) = %s" % (name, arguments, result)
        self.result = int(result)
        self.descriptors = DESCRIPTOR.findall(arguments)
        self.files = [path for _, path in self.descriptors]
        self.names = NAME.findall(arguments)

    def renamed(self, directory):
        """The full names from and to which a rename moved a file; names
        without a descriptor are relative to the run's `directory`."""
        places = self.files if self.name != "rename" else [directory] * 2
        return tuple(os.path.join(place, name)
                     for place, name in zip(places, self.names))


@unittest.skipIf(is_windows_build(), "Linux system calls")
@unittest.skipIf(STRACE is None, "needs strace")
class TracedRunCase(ProgramTestCase):

    def traced_run(self, env=None):
        """Runs the program under strace in the environment `env`, by
        default its own; its standard output and the calls it made, each
        finished one in order."""
        trace = self.dir.parent / (self.dir.name + ".strace")
        self.addCleanup(trace.unlink, missing_ok=True)
        out = self.run_program(
            env=env or traced_environment(),
            command=traced_command("-y", "-s", "256", "-o", str(trace), "-e",
                                   "trace=%desc,%file"))
        calls = [Call(*found.groups()) for found in
                 map(CALL.match, trace.read_text().splitlines()) if found]
        return out, calls


class SyncedCopies(TracedRunCase):

    def test_each_copy_is_synced_before_its_rename_and_its_directory_after(
            self):
        # Where Rune.ini is a link to a file elsewhere, that file is
        # replaced beside itself, and its own directory synced.
        elsewhere = pathlib.Path(tempfile.mkdtemp(prefix="mw_e2e_elsewhere_"))
        self.addCleanup(self._remove_dir, elsewhere)
        for linked in (False, True):
            with self.subTest(linked=linked):
                self.fresh_dir()
                config = self.put("Rune.ini", CONFIG)
                if linked:
                    config = elsewhere / "Rune.ini"
                    config.write_bytes(CONFIG)
                    (self.dir / "Rune.ini").unlink()
                    (self.dir / "Rune.ini").symlink_to(config)
                out, calls = self.traced_run()
                self.assertEqual(out, SUCCESS)
                self.assertEqual(self.synced_copies(calls), {
                    os.path.realpath(self.dir / name)
                    for name in ("mwk_rune.bak", "mwk_rune.ini")} | {
                    os.path.realpath(config)})

    def synced_copies(self, calls):
        """The targets of the copies in `calls`: each a new file renamed
        into place once filled, checked to be synced after its last byte
        and before the rename, and its directory synced after the rename
        and before the next one. (A new file that takes its name empty, to
        be filled there, is no copy.)"""
        directory = os.path.realpath(self.dir)
        renames = [n for n, call in enumerate(calls)
                   if call.name in RENAMES and call.result == 0]
        targets = set()
        for previous, rename, following in zip(
                [-1] + renames, renames, renames[1:] + [len(calls)]):
            source, target = calls[rename].renamed(directory)
            written = [n for n in range(previous + 1, rename)
                       if calls[n].name in WRITES and source in calls[n].files]
            if not (written and
                    TEMPORARY.fullmatch(os.path.basename(source))):
                continue
            with self.subTest(target=target):
                self.assertTrue(any(
                    call.name in SYNCS and call.files == [source]
                    for call in calls[written[-1] + 1:rename]),
                    "the copy is not synced before its rename")
                self.assertTrue(any(
                    call.name in SYNCS and call.files == [
                        os.path.dirname(target)]
                    for call in calls[rename + 1:following]),
                    "its directory is not synced after the rename")
            targets.add(target)
        return targets


class DirectoryReadings(TracedRunCase):

    def test_a_run_reads_its_directory_once(self):
        # What the directory holds before the run, and what the run says.
        cases = [
            ("a first run", {"Rune.ini": CONFIG}, SUCCESS),
            ("a run that finds the line",
             {"Rune.ini": PATCHED, "mwk_rune.bak": CONFIG,
              "mwk_rune.ini": CONFIG}, ALREADY_PRESENT),
            ("a first run after a crash, names in other letter cases",
             {"RUNE.INI": CONFIG, "MWK_RUNE.BAK": b"",
              "mw_inst3-0000002a.tmp": b"left"}, SUCCESS),
        ]
        for name, files, report in cases:
            with self.subTest(name):
                self.fresh_dir()
                for entry, data in files.items():
                    self.put(entry, data)
                out, calls = self.traced_run()
                self.assertEqual(out, report)
                self.assertEqual(
                    self.readings(calls, os.path.realpath(self.dir)), 1)

    @staticmethod
    def readings(calls, directory):
        """How many times `calls` read `directory` through: each series of
        getdents64 on one open descriptor, to its end (a call that reads
        nothing), a seek or its close."""
        count = 0
        reading = set()
        for call in calls:
            if call.files != [directory]:
                continue
            descriptor = call.descriptors[0][0]
            if call.name == "getdents64" and descriptor not in reading:
                count += 1
                reading.add(descriptor)
            if (call.name in ("close", "lseek") or
                    call.name == "getdents64" and call.result == 0):
                reading.discard(descriptor)
        return count


# The account that owns the directory of the runs of NamesNeverFollowed.
GAME = 65534
FIRST_COMMAND = location(DRIVER, '"copy rune.ini mwk_rune.bak > nul"')
# The calls that look a name up without following it where it is a link.
NOT_FOLLOWING = {"renameat", "renameat2", "rename", "unlinkat", "unlink",
                 "mkdirat", "linkat", "symlinkat"}
OPENS = {"open", "openat", "openat2", "creat"}
STATS = {"newfstatat", "fstatat64", "statx"}
BYTES_READ = {"read", "pread64", "readv", "preadv", "preadv2"}


@unittest.skipIf(os.name != "posix" or os.geteuid() != 0,
                 "runs as root in another account's directory")
class NamesNeverFollowed(TracedRunCase):
    """As root in the game's directory, each name there that a run looks up
    is opened without following it or made exclusively, looked at as a link
    where it is one, and no link there is read."""

    def test_no_name_in_the_games_directory_is_followed(self):
        # What the directory holds, COMSPEC, and what the run says.
        cases = [
            ("a first run", {"Rune.ini": CONFIG}, None, SUCCESS),
            ("a later patch", {"Rune.ini": CONFIG, "mwk_rune.bak": CONFIG,
                               "mwk_rune.ini": PATCHED}, None, SUCCESS),
            ("root's link as Rune.ini", {}, None,
             report(ACCESS_ERROR, OPEN_INPUT)),
            ("root's file mounted as Rune.ini", {"Rune.ini": b""}, None,
             SUCCESS),
            ("a named interpreter", {"Rune.ini": CONFIG},
             shutil.which("true"), report("Illegal function call",
                                          FIRST_COMMAND)),
        ]
        root_file = self.dir / "root's"
        for name, files, comspec, said in cases:
            with self.subTest(name):
                self.fresh_dir()
                root_file.write_bytes(CONFIG)
                os.chown(self.dir, GAME, GAME)
                for entry, data in files.items():
                    os.chown(self.put(entry, data), GAME, GAME)
                if "link" in name:
                    (self.dir / "Rune.ini").symlink_to(root_file)
                if "mounted" in name:
                    self.bind_mount(root_file, self.dir / "Rune.ini")
                env = traced_environment(
                    **({"COMSPEC": comspec} if comspec else {}))
                out, calls = self.traced_run(env=env)
                self.assertEqual(out, said)
                self.assertEqual(
                    self.followed(calls, os.path.realpath(self.dir)), [])
                # No program but the run's own is started.
                self.assertEqual(len([call for call in calls
                                      if call.name == "execve"]), 1)

    def bind_mount(self, source, target):
        mounted = subprocess.run(["mount", "--bind", source, target],
                                 capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("mount --bind refused: %s" %
                          mounted.stderr.decode(errors="replace").strip())
        self.addCleanup(subprocess.run, ["umount", target], check=True)

    @staticmethod
    def followed(calls, directory):
        """Each call in `calls` that may follow a name in `directory` or
        reads a link there, as strace wrote it."""
        found = []
        for call in calls:
            # What goes through a descriptor names no file.
            if call.name in WRITES or call.name in BYTES_READ:
                continue
            # A call on a descriptor looks no name up, but that of a link
            # open as one reads it.
            if not call.names or call.names[0] == "":
                if call.name != "readlinkat":
                    continue
                looked_up = call.files[0]
            else:
                place = call.files[0] if call.descriptors else directory
                looked_up = os.path.normpath(
                    os.path.join(place, call.names[0]))
            # The directory itself, as ".", is no link.
            if os.path.dirname(looked_up) != directory:
                continue
            safe = (call.name in NOT_FOLLOWING or
                    call.name in OPENS and (
                        "O_NOFOLLOW" in call.text or
                        "O_CREAT" in call.text and "O_EXCL" in call.text) or
                    call.name in STATS and "AT_SYMLINK_NOFOLLOW" in call.text)
            if not safe:
                found.append(call.text)
        return found


if __name__ == "__main__":
    unittest.main()
