// Tests of the real operating-system seam that hold on POSIX alone: who
// may use the files it makes and copies into, and what a copy keeps of its
// source (owner and group, permission bits, ACL, holes, other names).
#include <fcntl.h>
#include <grp.h>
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
#include <memory>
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

TEST_F(OsTest, ClearReadOnlyReachesTheFileAsOpenDoes) {
  // Without read permission too: a copy made under a umask that takes
  // every bit is still made writable.
  const std::string kFiles[] = {"plain.ini", "mine.ini", "theirs.ini",
                                "linked.ini"};
  for (const std::string& name : kFiles) {
    WriteFile(root_ / name, "x");
    ASSERT_EQ(chmod(Path(name).c_str(), 0), 0);
  }
  // A file with a second name, which may lie outside the directory.
  ASSERT_EQ(link(Path("linked.ini").c_str(), Path("second.ini").c_str()), 0);
  fs::create_symlink("mine.ini", root_ / "mine.lnk");
  fs::create_symlink("theirs.ini", root_ / "theirs.lnk");
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(lchown(Path("theirs.lnk").c_str(), 65534, 65534), 0);
  }
  for (const char* name :
       {"plain.ini", "mine.lnk", "theirs.lnk", "linked.ini"}) {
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
      {"linked.ini", 0},
  };
  for (const auto& c : kExpected) {
    SCOPED_TRACE(c.file);
    struct stat status;
    ASSERT_EQ(stat(Path(c.file).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, c.mode);
  }
}

/// The owner, group and permission bits of `path`.
struct stat StatusOf(const std::string& path) {
  struct stat status = {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status;
}

TEST_F(OsTest, ANewFileHasItsWholeAccessBeforeItsFirstByte) {
  const bool root = geteuid() == 0;
  // Another owner and group than the process's; only root may give them.
  const uid_t owner = root ? 65534 : geteuid();
  const gid_t group = root ? 100 : getegid();
  constexpr mode_t kNone = 01;  // no file to take permissions like
  const struct {
    mode_t model;
    mode_t like;
    mode_t umask;
    mode_t made;
  } kCases[] = {
      {0600, 0644, 022, 0600},
      {0640, 0606, 022, 0600},
      {0444, 0666, 022, 0644},
      {0660, 0600, 022, 0600},
      // No set-id bit is kept, neither the model's nor the replaced file's.
      {04755, 02644, 022, 0644},
      {06777, 07777, 022, 0777},
      // A file that replaces none starts from what the umask leaves.
      {0640, kNone, 022, 0640},
      {0666, kNone, 027, 0640},
      {0604, kNone, 0, 0604},
      {0444, kNone, 0777, 0200},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << std::oct << c.model << " " << c.like << " " << c.umask);
    WriteFile(root_ / "model.ini", "m");
    WriteFile(root_ / "like.ini", "l");
    ASSERT_EQ(chmod(Path("model.ini").c_str(), c.model), 0);
    ASSERT_EQ(chown(Path("model.ini").c_str(), owner, group), 0);
    ASSERT_EQ(chmod(Path("like.ini").c_str(), c.like == kNone ? 0 : c.like), 0);
    const mode_t saved = umask(c.umask);
    const std::unique_ptr<Os> os = MakeSystemOs();
    umask(saved);
    Handle model = kNoHandle;
    Handle like = kNoHandle;
    ASSERT_EQ(os->Open(Path("model.ini"), Access::kRead, &model),
              OsError::kNone);
    if (c.like != kNone) {
      ASSERT_EQ(os->Open(Path("like.ini"), Access::kRead, &like),
                OsError::kNone);
    }
    Handle made = kNoHandle;
    ASSERT_EQ(os->CreateNew(Path("made.ini"), model, like, &made),
              OsError::kNone);
    const struct stat before = StatusOf(Path("made.ini"));
    EXPECT_EQ(before.st_mode & 07777, c.made);
    EXPECT_EQ(before.st_uid, owner);
    EXPECT_EQ(before.st_gid, group);
    // Its bytes change nothing of it.
    std::size_t count = 0;
    ASSERT_EQ(os->Write(made, "bytes", 5, &count), OsError::kNone);
    ASSERT_EQ(os->Close(made), OsError::kNone);
    EXPECT_EQ(StatusOf(Path("made.ini")).st_mode, before.st_mode);
    for (const Handle handle : {model, like}) {
      if (handle != kNoHandle) {
        ASSERT_EQ(os->Close(handle), OsError::kNone);
      }
    }
    fs::remove(root_ / "made.ini");
  }
}

