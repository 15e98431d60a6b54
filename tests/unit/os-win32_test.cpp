// Tests of the real operating-system seam that hold on Windows alone.
#include <gtest/gtest.h>
// No macros min and max, which would spoil std::min and std::max.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "os_test.h"
#include "runtime/ascii.h"
#include "runtime/files/replace.h"
#include "runtime/os/os.h"

namespace runtime {
namespace {

TEST_F(OsTest, NameLengthCountsUtf16CodeUnits) {
  EXPECT_EQ(os_->NameLength("/\xF0\x9F\x8E\xAE"), 3u);  // beyond U+FFFF
}

TEST_F(OsTest, EnvironmentSpellsNamesAsTheSystemCompares) {
  // Windows itself spells the interpreter's variable "ComSpec", and only a
  // name in capitals is found as COMSPEC.
  ASSERT_EQ(_putenv_s("Mw_Probe", "Is=Kept"), 0);
  const std::vector<std::string> entries = os_->Environment();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "MW_PROBE=Is=Kept"), 1);
}

TEST_F(OsTest, ACopysNewFileCanBeRemovedWhileOpen) {
  // What Ctrl-C and the console's close rely on: they remove a copy's new
  // file by its name while the copy still has it open.
  Handle handle = 0;
  ASSERT_EQ(os_->CreateNew(Path("new.ini"), kNoHandle, kNoHandle, &handle),
            OsError::kNone);
  std::error_code error;
  EXPECT_TRUE(fs::remove(Path("new.ini"), error)) << error.message();
  ASSERT_EQ(os_->Close(handle), OsError::kNone);
  EXPECT_FALSE(fs::exists(Path("new.ini")));
}

// The final del of a run meets a file that another program holds open
// without letting it be deleted: refused, as the built-in interpreter
// reports it ("Access denied"), and the file stays.
TEST_F(OsTest, AFileHeldOpenIsNotRemoved) {
  WriteFile(root_ / "mwn_rune.ini", "patched\r\n");
  Handle held = kNoHandle;
  ASSERT_EQ(os_->Open(Path("mwn_rune.ini"), Access::kRead, &held),
            OsError::kNone);
  EXPECT_EQ(os_->Remove(Path("mwn_rune.ini")), OsError::kSharingViolation);
  ASSERT_EQ(os_->Close(held), OsError::kNone);
  EXPECT_TRUE(fs::exists(Path("mwn_rune.ini")));
  EXPECT_EQ(os_->Remove(Path("mwn_rune.ini")), OsError::kNone);
}

/// What another program's open of `name` for `access`, sharing it with
/// every other open, meets: ERROR_SUCCESS or the system's error.
DWORD OpenElsewhere(const std::string& name, DWORD access) {
  HANDLE opened =
      CreateFileW(fs::path(name).c_str(), access,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return GetLastError();
  CloseHandle(opened);
  return ERROR_SUCCESS;
}

/// Whether another program can rename a file of its own over `name`, as a
/// program that saves through a new file does.
bool ReplacedElsewhere(const std::string& name) {
  const fs::path saved = fs::path(name).replace_filename("saved.ini");
  WriteFile(saved, "saved\r\n");
  const bool replaced = MoveFileExW(saved.c_str(), fs::path(name).c_str(),
                                    MOVEFILE_REPLACE_EXISTING);
  fs::remove(saved);
  return replaced;
}

// While the run has a file open, another program may read it only where
// the run only reads it, and may write, remove or rename another file over
// it never; but the new file of a copy may be removed, as an interruption
// does.
TEST_F(OsTest, FilesTheRunHoldsRefuseOtherProgramsConflictingOpens) {
  using Hold = std::function<OsError(Os&, const std::string&, Handle*)>;
  const auto open = [](Access access) -> Hold {
    return [access](Os& os, const std::string& name, Handle* handle) {
      return os.Open(name, access, handle);
    };
  };
  constexpr DWORD kShared = ERROR_SUCCESS;
  constexpr DWORD kRefused = ERROR_SHARING_VIOLATION;
  const struct {
    const char* how;
    Hold hold;
    bool makes_the_file;
    DWORD read;
    DWORD write;
    DWORD remove;
  } kCases[] = {
      {"read", open(Access::kRead), false, kShared, kRefused, kRefused},
      {"written", open(Access::kWrite), false, kRefused, kRefused, kRefused},
      {"read and written", open(Access::kReadWrite), false, kRefused, kRefused,
       kRefused},
      {"created",
       [](Os& os, const std::string& name, Handle* handle) {
         return os.Create(name, handle);
       },
       true, kRefused, kRefused, kRefused},
      {"made new",
       [](Os& os, const std::string& name, Handle* handle) {
         return os.CreateNew(name, kNoHandle, kNoHandle, handle);
       },
       true, kRefused, kRefused, kShared},
      {"held as a target",
       [](Os& os, const std::string& name, Handle* handle) {
         return os.HoldTarget(kNoHandle, name, handle);
       },
       false, kShared, kRefused, kRefused},
  };
  const std::string name = Path("held.ini");
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.how);
    fs::remove(name);
    if (!test.makes_the_file) WriteFile(name, "old\r\n");
    Handle held = kNoHandle;
    ASSERT_EQ(test.hold(*os_, name, &held), OsError::kNone);
    EXPECT_EQ(OpenElsewhere(name, GENERIC_READ), test.read);
    EXPECT_EQ(OpenElsewhere(name, GENERIC_WRITE), test.write);
    EXPECT_EQ(OpenElsewhere(name, DELETE), test.remove);
    EXPECT_FALSE(ReplacedElsewhere(name));
    ASSERT_EQ(os_->Close(held), OsError::kNone);
    EXPECT_EQ(OpenElsewhere(name, GENERIC_WRITE | DELETE), kShared);
  }
}

