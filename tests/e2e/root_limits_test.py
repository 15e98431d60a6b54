"""Runs as root in a System directory that the game's account owns: a
program that root starts loads nothing that account may change, no copy
gets less than the ACL of Rune.ini says, and what root writes for that
account stays within that account's limits."""

import os
import pathlib
import platform
import resource
import shutil
import signal
import subprocess
import tempfile
import unittest

from harness import (ACCESS_ERROR, CHECK_BACKUP, CONFIG, DRIVER, HEADER,
                     OPEN_OUTPUT, PATCHED, STRACE, SUCCESS, clean_environment,
                     location, program_command, report, text,
                     traced_command, traced_environment)
from system_directory import (GAME, OTHER, ROOT, TIMEOUT, SystemDirectoryCase,
                              as_account, posix_root_only)

FIRST_COMMAND = location(DRIVER, '"copy rune.ini mwk_rune.bak > nul"')
ILLEGAL_CALL = "Illegal function call"
DISK_FULL = "Disk full"
CAP_SYS_RESOURCE = 24
SCANNER = "src/patcher/section_scanner.cpp"

# A program that notes in MARK that it ran, and a library and a loader that
# note in PLANTED that they were loaded.
PROGRAM = b"""
#include <fcntl.h>
#include <unistd.h>
int main(void) { close(open(MARK, O_CREAT | O_WRONLY, 0666)); return 0; }
"""
LIBRARY = b"""
#include <fcntl.h>
#include <unistd.h>
__attribute__((constructor)) static void loaded(void) {
  close(open(PLANTED, O_CREAT | O_WRONLY, 0666));
}
"""
# A loader is started with no library to call: it makes its mark with the
# system calls themselves (x86-64 Linux).
LOADER = b"""
void _start(void) {
  static const char path[] = PLANTED;
  long fd;
  __asm__ volatile("syscall" : "=a"(fd) : "a"(2L), "D"(path), "S"(0101L),
                   "d"(0666L) : "rcx", "r11", "memory");
  __asm__ volatile("syscall" : : "a"(60L), "D"(0L) : "rcx", "r11", "memory");
  for (;;) {}
}
"""


def compiler():
    return shutil.which("cc") or shutil.which("gcc")


def build(source, output, *flags, marks):
    """Compiles the C text `source` into `output` with `flags`, its MARK
    and PLANTED the files of those names in the directory `marks`."""
    c_file = output.with_name(output.name + ".c")
    c_file.write_bytes(source)
    subprocess.run(
        [compiler(), "-o", str(output), str(c_file),
         '-DMARK="%s/ran"' % marks, '-DPLANTED="%s/planted"' % marks,
         *flags], check=True, capture_output=True)
    c_file.unlink()
    return output


def mounted(test, kind, source, where, *options):
    """Mounts the file system of `kind` in `source` at `where` for the
    test, or skips it."""
    result = subprocess.run(["mount", "-t", kind, *options, str(source),
                             str(where)],
                            capture_output=True, text=True)
    if result.returncode != 0:
        test.skipTest("cannot mount %s here: %s" % (kind, result.stderr))
    test.addCleanup(subprocess.run, ["umount", "-l", str(where)],
                    check=True)


def bind(test, source, target):
    target.write_bytes(b"")
    result = subprocess.run(["mount", "--bind", str(source), str(target)],
                            capture_output=True, text=True)
    if result.returncode != 0:
        test.skipTest("cannot bind-mount a file here: %s" % result.stderr)
    test.addCleanup(subprocess.run, ["umount", "-l", str(target)],
                    check=True)


