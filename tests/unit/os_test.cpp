// Tests of the real operating-system seam, each in a fresh directory.
#include "runtime/os/os.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/files/replace.h"

#ifndef _WIN32
// FIFOs, descriptors, processes and terminals have no portable spelling.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#endif

namespace runtime {
namespace {

namespace fs = std::filesystem;

/// Everything in the file at `path`.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/// Makes the file at `path` hold exactly `bytes`.
void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

/// The names directly inside `directory`.
std::set<std::string> EntriesOf(const fs::path& directory) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

/// Bytes that any translation would spoil: NUL, Ctrl-Z, CR, LF, high bits,
/// spanning several copy blocks and ending inside one.
std::string AwkwardBytes() {
  std::string bytes = std::string("\0\x1A\r\n\r\x1A\0\n\xFF", 9);
  std::mt19937 random(7);
  while (bytes.size() < 600 * 1024 + 7) {
    bytes.push_back(static_cast<char>(random()));
  }
  return bytes;
}

class OsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_cwd_ = fs::current_path();
    const std::string unique =
        std::to_string(std::random_device{}()) + "_" +
        ::testing::UnitTest::GetInstance()->current_test_info()->name();
    root_ = fs::canonical(fs::temp_directory_path()) / ("mw_os_" + unique);
    fs::create_directories(root_);
    os_ = MakeSystemOs();
  }

  void TearDown() override {
    fs::current_path(saved_cwd_);
    // Files without write permission cannot be removed everywhere.
    std::error_code ignored;
    for (const fs::directory_entry& entry :
         fs::recursive_directory_iterator(root_, ignored)) {
      fs::permissions(entry.path(), fs::perms::owner_write,
                      fs::perm_options::add, ignored);
    }
    fs::remove_all(root_, ignored);
  }

  /// The full name of `relative` inside the test directory.
  std::string Path(const std::string& relative) const {
    return (root_ / relative).make_preferred().string();
  }

  /// Everything readable through the seam from the file at `full_name`.
  std::string ReadThroughOs(const std::string& full_name) {
    Handle handle = 0;
    EXPECT_EQ(os_->Open(full_name, Access::kRead, &handle), OsError::kNone);
    std::string bytes;
    char buffer[4096];
    std::size_t count = 0;
    while (os_->Read(handle, buffer, sizeof buffer, &count) == OsError::kNone &&
           count > 0) {
      bytes.append(buffer, count);
    }
    EXPECT_EQ(os_->Close(handle), OsError::kNone);
    return bytes;
  }

  fs::path saved_cwd_;
  fs::path root_;
  std::unique_ptr<Os> os_;
};

TEST_F(OsTest, NameLengthCountsCharacters) {
  // Full names on Windows come from the system and are always UTF-8, so
  // other bytes are counted on Linux alone.
  constexpr std::size_t kNotOnWindows = 0;
  const struct {
    std::string name;
    std::size_t posix;    // code points of valid UTF-8, else bytes
    std::size_t windows;  // UTF-16 code units
  } kCases[] = {
      {"/game/rune.ini", 14, 14},
      {"/\xD0\x98\xD0\xB3\xD1\x80\xD1\x8B", 5, 5},  // Cyrillic
      {"/\xE6\x97\xA5\xE6\x9C\xAC", 3, 3},          // Japanese
      {"/\xF0\x9F\x8E\xAE", 2, 3},                  // beyond U+FFFF
      {"/\xD0\x98\xFF", 4, kNotOnWindows},          // not UTF-8
      {"/\xC0\xAF", 3, kNotOnWindows},              // an overlong form
      {"/\xED\xA0\x80", 4, kNotOnWindows},          // a surrogate
      {"/\xE6\x97", 3, kNotOnWindows},              // cut short
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    if (c.windows != kNotOnWindows) {
      EXPECT_EQ(os_->NameLength(c.name), c.windows);
    }
#else
    EXPECT_EQ(os_->NameLength(c.name), c.posix);
#endif
  }
}