/// Has the model `model` (0664, in a group the process is not in) copied
/// into `made` with `os`: 0 where the copy has no group access, else 1.
int CopyIntoAnotherGroup(Os& os, const std::string& model,
                         const std::string& made) {
  Handle from = kNoHandle;
  Handle to = kNoHandle;
  if (os.Open(model, Access::kRead, &from) != OsError::kNone ||
      os.CreateNew(made, from, kNoHandle, &to) != OsError::kNone) {
    return 1;
  }
  os.Close(to);
  os.Close(from);
  struct stat status;
  return stat(made.c_str(), &status) == 0 && (status.st_mode & 070) == 0 ? 0
                                                                         : 1;
}

TEST_F(OsTest, ANewFileLeftInAnotherGroupThanItsModelsHasNoGroupAccess) {
  // Root may give any group: as root, the copy is made by another account,
  // in a directory of its own, from a model that root put in a group that
  // account is not in.
  constexpr uid_t kAccount = 65534;
  constexpr gid_t kForeign = 100;
  const bool root = geteuid() == 0;
  const gid_t foreign = root ? kForeign : getegid() == 0 ? 1 : 0;
  fs::create_directory(root_ / "copies");
  WriteFile(root_ / "copies/model.ini", "m");
  if (root) {
    ASSERT_EQ(chown(Path("copies").c_str(), kAccount, kAccount), 0);
    ASSERT_EQ(chown(Path("copies/model.ini").c_str(), kAccount, foreign), 0);
  } else if (chown(Path("copies/model.ini").c_str(), -1, foreign) != 0) {
    GTEST_SKIP() << "the model cannot be put in another group here";
  }
  ASSERT_EQ(chmod(Path("copies/model.ini").c_str(), 0664), 0);
  if (!root) {
    EXPECT_EQ(CopyIntoAnotherGroup(*os_, Path("copies/model.ini"),
                                   Path("copies/made.ini")),
              0);
    return;
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kAccount) != 0 ||
        setuid(kAccount) != 0) {
      _exit(2);
    }
    const std::unique_ptr<Os> os = MakeSystemOs();
    _exit(CopyIntoAnotherGroup(*os, Path("copies/model.ini"),
                               Path("copies/made.ini")));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(StatusOf(Path("copies/made.ini")).st_mode & 0777, 0604u);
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
  // Others may read this one: a narrower file to replace takes that away.
  const std::string open_acl = AclAttribute({{0x01, 6, ~0u},
                                             {0x02, 4, 4242},
                                             {0x04, 4, ~0u},
                                             {0x10, 4, ~0u},
                                             {0x20, 4, ~0u}});
  WriteFile(root_ / "open.ini", "open");
  ASSERT_EQ(setxattr(Path("open.ini").c_str(), "system.posix_acl_access",
                     open_acl.data(), open_acl.size(), 0),
            0);
  WriteFile(root_ / "plain.ini", "plain");
  ASSERT_EQ(removexattr(Path("plain.ini").c_str(), "system.posix_acl_access"),
            0);
  // A file to replace, narrower than the model: the list's mask narrows.
  WriteFile(root_ / "narrow.ini", "narrow");
  ASSERT_EQ(removexattr(Path("narrow.ini").c_str(), "system.posix_acl_access"),
            0);
  ASSERT_EQ(chmod(Path("narrow.ini").c_str(), 0600), 0);
  const mode_t saved = umask(022);
  const std::unique_ptr<Os> os = MakeSystemOs();
  umask(saved);
  const struct {
    const char* model;
    const char* like;
    std::string acl;
  } kCases[] = {
      {"model.ini", nullptr, model_acl},
      {"model.ini", "narrow.ini",
       AclAttribute({{0x01, 6, ~0u},
                     {0x02, 4, 4242},
                     {0x04, 0, ~0u},
                     {0x10, 0, ~0u},
                     {0x20, 0, ~0u}})},
      {"open.ini", "narrow.ini",
       AclAttribute({{0x01, 6, ~0u},
                     {0x02, 4, 4242},
                     {0x04, 4, ~0u},
                     {0x10, 0, ~0u},
                     {0x20, 0, ~0u}})},
      {"plain.ini", nullptr, ""},
      // Without a model nothing is inherited either.
      {nullptr, nullptr, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << (c.model ? c.model : "no model") << " "
                                    << (c.like ? c.like : "new"));
    const std::string made = Path("made.ini");
    Handle model = kNoHandle;
    Handle like = kNoHandle;
    Handle handle = kNoHandle;
    if (c.model) {
      ASSERT_EQ(os->Open(Path(c.model), Access::kRead, &model), OsError::kNone);
    }
    if (c.like) {
      ASSERT_EQ(os->Open(Path(c.like), Access::kRead, &like), OsError::kNone);
    }
    ASSERT_EQ(os->CreateNew(made, model, like, &handle), OsError::kNone);
    EXPECT_EQ(AccessAcl(made), c.acl);
    for (const Handle open : {handle, model, like}) {
      if (open != kNoHandle) {
        EXPECT_EQ(os->Close(open), OsError::kNone);
      }
    }
    fs::remove(made);
  }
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
  EXPECT_EQ(os_->Create(Path("linked.ini"), &handle), OsError::kAlreadyExists);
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

