// Tests of the real operating-system seam that hold on POSIX alone:
// names and symbolic links, FIFOs and devices, pipes, terminals and
// processes. Access and copies are in os-posix_access_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "os_test.h"
#include "runtime/files/read_versions.h"
#include "runtime/files/replace.h"
#include "runtime/os/os.h"

namespace runtime {
namespace {

TEST_F(OsTest, NameLengthCountsCodePointsOfUtf8AndBytesOfTheRest) {
  const struct {
    std::string name;
    std::size_t length;  // code points of valid UTF-8, else bytes
  } kCases[] = {
      {"/\xF0\x9F\x8E\xAE", 2},  // beyond U+FFFF
      {"/\xD0\x98\xFF", 4},      // not UTF-8
      {"/\xC0\xAF", 3},          // an overlong form
      {"/\xED\xA0\x80", 4},      // a surrogate
      {"/\xE6\x97", 3},          // cut short
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(os_->NameLength(c.name), c.length);
  }
}

TEST_F(OsTest, ReplaceByCopyThroughSymbolicLinkReplacesWhatItNames) {
  WriteFile(root_ / "source.ini", "new");
  fs::create_directory(root_ / "real");
  WriteFile(root_ / "real" / "a.ini", "old a");
  WriteFile(root_ / "real" / "b.ini", "old b");
  fs::create_symlink("real/a.ini", root_ / "direct.lnk");
  fs::create_symlink("real/b.ini", root_ / "middle.lnk");
  fs::create_symlink("middle.lnk", root_ / "chain.lnk");

  const struct {
    std::string link;
    std::string file;
  } kCases[] = {
      {"direct.lnk", "real/a.ini"},
      {"chain.lnk", "real/b.ini"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.link);
    const fs::path link_target = fs::read_symlink(root_ / c.link);
    ASSERT_EQ(ReplaceByCopy(*os_, Path("source.ini"), Path(c.link)),
              OsError::kNone);
    EXPECT_EQ(ReadFile(root_ / c.file), "new");
    EXPECT_TRUE(fs::is_symlink(root_ / c.link));
    EXPECT_EQ(fs::read_symlink(root_ / c.link), link_target);
  }
  EXPECT_EQ(EntriesOf(root_ / "real"),
            (std::set<std::string>{"a.ini", "b.ini"}));
  EXPECT_EQ(EntriesOf(root_).size(), 5u);
}

TEST_F(OsTest, NoFileIsMadeAtTheEndOfALink) {
  WriteFile(root_ / "source.ini", "new");
  fs::create_symlink(root_ / "missing.ini", root_ / "dangling.lnk");
  fs::create_symlink("dangling.lnk", root_ / "chain.lnk");
  for (const std::string link : {"dangling.lnk", "chain.lnk"}) {
    SCOPED_TRACE(link);
    Handle handle = 0;
    EXPECT_EQ(os_->Open(Path(link), Access::kReadWrite, &handle),
              OsError::kNotFound);
    EXPECT_EQ(os_->Create(Path(link), &handle), OsError::kAlreadyExists);
    EXPECT_EQ(ReplaceByCopy(*os_, Path("source.ini"), Path(link)),
              OsError::kAccessDenied);
    EXPECT_EQ(ReplaceByNewFile(*os_, Path(link), kNoHandle, &handle),
              OsError::kAccessDenied);
  }
  EXPECT_EQ(EntriesOf(root_),
            (std::set<std::string>{"chain.lnk", "dangling.lnk", "source.ini"}));
}

TEST_F(OsTest, LinksOfAnotherAccountAreNeverFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "only root gives a link away";
  constexpr uid_t kOther = 65534;
  WriteFile(root_ / "source.ini", "new");
  WriteFile(root_ / "secret.ini", "secret");
  fs::create_symlink("secret.ini", root_ / "theirs.lnk");
  fs::create_symlink("missing.ini", root_ / "theirs_dangling.lnk");
  // A link of root's own is followed, up to one of theirs.
  fs::create_symlink("theirs.lnk", root_ / "mine.lnk");
  for (const char* link : {"theirs.lnk", "theirs_dangling.lnk"}) {
    ASSERT_EQ(lchown(Path(link).c_str(), kOther, kOther), 0);
  }
  const std::set<std::string> entries = EntriesOf(root_);
  for (const std::string link :
       {"theirs.lnk", "theirs_dangling.lnk", "mine.lnk"}) {
    SCOPED_TRACE(link);
    Handle handle = 0;
    for (Access access : {Access::kRead, Access::kWrite, Access::kReadWrite}) {
      EXPECT_EQ(os_->Open(Path(link), access, &handle), OsError::kAccessDenied);
    }
    EXPECT_EQ(os_->Create(Path(link), &handle), OsError::kAlreadyExists);
    EXPECT_EQ(ReplaceByNewFile(*os_, Path(link), kNoHandle, &handle),
              OsError::kAccessDenied);
    EXPECT_EQ(ReplaceByCopy(*os_, Path(link), Path("copy.ini")),
              OsError::kAccessDenied);
    EXPECT_EQ(ReplaceByCopy(*os_, Path("source.ini"), Path(link)),
              OsError::kAccessDenied);
    FileIdentity identity;
    EXPECT_EQ(os_->IdentifyName(Path(link), &identity), OsError::kAccessDenied);
    EXPECT_EQ(EntriesOf(root_), entries);
  }
  EXPECT_EQ(ReadFile(root_ / "secret.ini"), "secret");
  // Removing a link never touches what it names.
  ASSERT_EQ(os_->Remove(Path("theirs.lnk")), OsError::kNone);
  EXPECT_EQ(ReadFile(root_ / "secret.ini"), "secret");
}

TEST_F(OsTest, FullNameKnowsWhatTheProgramMadeRenamedAndRemoved) {
  // The directory is read at the first look-up; later changes are the
  // program's own, and each shows at once.
  EXPECT_EQ(os_->FullName(Path("made.ini")), Path("made.ini"));
  Handle handle = 0;
  ASSERT_EQ(os_->CreateNew(Path("Made.ini"), kNoHandle, kNoHandle, &handle),
            OsError::kNone);
  ASSERT_EQ(os_->Close(handle), OsError::kNone);
  EXPECT_EQ(os_->FullName(Path("MADE.INI")), Path("Made.ini"));
  ASSERT_EQ(os_->RenameOver(Path("Made.ini"), Path("Moved.ini"), kNoHandle),
            OsError::kNone);
  EXPECT_EQ(os_->FullName(Path("made.ini")), Path("made.ini"));
  EXPECT_EQ(os_->FullName(Path("moved.ini")), Path("Moved.ini"));
  ASSERT_EQ(os_->Create(Path("a.ini"), &handle), OsError::kNone);
  ASSERT_EQ(os_->Close(handle), OsError::kNone);
  // Of two spellings the byte-wise smallest, whichever came first.
  ASSERT_EQ(os_->CreateNew(Path("A.ini"), kNoHandle, kNoHandle, &handle),
            OsError::kNone);
  ASSERT_EQ(os_->Close(handle), OsError::kNone);
  EXPECT_EQ(os_->FullName(Path("a.INI")), Path("A.ini"));
  ASSERT_EQ(os_->Remove(Path("A.ini")), OsError::kNone);
  EXPECT_EQ(os_->FullName(Path("a.INI")), Path("a.ini"));
  std::vector<std::string> names;
  ASSERT_EQ(os_->ListDirectory(Path(""), &names), OsError::kNone);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Moved.ini", "a.ini"}));
}

TEST_F(OsTest, AHeldTargetIsTheFileItsNameGives) {
  // Another run replaces the target as a replace does: it locks the file
  // the name gives, renames a new file over it and lets go. A hold taken
  // meanwhile on the file it replaced would guard nothing.
  const std::string target = Path("target.ini");
  WriteFile(target, "old");
  WriteFile(Path("source.ini"), "new");
  Handle source = 0;
  ASSERT_EQ(os_->Open(Path("source.ini"), Access::kRead, &source),
            OsError::kNone);
  std::atomic<bool> stop{false};
  std::thread other([&] {
    const std::string fresh = Path("fresh.ini");
    while (!stop) {
      WriteFile(fresh, "other");
      const int fd = open(target.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        rename(fresh.c_str(), target.c_str());
      close(fd);
    }
  });
  int held = 0;
  int stale = 0;
  for (int i = 0; i < 4000; ++i) {
    Handle hold = kNoHandle;
    if (os_->HoldTarget(source, target, &hold) != OsError::kNone) continue;
    ++held;
    struct stat of_hold;
    struct stat of_name;
    if (fstat(static_cast<int>(hold), &of_hold) == 0 &&
        stat(target.c_str(), &of_name) == 0 &&
        of_hold.st_ino != of_name.st_ino) {
      ++stale;
    }
    os_->Close(hold);
  }
  stop = true;
  other.join();
  os_->Close(source);
  EXPECT_GT(held, 0);
  EXPECT_EQ(stale, 0);
}

TEST_F(OsTest, IdentifyTellsAHeldTargetAsHeldThenAsItIsNow) {
  // A program that keeps to no lock writes the held target in place: a
  // write after the hold, before its first look or after it, makes the
  // next look differ from the first, which tells the file as held.
  const std::string target = Path("target.ini");
  WriteFile(target, "old");
  WriteFile(Path("source.ini"), "new");
  Handle source = 0;
  ASSERT_EQ(os_->Open(Path("source.ini"), Access::kRead, &source),
            OsError::kNone);
  const auto write_in_place = [&] {
    const int fd = open(target.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "x", 1), 1);
    close(fd);
  };
  for (const bool before_first_look : {false, true}) {
    SCOPED_TRACE(before_first_look);
    Handle hold = kNoHandle;
    ASSERT_EQ(os_->HoldTarget(source, target, &hold), OsError::kNone);
    struct stat held;
    ASSERT_EQ(stat(target.c_str(), &held), 0);
    if (before_first_look) write_in_place();
    FileIdentity first;
    ASSERT_EQ(os_->Identify(hold, &first), OsError::kNone);
    EXPECT_EQ(first.size, static_cast<std::uint64_t>(held.st_size));
    EXPECT_EQ(first.file, static_cast<std::uint64_t>(held.st_ino));
    write_in_place();
    FileIdentity second;
    ASSERT_EQ(os_->Identify(hold, &second), OsError::kNone);
    EXPECT_NE(second, first);
    EXPECT_EQ(second.size, first.size + (before_first_look ? 2 : 1));
    os_->Close(hold);
  }
  os_->Close(source);
}

TEST_F(OsTest, TheRenameReplacesOnlyTheVersionHeld) {
  // A program that does not keep to the hold's lock saves the target after
  // it was held: by a rename, or in place. The rename puts back whatever
  // it took out that is not the file held as it was, and keeps the new
  // file under its own name; the file held is replaced, and nothing of it
  // stays behind.
  const struct {
    const char* kind;
    std::function<void(const std::string&)> save;
  } kCases[] = {
      {"nothing", [](const std::string&) {}},
      {"a save by rename",
       [this](const std::string& target) {
         WriteFile(Path("saved.tmp"), "saved");
         ASSERT_EQ(rename(Path("saved.tmp").c_str(), target.c_str()), 0);
       }},
      {"a save in place",
       [](const std::string& target) {
         const int fd = open(target.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(write(fd, "+saved", 6), 6);
         close(fd);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.kind);
    const std::string target = Path("target.ini");
    WriteFile(target, "old");
    WriteFile(Path("new.tmp"), "new");
    Handle hold = kNoHandle;
    ASSERT_EQ(os_->HoldTarget(kNoHandle, target, &hold), OsError::kNone);
    c.save(target);
    const std::string before = ReadFile(target);
    const OsError error = os_->RenameOver(Path("new.tmp"), target, hold);
    if (before == "old") {
      EXPECT_EQ(error, OsError::kNone);
      EXPECT_EQ(ReadFile(target), "new");
      EXPECT_EQ(EntriesOf(root_), std::set<std::string>{"target.ini"});
    } else {
      EXPECT_EQ(error, OsError::kSharingViolation);
      EXPECT_EQ(ReadFile(target), before);
      EXPECT_EQ(ReadFile(Path("new.tmp")), "new");
      EXPECT_EQ(EntriesOf(root_),
                (std::set<std::string>{"new.tmp", "target.ini"}));
      fs::remove(Path("new.tmp"));
    }
  }
}

TEST_F(OsTest, ASameSizeRewriteWithItsTimePutBackIsAnotherVersion) {
  // Another program saves Rune.ini in place at the same size and puts its
  // modification time back, as a careful editor or an archiver does: only
  // the change time, which nobody may set, tells the new version.
  const std::string config = Path("Rune.ini");
  WriteFile(config, "old version");
  Handle read = kNoHandle;
  ASSERT_EQ(os_->Open(config, Access::kRead, &read), OsError::kNone);
  ReadVersions versions;
  ASSERT_EQ(versions.Note(*os_, config, read), OsError::kNone);
  ASSERT_EQ(versions.Check(*os_, config, read), OsError::kNone);
  struct stat before;
  ASSERT_EQ(stat(config.c_str(), &before), 0);
  // Past the tick of a coarse clock, which would give the save the time
  // of the read.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  WriteFile(config, "new version");
  const timespec times[] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, config.c_str(), times, 0), 0);
  struct stat after;
  ASSERT_EQ(stat(config.c_str(), &after), 0);
  ASSERT_EQ(std::tie(after.st_ino, after.st_size, after.st_mtim.tv_sec,
                     after.st_mtim.tv_nsec),
            std::tie(before.st_ino, before.st_size, before.st_mtim.tv_sec,
                     before.st_mtim.tv_nsec));

  EXPECT_EQ(versions.Check(*os_, config, read), OsError::kSharingViolation);
  EXPECT_EQ(ReplaceByCopy(*os_, config, Path("copy.ini"), &versions),
            OsError::kSharingViolation);
  EXPECT_EQ(EntriesOf(root_), std::set<std::string>{"Rune.ini"});
  EXPECT_EQ(os_->Close(read), OsError::kNone);
}

TEST_F(OsTest, NewFilesAreWritableUnderAnyUmask) {
  // The umask is the one the program started with.
  const mode_t saved = umask(0777);
  const std::unique_ptr<Os> os = MakeSystemOs();
  umask(saved);
  Handle handle = 0;
  ASSERT_EQ(os->Create(Path("new.ini"), &handle), OsError::kNone);
  ASSERT_EQ(os->Close(handle), OsError::kNone);
  struct stat status;
  ASSERT_EQ(stat(Path("new.ini").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, static_cast<mode_t>(S_IWUSR));
}

TEST_F(OsTest, AFifoIsRefusedWithoutWaiting) {
  WriteFile(root_ / "source.ini", "new");
  // A FIFO with no other end would block an ordinary open.
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0666), 0);
  ExpectRefusedAsNoFile("fifo");
  EXPECT_FALSE(fs::exists(root_ / "copy.ini"));
}

TEST_F(OsTest, CreateNewNeverFollowsALinkToAMissingFile) {
  // A link to a missing file must not make that file.
  fs::create_symlink(root_ / "made.ini", root_ / "dangling.lnk");
  const std::set<std::string> entries = EntriesOf(root_);
  ExpectCreateNewRefused("dangling.lnk");
  EXPECT_EQ(EntriesOf(root_), entries);
}

TEST_F(OsTest, CopyBlockMovesBytesThatTheKernelCannotCopyItself) {
  // A device, which the kernel's own copy refuses: read and write serve.
  // The seam never opens one; a descriptor of it is handed in.
  const int zero = open("/dev/zero", O_RDONLY | O_CLOEXEC);
  if (zero < 0) GTEST_SKIP() << "no /dev/zero here";
  const std::size_t size = AwkwardBytes().size();
  EXPECT_TRUE(CopyByBlocks(zero, size) == std::string(size, '\0'));
  close(zero);
}

TEST_F(OsTest, WritingToAFullDeviceIsDiskFull) {
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "no /dev/full here";
  std::size_t count = 99;
  EXPECT_EQ(os_->Write(full, "data", 4, &count), OsError::kDiskFull);
  EXPECT_EQ(count, 0u);
  close(full);
}

TEST_F(OsTest, RunInterpreterWithoutExecutePermissionFailsAndLeavesNoChild) {
  WriteFile(root_ / "not-a-program", "#!/bin/sh\n");
  // No execute bit: refused even for root.
  EXPECT_EQ(os_->RunInterpreter(Path("not-a-program"), "echo hi"),
            OsError::kAccessDenied);
  EXPECT_EQ(os_->RunInterpreter(Path("no-such-program"), "echo hi"),
            OsError::kNotFound);
  // No child of a failed start is left to reap.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(OsTest, RunInterpreterPassesTheCommandAsOneArgumentAndWaits) {
  const fs::path record = root_ / "arguments.txt";
  const fs::path script = root_ / "interpreter.sh";
  // The pause makes an interpreter that is not waited for miss the check.
  WriteFile(script,
            "#!/bin/sh\nsleep 0.3\nfor a in \"$@\"; do printf '%s\\n' "
            "\"$a\"; done > '" +
                record.string() + "'\n");
  fs::permissions(script, fs::perms::owner_all);
  const std::string command = "echo \"a  b\" 'c' $HOME > out.txt & del *.*";

  ASSERT_EQ(os_->RunInterpreter(script.string(), command), OsError::kNone);
  EXPECT_EQ(ReadFile(record), "/C\n" + command + "\n");
  EXPECT_FALSE(fs::exists(root_ / "out.txt"));
}

TEST_F(OsTest, AHoldFindsTheFileThatAnInterpreterMadeAfterItsNameWasMissing) {
  WriteFile(root_ / "source.ini", "new");
  const fs::path script = root_ / "interpreter.sh";
  WriteFile(script,
            "#!/bin/sh\necho made > '" + (root_ / "made.ini").string() + "'\n");
  fs::permissions(script, fs::perms::owner_all);
  Handle source = 0;
  ASSERT_EQ(os_->Open(Path("source.ini"), Access::kRead, &source),
            OsError::kNone);
  std::string resolved;
  ASSERT_EQ(os_->ResolveLinks(Path("made.ini"), &resolved), OsError::kNone);
  ASSERT_EQ(os_->RunInterpreter(script.string(), "copy"), OsError::kNone);
  Handle hold = kNoHandle;
  EXPECT_EQ(os_->HoldTarget(source, resolved, &hold), OsError::kNone);
  if (hold != kNoHandle) os_->Close(hold);
  os_->Close(source);
}

TEST_F(OsTest, EnvironmentSpellsNamesAsTheSystemCompares) {
  ASSERT_EQ(setenv("Mw_Probe", "Is=Kept", 1), 0);
  const std::vector<std::string> entries = os_->Environment();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "Mw_Probe=Is=Kept"), 1);
}