TEST_F(OsTest, FullNameTakesTheSpellingOfExistingEntries) {
  fs::create_directory(root_ / "Dir");
  WriteFile(root_ / "Dir" / "Rune.ini", "x");
  WriteFile(root_ / "a[1].ini", "x");
  fs::current_path(root_);

  const struct {
    std::string name;
    std::string expected;
  } kCases[] = {
      {"dir/rune.ini", "Dir/Rune.ini"},
      {"DIR\\RUNE.INI", "Dir/Rune.ini"},
      {".\\dir//../DIR/./rune.INI", "Dir/Rune.ini"},
      {"dir/New.TXT", "Dir/New.TXT"},
      {"Missing\\ReadMe.txt", "Missing/ReadMe.txt"},
      // Only A-Z and a-z fold: '[' and '{' differ by the same bit.
      {"A{1}.INI", "A{1}.INI"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(os_->FullName(c.name), Path(c.expected));
  }
  EXPECT_EQ(os_->FullName(root_.string() + "/DIR/rune.ini"),
            Path("Dir/Rune.ini"));
}

TEST_F(OsTest, FullNameChoosesOneOfEntriesDifferingOnlyInCase) {
  WriteFile(root_ / "rune.ini", "lower");
  WriteFile(root_ / "RUNE.INI", "upper");
  WriteFile(root_ / "Rune.ini", "mixed");
  if (EntriesOf(root_).size() != 3) {
    GTEST_SKIP() << "the file system ignores letter case";
  }
  fs::current_path(root_);
  for (const char* spelling :
       {"rune.ini", "RUNE.INI", "Rune.Ini", "rUNE.ini"}) {
    SCOPED_TRACE(spelling);
    const std::string full_name = os_->FullName(spelling);
    EXPECT_EQ(full_name, Path("RUNE.INI"));
    EXPECT_EQ(ReadThroughOs(full_name), "upper");
  }
}

TEST_F(OsTest, OpenTellsMissingFilesFromMissingDirectories) {
  fs::create_directory(root_ / "Dir");
  const struct {
    std::string name;
    Access access;
    OsError expected;
  } kCases[] = {
      {"none.ini", Access::kRead, OsError::kNotFound},
      {"Dir/none.ini", Access::kReadWrite, OsError::kNotFound},
      {"NoDir/none.ini", Access::kRead, OsError::kPathNotFound},
      {"NoDir/Deeper/none.ini", Access::kWrite, OsError::kPathNotFound},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Handle handle = 0;
    EXPECT_EQ(os_->Open(Path(c.name), c.access, &handle), c.expected);
  }
}

TEST_F(OsTest, FilesAreReadWrittenAndCutAsBytes) {
  const std::string name = Path("data.bin");
  Handle handle = 0;
  ASSERT_EQ(os_->Create(name, &handle), OsError::kNone);
  std::size_t count = 0;
  ASSERT_EQ(os_->Write(handle, "hello\r\n\x1A world", 14, &count),
            OsError::kNone);
  EXPECT_EQ(count, 14u);
  std::int64_t position = -1;
  ASSERT_EQ(os_->Seek(handle, -7, SeekOrigin::kEnd, &position), OsError::kNone);
  EXPECT_EQ(position, 7);
  ASSERT_EQ(os_->Truncate(handle), OsError::kNone);
  ASSERT_EQ(os_->Seek(handle, 0, SeekOrigin::kEnd, &position), OsError::kNone);
  EXPECT_EQ(position, 7);
  ASSERT_EQ(os_->Seek(handle, 2, SeekOrigin::kBegin, &position),
            OsError::kNone);
  char buffer[16];
  ASSERT_EQ(os_->Read(handle, buffer, sizeof buffer, &count), OsError::kNone);
  EXPECT_EQ(std::string(buffer, count), "llo\r\n");
  ASSERT_EQ(os_->Read(handle, buffer, sizeof buffer, &count), OsError::kNone);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(os_->Close(handle), OsError::kNone);

  // Opening keeps the contents; creating again empties the file.
  ASSERT_EQ(os_->Open(name, Access::kReadWrite, &handle), OsError::kNone);
  ASSERT_EQ(os_->Close(handle), OsError::kNone);
  EXPECT_EQ(ReadFile(name), "hello\r\n");
  ASSERT_EQ(os_->Create(name, &handle), OsError::kNone);
  ASSERT_EQ(os_->Close(handle), OsError::kNone);
  EXPECT_EQ(ReadFile(name), "");
}

TEST_F(OsTest, FileWithoutWritePermissionIsOnlyRead) {
  const fs::path locked = root_ / "locked.ini";
  WriteFile(locked, "keep me");
  WriteFile(root_ / "source.ini", "new contents");
  fs::permissions(locked, fs::perms::owner_read | fs::perms::group_read |
                              fs::perms::others_read);

  Handle handle = 0;
  EXPECT_EQ(os_->Open(locked.string(), Access::kWrite, &handle),
            OsError::kAccessDenied);
  EXPECT_EQ(os_->Open(locked.string(), Access::kReadWrite, &handle),
            OsError::kAccessDenied);
  EXPECT_EQ(os_->Create(locked.string(), &handle), OsError::kAccessDenied);
  EXPECT_EQ(os_->Remove(locked.string()), OsError::kAccessDenied);
  EXPECT_EQ(ReplaceByCopy(*os_, Path("source.ini"), locked.string()),
            OsError::kAccessDenied);

  EXPECT_EQ(ReadThroughOs(locked.string()), "keep me");
  EXPECT_EQ(EntriesOf(root_),
            (std::set<std::string>{"locked.ini", "source.ini"}));
}

TEST_F(OsTest, RemoveDeletesOnlyFiles) {
  WriteFile(root_ / "gone.ini", "x");
  fs::create_directory(root_ / "Dir");
  const struct {
    std::string name;
    OsError expected;
  } kCases[] = {
      {"gone.ini", OsError::kNone},
      {"gone.ini", OsError::kNotFound},
      {"NoDir/gone.ini", OsError::kPathNotFound},
      {"Dir", OsError::kAccessDenied},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(os_->Remove(Path(c.name)), c.expected);
  }
  EXPECT_EQ(EntriesOf(root_), std::set<std::string>{"Dir"});
}

TEST_F(OsTest, ReplaceByCopyCopiesEveryByteAndKeepsPermissions) {
  const std::string bytes = AwkwardBytes();
  WriteFile(root_ / "source.bin", bytes);
  WriteFile(root_ / "target.bin", "old contents");
  fs::permissions(root_ / "target.bin", fs::perms::owner_read |
                                            fs::perms::owner_write |
                                            fs::perms::group_read);
  const fs::perms before = fs::status(root_ / "target.bin").permissions();

  ASSERT_EQ(ReplaceByCopy(*os_, Path("source.bin"), Path("target.bin")),
            OsError::kNone);
  EXPECT_TRUE(ReadFile(root_ / "target.bin") == bytes);
  EXPECT_TRUE(ReadFile(root_ / "source.bin") == bytes);
  EXPECT_EQ(fs::status(root_ / "target.bin").permissions(), before);

  // A new target gets what any newly made file gets.
  WriteFile(root_ / "reference.bin", "");
  ASSERT_EQ(ReplaceByCopy(*os_, Path("source.bin"), Path("new.bin")),
            OsError::kNone);
  EXPECT_TRUE(ReadFile(root_ / "new.bin") == bytes);
  EXPECT_EQ(fs::status(root_ / "new.bin").permissions(),
            fs::status(root_ / "reference.bin").permissions());

  // Onto itself: read wholly before anything is replaced.
  ASSERT_EQ(ReplaceByCopy(*os_, Path("new.bin"), Path("new.bin")),
            OsError::kNone);
  EXPECT_TRUE(ReadFile(root_ / "new.bin") == bytes);

  EXPECT_EQ(EntriesOf(root_),
            (std::set<std::string>{"new.bin", "reference.bin", "source.bin",
                                   "target.bin"}));
}

TEST_F(OsTest, FailedReplaceByCopyLeavesTargetAsItWas) {
  WriteFile(root_ / "source.ini", "new");
  WriteFile(root_ / "target.ini", "old");
  fs::create_directory(root_ / "Dir");
  const std::set<std::string> entries = EntriesOf(root_);
  const struct {
    std::string source;
    std::string target;
    OsError expected;
  } kCases[] = {
      {"missing.ini", "target.ini", OsError::kNotFound},
      {"NoDir/missing.ini", "target.ini", OsError::kPathNotFound},
      {"Dir", "target.ini", OsError::kAccessDenied},
      {"source.ini", "Dir", OsError::kAccessDenied},
      {"source.ini", "NoDir/target.ini", OsError::kPathNotFound},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.source + " -> " + c.target);
    EXPECT_EQ(ReplaceByCopy(*os_, Path(c.source), Path(c.target)), c.expected);
    EXPECT_EQ(ReadFile(root_ / "target.ini"), "old");
    EXPECT_EQ(EntriesOf(root_), entries);
    EXPECT_TRUE(fs::is_empty(root_ / "Dir"));
  }
}