@posix_root_only
class Loaders(SystemDirectoryCase):
    """Root starts no program whose loader or run path, as its ELF headers
    name them, leads to what the game's account may change."""

    def setUp(self):
        super().setUp()
        if compiler() is None or platform.machine() != "x86_64":
            self.skipTest("needs a C compiler for x86-64, to build the "
                          "programs")
        self.marks = pathlib.Path(tempfile.mkdtemp(prefix="mw_marks_"))
        self.addCleanup(shutil.rmtree, self.marks)
        self.marks.chmod(0o777)

    def fresh_dir(self, outside_owner=ROOT):
        """Root's runs are in a System directory of root's, where it may
        start an interpreter at all; the game's account has one of its
        own beside it, self.game, with its plants."""
        super().fresh_dir(outside_owner)
        os.chown(self.dir, ROOT, ROOT)
        self.game = pathlib.Path(tempfile.mkdtemp(prefix="mw_game_"))
        self.addCleanup(shutil.rmtree, self.game)
        self.game.chmod(0o755)
        os.chown(self.game, GAME, GAME)
        (self.game / "Rune.ini").write_bytes(CONFIG)
        os.chown(self.game / "Rune.ini", GAME, GAME)

    def plant(self):
        """The game's library and loader in its own directory, which a
        program with "." in its run path, or "ld.so" as its loader, loads
        when started there."""
        build(LIBRARY, self.game / "libplant.so", "-shared", "-fPIC",
              marks=self.marks)
        build(LOADER, self.game / "ld.so", "-nostdlib", "-static-pie",
              "-fPIE", "-fno-stack-protector", "-O1", marks=self.marks)
        for name in ("libplant.so", "ld.so"):
            os.chown(self.game / name, GAME, GAME)
        # Root's copy of the library, to link against.
        shutil.copy(self.game / "libplant.so", self.outside / "libplant.so")

    def run_with(self, comspec, user=ROOT):
        result = subprocess.run(
            program_command(), cwd=self.dir if user == ROOT else self.game,
            stdin=subprocess.DEVNULL,
            capture_output=True, env=clean_environment(COMSPEC=comspec),
            timeout=TIMEOUT, user=user, group=user, extra_groups=[])
        self.assertEqual(result.stderr, b"")
        return result.stdout

    def test_root_starts_no_program_that_loads_what_another_may_change(self):
        # The link flags of root's program, and whether root starts it. Each
        # that is refused, run by the game's account, loads the game's plant.
        with_plant = ["-L", "{outside}", "-Wl,--no-as-needed", "-lplant"]
        cases = [
            ("plain", [], True),
            ("a run path of root's", ["-Wl,-rpath,/usr/lib:/lib"], True),
            ("$ORIGIN, root's directory", ["-Wl,-rpath,$ORIGIN"], True),
            ("a loader of root's", [
                "-Wl,--dynamic-linker=/lib64/ld-linux-x86-64.so.2"], True),
            ("rpath .", with_plant + ["-Wl,-rpath,."], False),
            ("runpath .", with_plant + ["-Wl,--enable-new-dtags",
                                        "-Wl,-rpath,."], False),
            ("rpath with an empty entry", with_plant + [
                "-Wl,-rpath,/usr/lib::/lib"], False),
            ("runpath $ORIGIN to the game's", with_plant + [
                "-Wl,--enable-new-dtags", "-Wl,-rpath,$ORIGIN/../{here}"],
             False),
            ("rpath of the game's directory", with_plant + [
                "-Wl,-rpath,/usr/lib:{here_path}"], False),
            ("rpath with $LIB", ["-Wl,-rpath,/usr/$LIB"], False),
            ("a relative loader", ["-Wl,--dynamic-linker=ld.so"], False),
            ("the game's loader", [
                "-Wl,--dynamic-linker={here_path}/ld.so"], False),
        ]
        for name, flags, starts in cases:
            with self.subTest(name):
                self.fresh_dir()
                self.put_as(GAME, "Rune.ini", CONFIG)
                self.plant()
                places = {"outside": self.outside, "here": self.game.name,
                          "here_path": self.game}
                program = build(PROGRAM, self.outside / "program",
                                *(flag.format(**places) for flag in flags),
                                marks=self.marks)
                if not starts:
                    # What root would run: the game's account's run loads it.
                    self.run_with(str(program), user=GAME)
                    self.assertTrue((self.marks / "planted").exists()
                                    or name == "rpath with $LIB")
                    for mark in self.marks.iterdir():
                        mark.unlink()
                self.assertEqual(self.run_with(str(program)), report(
                    ACCESS_ERROR, CHECK_BACKUP) if starts else report(
                    ILLEGAL_CALL, FIRST_COMMAND))
                self.assertEqual((self.marks / "ran").exists(), starts)
                self.assertFalse((self.marks / "planted").exists())
                for mark in self.marks.iterdir():
                    mark.unlink()
                # At the end of a script's line, the same.
                script = self.outside / "script"
                script.write_bytes(b"#!%s\n" % bytes(program))
                script.chmod(0o755)
                self.assertEqual(self.run_with(str(script)), report(
                    ACCESS_ERROR, CHECK_BACKUP) if starts else report(
                    ILLEGAL_CALL, FIRST_COMMAND))
                self.assertFalse((self.marks / "planted").exists())

    def test_root_starts_no_sticky_program_that_others_may_write(self):
        # Others may not replace an entry of a sticky directory, but they
        # may write a program that is itself sticky.
        self.fresh_dir()
        program = build(PROGRAM, self.outside / "program", marks=self.marks)
        self.put_as(GAME, "Rune.ini", CONFIG)
        for mode, starts in ((0o1755, True), (0o1777, False),
                             (0o1775, False)):
            with self.subTest(mode=oct(mode)):
                program.chmod(mode)
                self.assertEqual(self.run_with(str(program)), report(
                    ACCESS_ERROR, CHECK_BACKUP) if starts else report(
                    ILLEGAL_CALL, FIRST_COMMAND))
                self.assertEqual((self.marks / "ran").exists(), starts)
                for mark in self.marks.iterdir():
                    mark.unlink()


