// Tests of the real operating-system seam that hold on POSIX alone: who
// may use the files it makes and copies into, and what a copy keeps of its
// source (owner and group, permission bits, ACL, holes, other names).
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
#include "runtime/files/replace.h"
#include "runtime/os/os.h"

namespace runtime {
namespace {

TEST_F(OsTest, CopyAttributesGivesOwnerAndGroupWherePermitted) {
  if (geteuid() != 0) GTEST_SKIP() << "only root gives a file away";
  WriteFile(Path("from.ini"), "f");
  WriteFile(Path("to.ini"), "t");
  ASSERT_EQ(chown(Path("from.ini").c_str(), 65534, 100), 0);
  ASSERT_EQ(chmod(Path("from.ini").c_str(), 0640), 0);
  Handle from = 0;
  Handle to = 0;
  ASSERT_EQ(os_->Open(Path("from.ini"), Access::kRead, &from), OsError::kNone);
  ASSERT_EQ(os_->Open(Path("to.ini"), Access::kWrite, &to), OsError::kNone);
  EXPECT_EQ(os_->CopyAttributes(from, to), OsError::kNone);
  os_->Close(to);
  os_->Close(from);
  struct stat status;
  ASSERT_EQ(stat(Path("to.ini").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 65534u);
  EXPECT_EQ(status.st_gid, 100u);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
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
      // No set-id bit is kept, neither the model's nor the file's own.
      {04755, 02644, 0755, 0644},
      {06777, 07777, 0777, 0777},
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
  const OsError created = os_->CreateNew(Path("new.ini"), kNoHandle, &handle);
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

/// An ACL as its extended attribute holds it: a version, then each entry's
/// tag, permissions and id.
std::string AclAttribute(
    std::initializer_list<
        std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>>
        entries) {
  std::string bytes;
  const auto put = [&bytes](std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(char(value >> (8 * i)));
  };
  put(2, 4);
  for (const auto& [tag, permissions, id] : entries) {
    put(tag, 2);
    put(permissions, 2);
    put(id, 4);
  }
  return bytes;
}

/// The access ACL attribute of `path`, empty when it has none.
std::string AccessAcl(const std::string& path) {
  char bytes[256];
  const ssize_t size =
      getxattr(path.c_str(), "system.posix_acl_access", bytes, sizeof bytes);
  return size < 0 ? std::string() : std::string(bytes, size);
}

TEST_F(OsTest, FilesMadeToReceiveBytesTakeTheModelsAclAndNotTheDirectorys) {
  // Owner rw, the user 4242 r, owning group none, mask r, others none.
  const std::string model_acl = AclAttribute({{0x01, 6, ~0u},
                                              {0x02, 4, 4242},
                                              {0x04, 0, ~0u},
                                              {0x10, 4, ~0u},
                                              {0x20, 0, ~0u}});
  // What files made in the directory would inherit: the user 4343 rwx.
  const std::string inherited = AclAttribute({{0x01, 7, ~0u},
                                              {0x02, 7, 4343},
                                              {0x04, 7, ~0u},
                                              {0x10, 7, ~0u},
                                              {0x20, 0, ~0u}});
  WriteFile(root_ / "model.ini", "model");
  if (setxattr(Path("model.ini").c_str(), "system.posix_acl_access",
               model_acl.data(), model_acl.size(), 0) != 0 ||
      setxattr(root_.c_str(), "system.posix_acl_default", inherited.data(),
               inherited.size(), 0) != 0) {
    GTEST_SKIP() << "no ACLs on this file system";
  }
  WriteFile(root_ / "plain.ini", "plain");
  ASSERT_EQ(removexattr(Path("plain.ini").c_str(), "system.posix_acl_access"),
            0);
  for (const char* model_name : {"model.ini", "plain.ini"}) {
    SCOPED_TRACE(model_name);
    const std::string made = Path(std::string("made_") + model_name);
    Handle model = kNoHandle;
    Handle handle = kNoHandle;
    ASSERT_EQ(os_->Open(Path(model_name), Access::kRead, &model),
              OsError::kNone);
    ASSERT_EQ(os_->CreateNew(made, model, &handle), OsError::kNone);
    // Until it is given its access, its entries are masked off.
    struct stat status;
    ASSERT_EQ(stat(made.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    ASSERT_EQ(os_->TakeAccess(handle, model), OsError::kNone);
    EXPECT_EQ(AccessAcl(made), AccessAcl(Path(model_name)));
    EXPECT_EQ(os_->Close(handle), OsError::kNone);
    EXPECT_EQ(os_->Close(model), OsError::kNone);
  }
  EXPECT_EQ(AccessAcl(Path("made_plain.ini")), "");
  // Without a model a new file is its owner's alone: nothing inherited.
  Handle handle = kNoHandle;
  ASSERT_EQ(os_->CreateNew(Path("alone.ini"), kNoHandle, &handle),
            OsError::kNone);
  ASSERT_EQ(os_->GiveNormalAccess(handle), OsError::kNone);
  EXPECT_EQ(os_->Close(handle), OsError::kNone);
  EXPECT_EQ(AccessAcl(Path("alone.ini")), "");
}

TEST_F(OsTest, AFileWithAnotherNameIsReadAndReplacedButNeverWritten) {
  WriteFile(root_ / "outside.ini", "old");
  WriteFile(root_ / "source.ini", "new");
  ASSERT_EQ(link(Path("outside.ini").c_str(), Path("linked.ini").c_str()), 0);
  Handle handle = kNoHandle;
  for (const Access access : {Access::kWrite, Access::kReadWrite}) {
    EXPECT_EQ(os_->Open(Path("linked.ini"), access, &handle),
              OsError::kAccessDenied);
  }
  EXPECT_EQ(os_->Create(Path("linked.ini"), &handle), OsError::kAccessDenied);
  EXPECT_EQ(ReadThroughOs(Path("linked.ini")), "old");
  // The copy's new file takes the name; the other name keeps the old file.
  EXPECT_EQ(ReplaceByCopy(*os_, Path("source.ini"), Path("linked.ini")),
            OsError::kNone);
  EXPECT_EQ(ReadFile(root_ / "linked.ini"), "new");
  EXPECT_EQ(ReadFile(root_ / "outside.ini"), "old");
  // Nor is a second name of one's own symbolic link trusted.
  ASSERT_EQ(symlink(Path("source.ini").c_str(), Path("own.lnk").c_str()), 0);
  ASSERT_EQ(linkat(AT_FDCWD, Path("own.lnk").c_str(), AT_FDCWD,
                   Path("second.lnk").c_str(), 0),
            0);
  EXPECT_EQ(os_->Open(Path("second.lnk"), Access::kRead, &handle),
            OsError::kAccessDenied);
}

TEST_F(OsTest, CopiesKeepTheHolesOfTheirSource) {
  // Data at the start and in the middle, holes between and at the end.
  constexpr off_t kLength = 2 << 20;
  const std::string path = Path("sparse.ini");
  const int file = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(file, 0);
  EXPECT_EQ(pwrite(file, "head", 4, 0), 4);
  EXPECT_EQ(pwrite(file, "middle", 6, kLength / 2), 6);
  EXPECT_EQ(ftruncate(file, kLength), 0);
  close(file);
  struct stat source;
  ASSERT_EQ(stat(path.c_str(), &source), 0);
  if (source.st_blocks * 512 >= kLength) GTEST_SKIP() << "no holes here";
  ASSERT_EQ(ReplaceByCopy(*os_, path, Path("copy.ini")), OsError::kNone);
  struct stat copy;
  ASSERT_EQ(stat(Path("copy.ini").c_str(), &copy), 0);
  EXPECT_EQ(copy.st_size, kLength);
  EXPECT_LE(copy.st_blocks, source.st_blocks);
  EXPECT_TRUE(ReadFile(root_ / "copy.ini") == ReadFile(root_ / "sparse.ini"));
}

}  // namespace
}  // namespace runtime