TEST_F(OsTest, ReplaceByCopyThroughSymbolicLinkReplacesWhatItNames) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links need privileges on Windows";
#endif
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
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links need privileges on Windows";
#endif
  WriteFile(root_ / "source.ini", "new");
  fs::create_symlink(root_ / "missing.ini", root_ / "dangling.lnk");
  fs::create_symlink("dangling.lnk", root_ / "chain.lnk");
  for (const std::string link : {"dangling.lnk", "chain.lnk"}) {
    SCOPED_TRACE(link);
    Handle handle = 0;
    EXPECT_EQ(os_->Open(Path(link), Access::kReadWrite, &handle),
              OsError::kNotFound);
    EXPECT_EQ(os_->Create(Path(link), &handle), OsError::kAccessDenied);
    EXPECT_EQ(ReplaceByCopy(*os_, Path("source.ini"), Path(link)),
              OsError::kAccessDenied);
  }
  EXPECT_EQ(EntriesOf(root_),
            (std::set<std::string>{"chain.lnk", "dangling.lnk", "source.ini"}));
}

#ifndef _WIN32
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
    EXPECT_EQ(os_->Create(Path(link), &handle), OsError::kAccessDenied);
    EXPECT_EQ(ReplaceByCopy(*os_, Path(link), Path("copy.ini")),
              OsError::kAccessDenied);
    EXPECT_EQ(ReplaceByCopy(*os_, Path("source.ini"), Path(link)),
              OsError::kAccessDenied);
    EXPECT_EQ(EntriesOf(root_), entries);
  }
  EXPECT_EQ(ReadFile(root_ / "secret.ini"), "secret");
  // Removing a link never touches what it names.
  ASSERT_EQ(os_->Remove(Path("theirs.lnk")), OsError::kNone);
  EXPECT_EQ(ReadFile(root_ / "secret.ini"), "secret");
}