def acl(path):
    result = subprocess.run(["getfacl", "--omit-header", "--numeric",
                             "--absolute-names", "--access", str(path)],
                            capture_output=True, check=True, text=True)
    return sorted(line.split("#")[0].strip()
                  for line in result.stdout.splitlines() if line.strip())


@posix_root_only
class AclLessFileSystems(SystemDirectoryCase):
    """A copy made where its file system keeps no ACL never grants what
    Rune.ini's ACL denies: the run stops before the first byte instead."""

    def setUp(self):
        super().setUp()
        if shutil.which("setfacl") is None or shutil.which("getfacl") is None:
            self.skipTest("needs setfacl and getfacl (Debian's acl)")

    def test_no_copy_grants_what_the_acl_of_rune_ini_denies(self):
        # Rune.ini is root's, bind-mounted from a file system with ACLs
        # into the game's directory on one without (ramfs): its ACL, the
        # umask and COMSPEC of the run, its report, and the names then in
        # the directory. "{cp}" is a root script that makes the copies.
        denied = "u::rw,u:%d:-,g::r,m::r,o::r" % OTHER
        # The mask withholds from the group what its entry gives: just the
        # permissions, where no more than the mask is wanted.
        narrower = "u::rw,g::r,m::rw,o::r"
        cases = [
            ("an entry that denies", denied, 0o022, None,
             report(ACCESS_ERROR, CHECK_BACKUP), {"mwk_rune.bak"}),
            ("an entry that denies, with COMSPEC", denied, 0o022, "{cp}",
             report(ACCESS_ERROR, OPEN_OUTPUT), {"mwk_rune.bak"}),
            ("a group that the mask narrows", narrower, 0o022, None,
             report(ACCESS_ERROR, OPEN_OUTPUT), {"mwk_rune.bak"}),
            ("a group that the mask narrows, 002", narrower, 0o002, None,
             report(ACCESS_ERROR, CHECK_BACKUP), {"mwk_rune.bak"}),
            ("no ACL", None, 0o022, None, SUCCESS,
             {"mwk_rune.bak", "mwk_rune.ini"}),
        ]
        for name, access, umask, comspec, output, left in cases:
            with self.subTest(name):
                self.fresh_dir()
                mounted(self, "ramfs", "ramfs", self.dir)
                # Root starts no interpreter in a directory another account
                # may change.
                os.chown(self.dir, ROOT if comspec else GAME,
                         ROOT if comspec else GAME)
                self.dir.chmod(0o755)
                config = self.put_outside("Rune.ini", CONFIG, 0o644)
                if access:
                    subprocess.run(["setfacl", "--set", access, str(config)],
                                   check=True)
                    if acl(config) == sorted(["user::rw-", "group::r--",
                                              "other::r--"]):
                        self.skipTest("the outside keeps no ACLs")
                wanted = acl(config)
                bind(self, config, self.dir / "Rune.ini")
                cp = self.outside / "cp"
                cp.write_bytes(CP)
                cp.chmod(0o755)
                env = clean_environment()
                if comspec:
                    env["COMSPEC"] = comspec.format(cp=cp)
                result = subprocess.run(
                    program_command(), cwd=self.dir,
                    stdin=subprocess.DEVNULL, capture_output=True, env=env,
                    timeout=TIMEOUT, umask=umask)
                self.assertEqual((result.stdout, result.stderr),
                                 (output, b""))
                self.assertEqual({path.name for path in self.dir.iterdir()},
                                 {"Rune.ini"} | left)
                self.assertEqual(acl(config), wanted)
                expected = PATCHED if output == SUCCESS else CONFIG
                self.assertEqual(config.read_bytes(), expected)
                # What the interpreter makes is its own affair.
                if access == denied and not comspec:
                    for path in self.dir.iterdir():
                        self.assertFalse(
                            as_account(OTHER, read_something, path),
                            path.name)


