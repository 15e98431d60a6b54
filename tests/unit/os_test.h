// The fixture of the tests of the real operating-system seam, each in a
// fresh directory: os_test.cpp holds what every platform does,
// os-posix_test.cpp and os-win32_test.cpp what one platform does alone.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <system_error>

#include "runtime/files/replace.h"
#include "runtime/os/os.h"

namespace runtime {

namespace fs = std::filesystem;

/// Everything in the file at `path`.
inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/// Makes the file at `path` hold exactly `bytes`.
inline void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

/// The names directly inside `directory`.
inline std::set<std::string> EntriesOf(const fs::path& directory) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

/// Bytes that any translation would spoil: NUL, Ctrl-Z, CR, LF, high bits,
/// spanning several copy blocks and ending inside one.
inline std::string AwkwardBytes() {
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

  /// Checks that `name`, which is no file, is refused for every kind of
  /// open and at either end of a replace, without waiting.
  void ExpectRefusedAsNoFile(const std::string& name) {
    SCOPED_TRACE(name);
    Handle handle = 0;
    for (Access access : {Access::kRead, Access::kWrite, Access::kReadWrite}) {
      EXPECT_EQ(os_->Open(Path(name), access, &handle), OsError::kAccessDenied);
    }
    EXPECT_EQ(os_->Create(Path(name), &handle), OsError::kAlreadyExists);
    EXPECT_EQ(ReplaceByCopy(*os_, Path(name), Path("copy.ini")),
              OsError::kAccessDenied);
    EXPECT_EQ(ReplaceByCopy(*os_, Path("source.ini"), Path(name)),
              OsError::kAccessDenied);
    EXPECT_EQ(ReplaceByNewFile(*os_, Path(name), kNoHandle, &handle),
              OsError::kAccessDenied);
    FileIdentity identity;
    EXPECT_EQ(os_->IdentifyName(Path(name), &identity), OsError::kAccessDenied);
  }

  /// Checks that CreateNew refuses the existing entry `name`.
  void ExpectCreateNewRefused(const std::string& name) {
    SCOPED_TRACE(name);
    Handle handle = 0;
    EXPECT_EQ(os_->CreateNew(Path(name), kNoHandle, kNoHandle, &handle),
              OsError::kAlreadyExists);
  }

  /// Copies `size` bytes from `from` into a new copy.bin with CopyBlock
  /// alone, checking each step; what copy.bin then holds.
  std::string CopyByBlocks(Handle from, std::size_t size) {
    Handle to = 0;
    EXPECT_EQ(os_->Create(Path("copy.bin"), &to), OsError::kNone);
    std::size_t total = 0;
    std::size_t copied = 0;
    while (total < size &&
           os_->CopyBlock(from, to, size - total, &copied) == OsError::kNone &&
           copied > 0) {
      total += copied;
    }
    EXPECT_EQ(total, size);
    EXPECT_EQ(os_->Close(to), OsError::kNone);
    return ReadFile(root_ / "copy.bin");
  }

  fs::path saved_cwd_;
  fs::path root_;
  std::unique_ptr<Os> os_;
};

}  // namespace runtime