TEST_F(OsTest, ClearReadOnlyReachesTheFileAsOpenDoes) {
  // Without read permission too: a copy made under a umask that takes
  // every bit is still made writable.
  const std::string kFiles[] = {"plain.ini", "mine.ini", "theirs.ini"};
  for (const std::string& name : kFiles) {
    WriteFile(root_ / name, "x");
    ASSERT_EQ(chmod(Path(name).c_str(), 0), 0);
  }
  fs::create_symlink("mine.ini", root_ / "mine.lnk");
  fs::create_symlink("theirs.ini", root_ / "theirs.lnk");
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(lchown(Path("theirs.lnk").c_str(), 65534, 65534), 0);
  }
  for (const char* name : {"plain.ini", "mine.lnk", "theirs.lnk"}) {
    os_->ClearReadOnly(Path(name));
  }
  const struct {
    std::string file;
    mode_t mode;
  } kExpected[] = {
      {"plain.ini", S_IWUSR},
      {"mine.ini", S_IWUSR},
      // Only root can plant a link of another account's.
      {"theirs.ini", root ? mode_t{0} : mode_t{S_IWUSR}},
  };
  for (const auto& c : kExpected) {
    SCOPED_TRACE(c.file);
    struct stat status;
    ASSERT_EQ(stat(Path(c.file).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, c.mode);
  }
}