# A root script for COMSPEC that makes each copy with cp(1), taking the
# name rune.ini for Rune.ini.
CP = b"""#!/bin/sh
set -- $2
from=$2 to=$3
[ "$from" = rune.ini ] && from=Rune.ini
[ "$to" = rune.ini ] && to=Rune.ini
exec cp "$from" "$to"
"""


def read_something(path):
    with open(path, "rb") as file:
        if not file.read(1):
            raise ValueError("empty")


# A file system small enough to fill at once, with blocks of 1 KiB; ext4
# keeps 5% of them for root.
IMAGE_SIZE = 4 << 20


@posix_root_only
class ReservedBlocks(SystemDirectoryCase):
    """Root's run writes a file made for the game's account within that
    account's limits: not into the blocks ext4 keeps for root."""

    def setUp(self):
        super().setUp()
        if shutil.which("mkfs.ext4") is None:
            self.skipTest("needs mkfs.ext4 (Debian's e2fsprogs)")

    def small_disk(self, mount_point):
        """A new ext4 file system mounted at `mount_point`, of the game's
        account, that the account then fills to its last block."""
        image = self.outside / "image"
        with open(image, "wb") as file:
            file.truncate(IMAGE_SIZE)
        subprocess.run(["mkfs.ext4", "-q", "-F", "-b", "1024", str(image)],
                       check=True, capture_output=True)
        mounted(self, "ext4", image, mount_point, "-o", "loop")
        os.chown(mount_point, GAME, GAME)
        mount_point.chmod(0o755)

    def fill(self, directory):
        def fill_up():
            descriptor = os.open(directory / "filler",
                                 os.O_WRONLY | os.O_CREAT, 0o644)
            try:
                while os.write(descriptor, b"x" * 1024):
                    pass
            except OSError:
                pass
            finally:
                os.close(descriptor)
        self.assertTrue(as_account(GAME, fill_up))
        return os.statvfs(directory).f_bfree

    def test_root_writes_no_block_kept_for_root(self):
        # Where the disk is (the System directory, or just Rune.ini,
        # bind-mounted from it), the entries kept there from a first run,
        # COMSPEC, and the report. Rune.ini, 64 KiB, fills whole blocks, so
        # that its patched copy needs one more.
        config = text(HEADER, *[b"Key%04d=%s" % (n, b"x" * 20)
                                for n in range(2000)], b"")
        config += b"y" * (64 * 1024 - len(config) - 2) + b"\r\n"
        cases = [
            ("a first run", "directory", {}, None,
             report(DISK_FULL, CHECK_BACKUP), {"mwk_rune.bak"}),
            ("with COMSPEC", "directory", {"mwk_rune.bak": config},
             "{nothing}", report(DISK_FULL, location(
                 SCANNER, "runtime.WriteLine(output, line);")),
             {"mwn_rune.ini"}),
            ("in place", "Rune.ini", {"mwk_rune.bak": config}, None,
             report(DISK_FULL, location(
                 DRIVER, 'RequireSameBytes("Rune.ini"')),
             {"mwk_rune.ini", "mwn_rune.ini"}),
        ]
        for name, disk, kept, comspec, output, made in cases:
            with self.subTest(name):
                self.fresh_dir()
                nothing = self.put_outside("nothing", b"#!/bin/sh\n", 0o755)
                if disk == "directory":
                    self.small_disk(self.dir)
                    self.put_as(GAME, "Rune.ini", config)
                    holder = self.dir
                else:
                    holder = self.outside / "disk"
                    holder.mkdir()
                    self.small_disk(holder)
                    source = holder / "Rune.ini"
                    source.write_bytes(config)
                    os.chown(source, GAME, GAME)
                    bind(self, source, self.dir / "Rune.ini")
                for entry, data in kept.items():
                    self.put_as(GAME, entry, data)
                before = self.fill(holder)
                env = clean_environment()
                if comspec:
                    env["COMSPEC"] = comspec.format(nothing=nothing)
                result = subprocess.run(
                    program_command(), cwd=self.dir,
                    stdin=subprocess.DEVNULL, capture_output=True, env=env,
                    timeout=TIMEOUT)
                self.assertEqual((result.stdout, result.stderr),
                                 (output, b""))
                # A block or two for the directory's entries at most.
                self.assertLessEqual(before - os.statvfs(holder).f_bfree, 2)
                left = {path.name for path in self.dir.iterdir()}
                self.assertEqual(left - {"filler", "lost+found"},
                                 {"Rune.ini", *made, *kept})
                rune = (self.dir / "Rune.ini").read_bytes()
                self.assertEqual((len(rune), rune == config), (len(config), True))


    def test_root_keeps_its_own_rights_for_all_but_the_bytes(self):
        # In root's own directory, the game's Rune.ini: its copies are the
        # game's, written as the game's, and root makes and renames them.
        os.chown(self.dir, ROOT, ROOT)
        self.put_as(GAME, "Rune.ini", CONFIG)
        result = subprocess.run(
            program_command(), cwd=self.dir, stdin=subprocess.DEVNULL,
            capture_output=True, env=clean_environment(), timeout=TIMEOUT)
        self.assertEqual((result.stdout, result.stderr), (SUCCESS, b""))
        self.assertEqual(self.kinds(), {"Rune.ini": "patched",
                                        "mwk_rune.bak": "config",
                                        "mwk_rune.ini": "config"})
        for name in ("Rune.ini", "mwk_rune.bak", "mwk_rune.ini"):
            self.assertEqual(self.protection(name), (0o644, GAME, GAME))


    def test_an_interruption_while_writing_as_the_owner_removes_the_file(
            self):
        # A file-size limit stops the first copy into a new file of the
        # game's in root's directory: the signal's removal of that file is
        # root's again.
        os.chown(self.dir, ROOT, ROOT)
        self.put_as(GAME, "Rune.ini", CONFIG * 64)

        def small_files():
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        result = subprocess.run(
            program_command(), cwd=self.dir, stdin=subprocess.DEVNULL,
            capture_output=True, env=clean_environment(), timeout=TIMEOUT,
            preexec_fn=small_files)
        self.assertEqual(result.returncode, -signal.SIGXFSZ, result.stderr)
        # A run that is killed leaves its turn file.
        self.assertEqual(self.kinds(), {"Rune.ini": "%d bytes"
                                        % (len(CONFIG) * 64),
                                        "mwk_rune.bak": "empty",
                                        "mw_inst3.lck": "empty"})