// Standard descriptors swapped for pipes and terminals; POSIX only.

TEST_F(OsTest, ReplaceByCopyFailingMidwayLeavesTargetAndNoTemporary) {
  WriteFile(root_ / "source.bin", AwkwardBytes());
  WriteFile(root_ / "target.bin", "old");
  // A file-size limit stops the copy partway with EFBIG.
  rlimit saved_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
  rlimit small_limit = saved_limit;
  small_limit.rlim_cur = 100 * 1024;
  void (*saved_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small_limit), 0);
  const OsError error =
      ReplaceByCopy(*os_, Path("source.bin"), Path("target.bin"));
  setrlimit(RLIMIT_FSIZE, &saved_limit);
  signal(SIGXFSZ, saved_handler);

  EXPECT_EQ(error, OsError::kDiskFull);
  EXPECT_EQ(ReadFile(root_ / "target.bin"), "old");
  EXPECT_EQ(EntriesOf(root_),
            (std::set<std::string>{"source.bin", "target.bin"}));
}

TEST_F(OsTest, WriteStdoutSurvivesAClosedPipe) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  dup2(ends[1], STDOUT_FILENO);
  close(ends[1]);
  const std::unique_ptr<Os> os = MakeSystemOs();
  EXPECT_FALSE(os->StdoutIsConsole());
  os->WriteStdout("nobody reads this");
  dup2(saved, STDOUT_FILENO);
  close(saved);
}