TEST_F(OsTest, AccessIsTakenFromTheModelOrLimitedByIt) {
  const bool root = geteuid() == 0;
  // Another owner and group than the process's; only root may give them.
  const uid_t owner = root ? 65534 : geteuid();
  const gid_t group = root ? 100 : getegid();
  const struct {
    mode_t model;
    mode_t file;
    mode_t taken;
    mode_t limited;
  } kCases[] = {
      {0600, 0644, 0600, 0600},
      {0640, 0606, 0640, 0600},
      {0444, 0666, 0644, 0644},
      {0660, 0600, 0660, 0600},
      // Set-id bits are the file's own, and never taken from the model.
      {04755, 02644, 0755, 02644},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.model) + " " + std::to_string(c.file));
    WriteFile(root_ / "model.ini", "m");
    WriteFile(root_ / "file.ini", "f");
    ASSERT_EQ(chmod(Path("model.ini").c_str(), c.model), 0);
    ASSERT_EQ(chown(Path("model.ini").c_str(), owner, group), 0);
    Handle model = 0;
    ASSERT_EQ(os_->Open(Path("model.ini"), Access::kRead, &model),
              OsError::kNone);
    for (const bool take : {true, false}) {
      ASSERT_EQ(chown(Path("file.ini").c_str(), geteuid(), getegid()), 0);
      ASSERT_EQ(chmod(Path("file.ini").c_str(), c.file), 0);
      Handle file = 0;
      ASSERT_EQ(os_->Open(Path("file.ini"), Access::kWrite, &file),
                OsError::kNone);
      EXPECT_EQ(
          take ? os_->TakeAccess(file, model) : os_->LimitAccess(file, model),
          OsError::kNone);
      ASSERT_EQ(os_->Close(file), OsError::kNone);
      struct stat status;
      ASSERT_EQ(stat(Path("file.ini").c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 07777, take ? c.taken : c.limited);
      EXPECT_EQ(status.st_uid, owner);
      EXPECT_EQ(status.st_gid, group);
    }
    ASSERT_EQ(os_->Close(model), OsError::kNone);
  }

  // A device is nobody's copy: it is left as it is.
  struct stat before;
  ASSERT_EQ(stat("/dev/null", &before), 0);
  Handle model = 0;
  Handle device = 0;
  ASSERT_EQ(os_->Open(Path("model.ini"), Access::kRead, &model),
            OsError::kNone);
  ASSERT_EQ(os_->Open("/dev/null", Access::kWrite, &device), OsError::kNone);
  EXPECT_EQ(os_->TakeAccess(device, model), OsError::kNone);
  EXPECT_EQ(os_->LimitAccess(device, model), OsError::kNone);
  os_->Close(device);
  os_->Close(model);
  struct stat after;
  ASSERT_EQ(stat("/dev/null", &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_gid, before.st_gid);
}