@posix_root_only
class ResourceRights(SystemDirectoryCase):

    def test_root_runs_without_cap_sys_resource(self):
        # A script of root's, as COMSPEC, notes the rights of the run that
        # started it and its own; root starts none in a directory another
        # account may change.
        os.chown(self.dir, ROOT, ROOT)
        self.put_as(GAME, "Rune.ini", CONFIG)
        noted = self.outside / "noted"
        script = self.put_outside(
            "note", b"#!/bin/sh\ngrep ^Cap /proc/$PPID/status > %s\n"
            b"grep ^Cap /proc/$$/status >> %s\n"
            % (bytes(noted), bytes(noted)), 0o755)
        result = subprocess.run(
            program_command(), cwd=self.dir, stdin=subprocess.DEVNULL,
            capture_output=True, env=clean_environment(COMSPEC=str(script)),
            timeout=TIMEOUT)
        self.assertEqual((result.stdout, result.stderr),
                         (report(ACCESS_ERROR, CHECK_BACKUP), b""))
        lines = noted.read_text().splitlines()
        self.assertEqual(len(lines), 10, lines)
        for line in lines:
            rights = int(line.split()[1], 16)
            self.assertFalse(rights & (1 << CAP_SYS_RESOURCE), line)

    @unittest.skipIf(STRACE is None, "needs strace")
    def test_root_gives_up_cap_sys_resource_at_its_start(self):
        # Seen where root lacks the right from the start too, as in some
        # containers: the run asks for it to go from the bounding set and
        # sets rights without it.
        result = subprocess.run(
            traced_command("-e", "trace=prctl,capset"), cwd=self.dir,
            stdin=subprocess.DEVNULL, capture_output=True,
            env=traced_environment(), timeout=TIMEOUT, text=True)
        calls = [line for line in result.stderr.splitlines()
                 if line.startswith(("prctl", "capset"))]
        self.assertEqual(len(calls), 2, result.stderr)
        self.assertRegex(calls[0],
                         r"^prctl\(PR_CAPBSET_DROP, CAP_SYS_RESOURCE\)")
        self.assertRegex(calls[1], r"^capset\(.*inheritable=.*\) = 0$")
        self.assertNotIn("CAP_SYS_RESOURCE", calls[1])


if __name__ == "__main__":
    unittest.main()