TEST_F(OsTest, AwaitKeyTakesOneNewKeyQuietlyAndRestoresTheTerminal) {
  // Standard input may be closed; its number must not go to the terminal.
  if (fcntl(STDIN_FILENO, F_GETFD) < 0) open("/dev/null", O_RDONLY);
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminals here";
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  termios before;
  ASSERT_EQ(tcgetattr(terminal, &before), 0);
  before.c_lflag |= ICANON | ECHO;
  ASSERT_EQ(tcsetattr(terminal, TCSANOW, &before), 0);

  // Typed before the prompt: must be thrown away. Its echo shows it has
  // reached the terminal's queue.
  ASSERT_EQ(write(master, "ab", 2), 2);
  char echo[2];
  ASSERT_EQ(read(master, echo, 2), 2);

  const int saved_stdin = dup(STDIN_FILENO);
  dup2(terminal, STDIN_FILENO);
  const std::unique_ptr<Os> os = MakeSystemOs();
  EXPECT_TRUE(os->StdinIsConsole());
  std::thread typist([master, terminal] {
    // The key is pressed once the wait has begun, or after a long while.
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::seconds(5);
    termios now;
    while (tcgetattr(terminal, &now) == 0 && (now.c_lflag & ICANON) != 0 &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(write(master, "x", 1), 1);
  });
  os->AwaitKey();
  typist.join();
  dup2(saved_stdin, STDIN_FILENO);
  close(saved_stdin);

  termios after;
  ASSERT_EQ(tcgetattr(terminal, &after), 0);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  for (std::size_t i = 0; i < NCCS; ++i) {
    EXPECT_EQ(after.c_cc[i], before.c_cc[i]) << "c_cc[" << i << "]";
  }

  // Nothing left unread on the terminal, and nothing echoed.
  termios drain = after;
  drain.c_lflag &= ~static_cast<tcflag_t>(ICANON);
  drain.c_cc[VMIN] = 0;
  drain.c_cc[VTIME] = 2;
  ASSERT_EQ(tcsetattr(terminal, TCSANOW, &drain), 0);
  char left[8];
  EXPECT_EQ(read(terminal, left, sizeof left), 0);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  EXPECT_EQ(read(master, left, sizeof left), -1);
  close(terminal);
  close(master);
}

TEST_F(OsTest, ALinkIsFollowedOnlyThroughWhatNobodyElseMayChange) {
  if (geteuid() != 0) GTEST_SKIP() << "only root plants another's entries";
  constexpr uid_t kOther = 65534;
  // Directories as root leaves them, as others may write them, with the
  // sticky bit, and another account's; a link of another account's to
  // root's directory.
  const struct {
    const char* name;
    uid_t owner;
    mode_t mode;
  } kDirectories[] = {{"roots", 0, 0755},
                      {"open", 0, 0777},
                      {"sticky", 0, 01777},
                      {"theirs", kOther, 0755}};
  for (const auto& directory : kDirectories) {
    fs::create_directory(root_ / directory.name);
    WriteFile(root_ / directory.name / "file.ini", directory.name);
    ASSERT_EQ(chown(Path(directory.name).c_str(), directory.owner, 0), 0);
    ASSERT_EQ(chmod(Path(directory.name).c_str(), directory.mode), 0);
  }
  fs::create_symlink("roots", root_ / "their.lnk");
  ASSERT_EQ(lchown(Path("their.lnk").c_str(), kOther, kOther), 0);
  // Root's own links through each.
  const struct {
    const char* link;
    const char* to;
    OsError error;
  } kCases[] = {
      {"a.lnk", "roots/file.ini", OsError::kNone},
      {"b.lnk", "sticky/file.ini", OsError::kNone},
      {"c.lnk", "open/file.ini", OsError::kAccessDenied},
      {"d.lnk", "theirs/file.ini", OsError::kAccessDenied},
      {"e.lnk", "their.lnk/file.ini", OsError::kAccessDenied},
      {"f.lnk", "theirs/../roots/file.ini", OsError::kAccessDenied},
      {"g.lnk", "roots/../roots/file.ini", OsError::kNone},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.to);
    fs::create_symlink(c.to, root_ / c.link);
    Handle handle = kNoHandle;
    EXPECT_EQ(os_->Open(Path(c.link), Access::kRead, &handle), c.error);
    if (handle != kNoHandle) os_->Close(handle);
    std::string resolved;
    EXPECT_EQ(os_->ResolveLinks(Path(c.link), &resolved), c.error);
    EXPECT_EQ(ReplaceByCopy(*os_, Path(c.link), Path("copy.ini")), c.error);
  }
}