TEST_F(OsTest, FilesMadeToReceiveBytesAreTheOwnersAloneAtFirst) {
  // Even with nothing masked, nobody else may open it before it has the
  // access it is to have.
  const mode_t saved = umask(0);
  Handle handle = 0;
  const OsError created = os_->CreateNew(Path("new.ini"), &handle);
  ASSERT_EQ(created, OsError::kNone);
  struct stat status;
  ASSERT_EQ(stat(Path("new.ini").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_EQ(os_->GiveNormalAccess(handle), OsError::kNone);
  umask(saved);
  ASSERT_EQ(stat(Path("new.ini").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0666u);
  ASSERT_EQ(os_->Close(handle), OsError::kNone);
}

TEST_F(OsTest, NewFilesAreWritableUnderAnyUmask) {
  const mode_t saved = umask(0777);
  Handle handle = 0;
  const OsError created = os_->Create(Path("new.ini"), &handle);
  umask(saved);
  ASSERT_EQ(created, OsError::kNone);
  ASSERT_EQ(os_->Close(handle), OsError::kNone);
  struct stat status;
  ASSERT_EQ(stat(Path("new.ini").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, static_cast<mode_t>(S_IWUSR));
}
#endif

TEST_F(OsTest, WhatIsNotAFileIsRefusedWithoutWaiting) {
  WriteFile(root_ / "source.ini", "new");
  fs::create_directory(root_ / "Dir");
  std::vector<std::string> refused = {"Dir"};
#ifndef _WIN32
  // A FIFO with no other end would block an ordinary open.
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0666), 0);
  refused.push_back("fifo");
#endif
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    Handle handle = 0;
    for (Access access : {Access::kRead, Access::kWrite, Access::kReadWrite}) {
      EXPECT_EQ(os_->Open(Path(name), access, &handle), OsError::kAccessDenied);
    }
    EXPECT_EQ(os_->Create(Path(name), &handle), OsError::kAccessDenied);
    EXPECT_EQ(ReplaceByCopy(*os_, Path(name), Path("copy.ini")),
              OsError::kAccessDenied);
    EXPECT_EQ(ReplaceByCopy(*os_, Path("source.ini"), Path(name)),
              OsError::kAccessDenied);
  }
  EXPECT_FALSE(fs::exists(root_ / "copy.ini"));
}

TEST_F(OsTest, CreateNewNeverOpensOrFollowsAnExistingEntry) {
  WriteFile(root_ / "file.ini", "keep me");
  fs::create_directory(root_ / "Dir");
  std::vector<std::string> taken = {"file.ini", "Dir"};
#ifndef _WIN32
  // A link to a missing file must not make that file.
  fs::create_symlink(root_ / "made.ini", root_ / "dangling.lnk");
  taken.push_back("dangling.lnk");
#endif
  const std::set<std::string> entries = EntriesOf(root_);
  for (const std::string& name : taken) {
    SCOPED_TRACE(name);
    Handle handle = 0;
    EXPECT_EQ(os_->CreateNew(Path(name), &handle), OsError::kAlreadyExists);
  }
  EXPECT_EQ(ReadFile(root_ / "file.ini"), "keep me");
  EXPECT_EQ(EntriesOf(root_), entries);
}

TEST_F(OsTest, CopyBlockMovesBytesFromAnyFileToAnother) {
  const std::string bytes = AwkwardBytes();
  WriteFile(root_ / "source.bin", bytes);
  std::vector<std::string> sources = {Path("source.bin")};
#ifndef _WIN32
  // A device, which the kernel's own copy refuses: read and write serve.
  if (fs::exists("/dev/zero")) sources.push_back("/dev/zero");
#endif
  for (const std::string& source : sources) {
    SCOPED_TRACE(source);
    Handle from = 0;
    Handle to = 0;
    ASSERT_EQ(os_->Open(source, Access::kRead, &from), OsError::kNone);
    ASSERT_EQ(os_->Create(Path("copy.bin"), &to), OsError::kNone);
    std::size_t total = 0;
    std::size_t copied = 0;
    while (total < bytes.size() &&
           os_->CopyBlock(from, to, bytes.size() - total, &copied) ==
               OsError::kNone &&
           copied > 0) {
      total += copied;
    }
    EXPECT_EQ(total, bytes.size());
    EXPECT_EQ(os_->Close(from), OsError::kNone);
    EXPECT_EQ(os_->Close(to), OsError::kNone);
    const std::string copy = ReadFile(root_ / "copy.bin");
    EXPECT_TRUE(copy == (source == "/dev/zero" ? std::string(bytes.size(), '\0')
                                               : bytes));
  }
}

TEST_F(OsTest, WritingToAFullDeviceIsDiskFull) {
#ifdef _WIN32
  GTEST_SKIP() << "no always-full device on Windows";
#endif
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  Handle handle = 0;
  ASSERT_EQ(os_->Open("/dev/full", Access::kWrite, &handle), OsError::kNone);
  std::size_t count = 99;
  EXPECT_EQ(os_->Write(handle, "data", 4, &count), OsError::kDiskFull);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(os_->Close(handle), OsError::kNone);
}

TEST_F(OsTest, RunInterpreterThatCannotStartFails) {
  WriteFile(root_ / "not-a-program", "#!/bin/sh\n");
  const struct {
    std::string name;
    OsError expected;
  } kCases[] = {
      {"no-such-program", OsError::kNotFound},
      {"NoDir/no-such-program", OsError::kPathNotFound},
#ifndef _WIN32
      // No execute bit: refused even for root.
      {"not-a-program", OsError::kAccessDenied},
#endif
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(os_->RunInterpreter(Path(c.name), "echo hi"), c.expected);
  }
#ifndef _WIN32
  // No child of a failed start is left to reap.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
#endif
}

TEST_F(OsTest, RunInterpreterPassesTheCommandAsOneArgumentAndWaits) {
#ifdef _WIN32
  GTEST_SKIP() << "the recording interpreter is a shell script";
#endif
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

TEST_F(OsTest, EnvironmentSpellsNamesAsTheSystemCompares) {
  // Windows itself spells the interpreter's variable "ComSpec", and only a
  // name in capitals is found as COMSPEC.
#ifdef _WIN32
  ASSERT_EQ(_putenv_s("Mw_Probe", "Is=Kept"), 0);
  const std::string expected = "MW_PROBE=Is=Kept";
#else
  ASSERT_EQ(setenv("Mw_Probe", "Is=Kept", 1), 0);
  const std::string expected = "Mw_Probe=Is=Kept";
#endif
  const std::vector<std::string> entries = os_->Environment();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), expected), 1);
}