// A target that another program has open for writing, whatever it
// shares, is not held, as its rename would be refused; one it only reads,
// sharing that, is.
TEST_F(OsTest, ATargetOpenElsewhereForWritingIsNotHeld) {
  WriteFile(root_ / "held.ini", "old\r\n");
  for (const DWORD access :
       std::initializer_list<DWORD>{GENERIC_WRITE, GENERIC_READ}) {
    SCOPED_TRACE(access);
    HANDLE elsewhere =
        CreateFileW(fs::path(Path("held.ini")).c_str(), access,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(elsewhere, INVALID_HANDLE_VALUE);
    Handle hold = kNoHandle;
    const OsError error = os_->HoldTarget(kNoHandle, Path("held.ini"), &hold);
    if (error == OsError::kNone) os_->Close(hold);
    CloseHandle(elsewhere);
    EXPECT_EQ(error, access == GENERIC_WRITE ? OsError::kSharingViolation
                                             : OsError::kNone);
  }
}

// The same seen from another process: a program that saves Rune.ini while
// a run reads it fails, and the file stays as the run read it.
TEST_F(OsTest, AnotherProcessCannotWriteAFileTheRunReads) {
  const char* comspec = std::getenv("COMSPEC");
  ASSERT_NE(comspec, nullptr);
  const std::string interpreter = comspec;
  WriteFile(root_ / "Rune.ini", "old\r\n");
  Handle held = kNoHandle;
  ASSERT_EQ(os_->Open(Path("Rune.ini"), Access::kRead, &held), OsError::kNone);
  fs::current_path(root_);
  ASSERT_EQ(os_->RunInterpreter(interpreter, "type Rune.ini > read.txt"),
            OsError::kNone);
  ASSERT_EQ(os_->RunInterpreter(interpreter, "echo new>> Rune.ini 2> nul"),
            OsError::kNone);
  ASSERT_EQ(os_->Close(held), OsError::kNone);
  EXPECT_EQ(ReadFile(root_ / "read.txt"), "old\r\n");
  EXPECT_EQ(ReadFile(root_ / "Rune.ini"), "old\r\n");
}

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

TEST_F(OsTest, TheSystemsOwnInterpreterIsTheOneComspecNames) {
  // As Windows, Wine names its own cmd.exe in ComSpec.
  const char* comspec = std::getenv("COMSPEC");
  ASSERT_NE(comspec, nullptr);
  const std::optional<std::string> system = os_->SystemInterpreter();
  ASSERT_TRUE(system);
  EXPECT_TRUE(
      EqualIgnoringAsciiCase(os_->FullName(comspec), os_->FullName(*system)))
      << comspec << " " << *system;
}

TEST_F(OsTest, ANameThroughANamespaceOfDevicesIsTheFilesFullName) {
  const std::optional<std::string> system = os_->SystemInterpreter();
  ASSERT_TRUE(system);
  const std::string full = os_->FullName(*system);
  for (const std::string prefix : {R"(\\?\)", R"(\\.\)"}) {
    SCOPED_TRACE(prefix);
    EXPECT_EQ(os_->FullName(prefix + *system), full);
    EXPECT_EQ(os_->FullName(prefix + Path("Rune.ini")),
              os_->FullName(Path("Rune.ini")));
  }
}

// A file made like one that its owner may not write is still its owner's
// to write and remove, so that a later run can replace it.
TEST_F(OsTest, FilesMadeLikeAReadOnlyModelAreNeverReadOnly) {
  WriteFile(root_ / "model.ini", "secret\r\n");
  WriteFile(root_ / "kept.ini", "old\r\n");
  fs::permissions(root_ / "model.ini", fs::perms::owner_write,
                  fs::perm_options::remove);
  ASSERT_TRUE(os_->IsReadOnly(Path("model.ini")));
  Handle model = kNoHandle;
  Handle kept = kNoHandle;
  ASSERT_EQ(os_->Open(Path("model.ini"), Access::kRead, &model),
            OsError::kNone);
  ASSERT_EQ(os_->Open(Path("kept.ini"), Access::kRead, &kept), OsError::kNone);
  // Made as the model, and as the model in the place of another file.
  for (const Handle like : {model, kept}) {
    Handle made = kNoHandle;
    ASSERT_EQ(os_->CreateNew(Path("made.ini"), model, like, &made),
              OsError::kNone);
    os_->Close(made);
    EXPECT_FALSE(os_->IsReadOnly(Path("made.ini")));
    EXPECT_EQ(os_->Remove(Path("made.ini")), OsError::kNone);
  }
  for (Handle handle : {model, kept}) os_->Close(handle);
  EXPECT_EQ(ReplaceByCopy(*os_, Path("model.ini"), Path("kept.ini")),
            OsError::kNone);
  EXPECT_FALSE(os_->IsReadOnly(Path("kept.ini")));
  fs::permissions(root_ / "model.ini", fs::perms::owner_write,
                  fs::perm_options::add);
}

}  // namespace
}  // namespace runtime