TEST_F(OsTest, NoLinkIsFollowedInACurrentDirectoryOthersMayChange) {
  if (geteuid() != 0) GTEST_SKIP() << "only root plants another's entries";
  constexpr uid_t kOther = 65534;
  WriteFile(root_ / "file.ini", "root's");
  // The current directory, and whether root's own link there is followed:
  // whoever else may rename an entry there may move a link in.
  const struct {
    const char* name;
    uid_t owner;
    mode_t mode;
    OsError error;
  } kCases[] = {{"roots", 0, 0755, OsError::kNone},
                {"sticky", 0, 01777, OsError::kNone},
                {"open", 0, 0777, OsError::kAccessDenied},
                {"group", 0, 0775, OsError::kAccessDenied},
                {"theirs", kOther, 0755, OsError::kAccessDenied}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::create_directory(root_ / c.name);
    fs::create_symlink(root_ / "file.ini", root_ / c.name / "a.lnk");
    fs::create_symlink("../file.ini", root_ / c.name / "b.lnk");
    ASSERT_EQ(chown(Path(c.name).c_str(), c.owner, 0), 0);
    ASSERT_EQ(chmod(Path(c.name).c_str(), c.mode), 0);
    fs::current_path(root_ / c.name);
    os_ = MakeSystemOs();
    for (const char* link : {"a.lnk", "b.lnk"}) {
      SCOPED_TRACE(link);
      const std::string name = os_->FullName(link);
      Handle handle = kNoHandle;
      EXPECT_EQ(os_->Open(name, Access::kRead, &handle), c.error);
      if (handle != kNoHandle) os_->Close(handle);
      std::string resolved;
      EXPECT_EQ(os_->ResolveLinks(name, &resolved), c.error);
      EXPECT_EQ(ReplaceByCopy(*os_, name, os_->FullName("copy.ini")), c.error);
      EXPECT_EQ(ReplaceByNewFile(*os_, name, kNoHandle, &handle), c.error);
      if (handle != kNoHandle) os_->Close(handle);
      EXPECT_TRUE(fs::is_symlink(root_ / c.name / link));
    }
    // Nor is a named interpreter started where links are not followed.
    EXPECT_EQ(os_->MayStartInterpreter("/bin/sh"), c.error == OsError::kNone);
  }
  // Where the links were followed, the last of them put a new file there.
  EXPECT_EQ(ReadFile(root_ / "file.ini"), "");
}