TEST_F(OsTest, AConsoleSharedWithWhatStartedTheTestsIsNotTheProgramsOwn) {
  // The tests are started from a terminal, a script or a test runner, or
  // have no console at all: a run there must never wait for a key.
  EXPECT_FALSE(os_->ConsoleClosesWithProgram());
}

#ifdef _WIN32
// What cmd.exe is given; only its copy reads COPYCMD.

/// `entry` with its name in capitals, as Environment spells it on Windows.
std::string WithCapitalName(std::string entry) {
  for (std::size_t i = 0; i < entry.size() && entry[i] != '='; ++i) {
    if (entry[i] >= 'a' && entry[i] <= 'z') entry[i] -= 'a' - 'A';
  }
  return entry;
}

bool IsAscii(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c & 0x80) == 0; });
}

TEST_F(OsTest, InterpreterGetsTheEnvironmentWithCopiesThatNeverAsk) {
  const char* comspec = std::getenv("COMSPEC");
  ASSERT_NE(comspec, nullptr);
  // Copied: setting a variable may move the environment's strings.
  const std::string interpreter = comspec;
  // With COPYCMD=/-Y cmd.exe's copy asks before it overwrites a file, a
  // question nobody sees behind "> nul", and the run waits for ever.
  ASSERT_EQ(_putenv_s("copycmd", "/-Y"), 0);
  ASSERT_EQ(_putenv_s("Mw_Probe", "Is=Kept"), 0);
  const std::vector<std::string> own = os_->Environment();
  fs::current_path(root_);
  const OsError error = os_->RunInterpreter(interpreter, "set > env.txt");
  _putenv_s("COPYCMD", "");
  ASSERT_EQ(error, OsError::kNone);

  std::vector<std::string> given;
  std::istringstream lines(ReadFile(root_ / "env.txt"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    given.push_back(WithCapitalName(line));
  }
  const auto copy_cmd = [](const std::string& entry) {
    return entry.rfind("COPYCMD=", 0) == 0;
  };
  EXPECT_EQ(std::count_if(given.begin(), given.end(), copy_cmd), 1);
  EXPECT_EQ(std::count(given.begin(), given.end(), "COPYCMD=/Y"), 1);
  // The rest is the program's own (what cmd.exe writes of other text
  // depends on its code page).
  for (const std::string& entry : own) {
    if (copy_cmd(entry) || !IsAscii(entry)) continue;
    SCOPED_TRACE(entry);
    EXPECT_EQ(std::count(given.begin(), given.end(), entry), 1);
  }
}
#endif

#ifndef _WIN32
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
#endif

}  // namespace
}  // namespace runtime