TEST_F(OsTest, TheTurnFileIsOpenToJustThoseWhoMayChangeTheDirectory) {
  // The directory's ACL grants the owning group less than its mask, which
  // the group bits of its mode show: the group's own entry decides.
  const std::string masked = AclAttribute({{0x01, 7, ~0u},
                                           {0x02, 7, 4242},
                                           {0x04, 5, ~0u},
                                           {0x10, 7, ~0u},
                                           {0x20, 5, ~0u}});
  const struct {
    const char* kind;
    const std::string* acl;
    mode_t directory;
    mode_t turn_file;
  } kCases[] = {
      {"the owner alone", nullptr, 0755, 0600},
      {"its group too", nullptr, 0775, 0660},
      {"everybody", nullptr, 0777, 0666},
      {"a group whose mask alone writes", &masked, 0775, 0600},
  };
  fs::current_path(root_);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.kind);
    ASSERT_TRUE(removexattr(root_.c_str(), "system.posix_acl_access") == 0 ||
                errno == ENODATA);
    ASSERT_EQ(chmod(root_.c_str(), c.directory), 0);
    if (c.acl != nullptr && setxattr(root_.c_str(), "system.posix_acl_access",
                                     c.acl->data(), c.acl->size(), 0) != 0) {
      GTEST_SKIP() << "no ACLs on this file system";
    }
    const std::unique_ptr<Os> os = MakeSystemOs();
    ASSERT_EQ(os->TakeTurn(std::nullopt), OsError::kNone);
    EXPECT_EQ(StatusOf(Path("mw_inst3.lck")).st_mode & 0777, c.turn_file);
    EXPECT_EQ(AccessAcl(Path("mw_inst3.lck")), "");
    os->EndTurn();
  }
}

}  // namespace
}  // namespace runtime