/// Makes `path` one kind of entry that is no regular file.
using Planter = void (*)(const fs::path& path);

TEST_F(OsTest, TheTurnTakesThePlaceOfWhatIsNoFileOfItsOwn) {
  const struct {
    const char* kind;
    Planter plant;
  } kCases[] = {
      {"a FIFO", [](const fs::path& path) { mkfifo(path.c_str(), 0666); }},
      {"a directory", [](const fs::path& path) { fs::create_directory(path); }},
      {"a link to nothing",
       [](const fs::path& path) { fs::create_symlink("absent", path); }},
      {"a link to a file",
       [](const fs::path& path) { fs::create_symlink("/etc/passwd", path); }},
      {"a link to the directory",
       [](const fs::path& path) { fs::create_symlink(".", path); }},
  };
  fs::current_path(root_);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.kind);
    c.plant(root_ / "mw_inst3.lck");
    const std::unique_ptr<Os> os = MakeSystemOs();
    ASSERT_EQ(os->TakeTurn(std::nullopt), OsError::kNone);
    EXPECT_TRUE(
        fs::is_regular_file(fs::symlink_status(root_ / "mw_inst3.lck")));
    EXPECT_EQ(EntriesOf(root_), std::set<std::string>{"mw_inst3.lck"});
    os->EndTurn();
    EXPECT_EQ(EntriesOf(root_), std::set<std::string>{});
  }
  // A directory that holds entries cannot go: the run may not take its
  // turn, nor go on without it.
  fs::create_directories(root_ / "mw_inst3.lck" / "entry");
  const std::unique_ptr<Os> os = MakeSystemOs();
  EXPECT_EQ(os->TakeTurn(std::nullopt), OsError::kAccessDenied);
  EXPECT_TRUE(fs::is_directory(root_ / "mw_inst3.lck" / "entry"));
}

TEST_F(OsTest, ARunThatFindsTheTurnTakenWaitsForIt) {
  fs::current_path(root_);
  const std::unique_ptr<Os> first = MakeSystemOs();
  const std::unique_ptr<Os> second = MakeSystemOs();
  ASSERT_EQ(first->TakeTurn(std::nullopt), OsError::kNone);
  EXPECT_EQ(second->TakeTurn(std::chrono::milliseconds(50)),
            OsError::kSharingViolation);
  first->EndTurn();
  EXPECT_EQ(second->TakeTurn(std::chrono::milliseconds(50)), OsError::kNone);
  second->EndTurn();
  EXPECT_EQ(EntriesOf(root_), std::set<std::string>{});
}

TEST_F(OsTest, RootStartsAScriptOnlyWhereEveryInterpreterOfItsLineIsRoots) {
  if (geteuid() != 0) GTEST_SKIP() << "the check is made as root alone";
  constexpr uid_t kOther = 65534;
  const auto script = [this](const std::string& name, const std::string& line,
                             uid_t owner) {
    WriteFile(root_ / name, line + "\n");
    ASSERT_EQ(chown(Path(name).c_str(), owner, owner), 0);
    ASSERT_EQ(chmod(Path(name).c_str(), 0755), 0);
  };
  script("theirs", "#!/bin/sh", kOther);
  script("roots", "#!/bin/sh", 0);
  const struct {
    std::string line;
    bool starts;
  } kCases[] = {
      {"#!/bin/sh", true},
      {"#! /bin/sh -e", true},
      {"#!" + Path("roots"), true},
      {"#!" + Path("theirs"), false},
      {"#!theirs", false},
      {"#!" + Path("absent"), false},
      {"#!" + Path("via-theirs"), false},
      {"no interpreter line", true},
  };
  script("via-theirs", "#!" + Path("theirs"), 0);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    script("cmd", c.line, 0);
    EXPECT_EQ(os_->MayStartInterpreter(Path("cmd")), c.starts);
  }
  // Four scripts deep at most: a deeper chain is refused unread.
  script("depth0", "#!/bin/sh", 0);
  for (int depth = 1; depth <= 4; ++depth) {
    script("depth" + std::to_string(depth),
           "#!" + Path("depth" + std::to_string(depth - 1)), 0);
  }
  EXPECT_TRUE(os_->MayStartInterpreter(Path("depth3")));
  EXPECT_FALSE(os_->MayStartInterpreter(Path("depth4")));
}

/// Puts `value` into `bytes` at `at` as a word of `size` bytes, most
/// significant first where `big`.
void PutWord(std::string* bytes, std::size_t at, std::uint64_t value,
             std::size_t size, bool big) {
  if (bytes->size() < at + size) bytes->resize(at + size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    (*bytes)[at + (big ? size - 1 - i : i)] =
        static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}

/// What a program's ELF headers name, for ElfImage.
struct ElfNames {
  bool wide = true;  ///< 64-bit words, else 32-bit
  bool big = false;  ///< most significant byte first
  std::string loader;
  std::uint64_t path_tag = 0;  ///< 15 for DT_RPATH, 29 for DT_RUNPATH
  std::string paths;
  /// Where the loader maps the file; a dynamic section whose strings lie
  /// elsewhere cannot be read.
  std::uint64_t mapped_at = 0x10000;
};

/// ElfNames, all of them given.
ElfNames Names(bool wide, bool big, const std::string& loader,
               std::uint64_t path_tag = 0, const std::string& paths = "",
               std::uint64_t mapped_at = 0x10000) {
  return ElfNames{wide, big, loader, path_tag, paths, mapped_at};
}

/// The headers of an ELF program that names `names`: its header, three
/// segments (the file mapped, the loader, the dynamic section), the
/// loader's name, the dynamic section and its strings.
std::string ElfImage(const ElfNames& names) {
  const bool big = names.big;
  const std::size_t word = names.wide ? 8 : 4;
  const std::size_t entry = names.wide ? 56 : 32;
  constexpr std::size_t kTable = 64;
  const std::size_t loader_at = kTable + 3 * entry;
  const std::size_t dynamic_at = loader_at + 256;
  const std::size_t strings_at = dynamic_at + 3 * 2 * word;
  std::string bytes =
      "\x7f"
      "ELF";
  bytes += static_cast<char>(names.wide ? 2 : 1);
  bytes += static_cast<char>(big ? 2 : 1);
  bytes += '\1';
  PutWord(&bytes, 16, 2, 2, big);  // an executable
  PutWord(&bytes, names.wide ? 32 : 28, kTable, word, big);
  PutWord(&bytes, names.wide ? 54 : 42, entry, 2, big);
  PutWord(&bytes, names.wide ? 56 : 44, 3, 2, big);
  const std::size_t end = strings_at + names.paths.size() + 2;
  const auto segment = [&](std::size_t index, std::uint32_t type,
                           std::uint64_t offset, std::uint64_t address,
                           std::uint64_t size) {
    const std::size_t at = kTable + index * entry;
    PutWord(&bytes, at, type, 4, big);
    PutWord(&bytes, at + (names.wide ? 8 : 4), offset, word, big);
    PutWord(&bytes, at + (names.wide ? 16 : 8), address, word, big);
    PutWord(&bytes, at + (names.wide ? 32 : 16), size, word, big);
  };
  segment(0, 1, 0, names.mapped_at, end);
  segment(1, names.loader.empty() ? 4 : 3, loader_at, 0,
          names.loader.size() + 1);
  segment(2, 2, dynamic_at, 0, 3 * 2 * word);
  bytes.resize(end, '\0');
  bytes.replace(loader_at, names.loader.size(), names.loader);
  PutWord(&bytes, dynamic_at, 5, word, big);  // the strings
  PutWord(&bytes, dynamic_at + word, 0x10000 + strings_at, word, big);
  PutWord(&bytes, dynamic_at + 2 * word, names.path_tag, word, big);
  PutWord(&bytes, dynamic_at + 3 * word, 1, word, big);
  bytes.replace(strings_at + 1, names.paths.size(), names.paths);
  return bytes;
}

TEST_F(OsTest, RootStartsAProgramOnlyWhereItsLoaderAndRunPathAreRoots) {
  if (geteuid() != 0) GTEST_SKIP() << "the check is made as root alone";
  constexpr uid_t kOther = 65534;
  fs::create_directory(root_ / "theirs");
  ASSERT_EQ(chown(Path("theirs").c_str(), kOther, kOther), 0);
  constexpr std::uint64_t kRpath = 15;
  constexpr std::uint64_t kRunpath = 29;
  const struct {
    const char* name;
    ElfNames names;
    bool starts;
  } kCases[] = {
      {"64 little, root's loader", Names(true, false, "/bin/sh"), true},
      {"64 little, relative loader", Names(true, false, "ld.so"), false},
      {"64 big, relative loader", Names(true, true, "ld.so"), false},
      {"32 little, relative loader", Names(false, false, "ld.so"), false},
      {"32 big, root's loader", Names(false, true, "/bin/sh"), true},
      {"32 big, relative loader", Names(false, true, "ld.so"), false},
      {"32 big, their loader", Names(false, true, Path("theirs/ld.so")), false},
      // The kernel maps a loader as it is, and reads no loader it names.
      {"a loader that names a relative one",
       Names(true, false, Path("via-relative")), true},
      {"run path of root's", Names(true, false, "", kRunpath, "/usr/lib:/lib"),
       true},
      {"rpath .", Names(true, false, "", kRpath, "."), false},
      {"runpath .", Names(true, false, "", kRunpath, "."), false},
      {"32 big, runpath .", Names(false, true, "", kRunpath, "."), false},
      {"an empty entry", Names(true, false, "", kRunpath, "/usr/lib:"), false},
      {"$ORIGIN", Names(true, false, "", kRpath, "$ORIGIN:${ORIGIN}/lib"),
       true},
      {"$ORIGIN above", Names(true, false, "", kRpath, "${ORIGIN}/.."), false},
      {"$ORIGIN to theirs",
       Names(true, false, "", kRunpath, "${ORIGIN}/theirs"), false},
      // Others may add names to a sticky directory.
      {"a sticky directory", Names(true, false, "", kRpath, "/tmp"), false},
      {"missing in a sticky directory",
       Names(true, false, "", kRunpath, "/tmp/mw-missing/lib"), false},
      {"their directory", Names(true, false, "", kRpath, Path("theirs")),
       false},
      {"a missing directory of root's",
       Names(true, false, "", kRpath, "/usr/lib/mw-missing/lib"), true},
      {"another token", Names(true, false, "", kRpath, "/usr/$LIB"), false},
      {"strings the loader does not map",
       Names(true, false, "", kRpath, "/usr/lib", 0x20000), false},
  };
  // A loader of root's whose own loader is relative; root's loader in
  // their directory.
  WriteFile(root_ / "via-relative", ElfImage(Names(true, false, "ld.so")));
  WriteFile(root_ / "theirs/ld.so", ElfImage(Names(true, false, "/bin/sh")));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteFile(root_ / "program", ElfImage(c.names));
    ASSERT_EQ(chmod(Path("program").c_str(), 0755), 0);
    EXPECT_EQ(os_->MayStartInterpreter(Path("program")), c.starts);
  }
  // What cannot be read as a program's headers is refused.
  const std::string whole = ElfImage(Names(true, false, "/bin/sh"));
  std::string table_beyond = whole;
  PutWord(&table_beyond, 32, 1 << 20, 8, false);
  std::string wrong_class = whole;
  wrong_class[4] = 3;
  for (const std::string& bytes : {whole.substr(0, 40), table_beyond,
                                   wrong_class, whole.substr(0, 64 + 56)}) {
    WriteFile(root_ / "program", bytes);
    EXPECT_FALSE(os_->MayStartInterpreter(Path("program")));
  }
}

}  // namespace
}  // namespace runtime
