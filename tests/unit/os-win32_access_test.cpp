// Tests of the real operating-system seam that hold on Windows alone: the
// access list that a new file is given as it is made, and a model whose
// list cannot be read. Under Wine a list goes to the disk as mode bits and
// comes back built from them: SYSTEM and the owner, and Everyone for what
// the others' bits allow.
#include <gtest/gtest.h>
// No macros min and max, which would spoil std::min and std::max.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os_test.h"
#include "patcher/patch_driver.h"
#include "runtime/ascii.h"
#include "runtime/os/os.h"
#include "runtime/program.h"
#include "support/forwarding_os.h"
#include "support/test_support.h"

namespace runtime {
namespace {

/// What the running account may always do with a file the program makes.
constexpr ACCESS_MASK kOwnAccess = FILE_GENERIC_WRITE | DELETE;

/// An entry of an access list: allowed or denied, and to which account.
using EntryKey = std::pair<BYTE, std::string>;
/// The rights of each entry of an access list.
using Entries = std::map<EntryKey, ACCESS_MASK>;

/// `sid` in the system's text form.
std::string SidText(PSID sid) {
  char* text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return "?";
  std::string copy = text;
  LocalFree(text);
  return copy;
}

/// The entries of the access list of the file open as `handle`.
Entries ListOf(Handle handle) {
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_EQ(GetSecurityInfo(reinterpret_cast<HANDLE>(handle), SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION, nullptr, nullptr, &list,
                            nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  Entries entries;
  for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(list, i, &entry)) continue;
    // Allowed and denied entries share a form.
    const auto* plain = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    entries[{plain->Header.AceType,
             SidText(const_cast<DWORD*>(&plain->SidStart))}] |= plain->Mask;
  }
  LocalFree(descriptor);
  return entries;
}

/// The running account's security identifier, as text.
std::string RunningAccount() {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD needed = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
  std::vector<char> user(needed);
  EXPECT_TRUE(
      GetTokenInformation(token, TokenUser, user.data(), needed, &needed));
  CloseHandle(token);
  return SidText(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
}

/// `entries` with the running account's own access added, as every file
/// the program makes has it.
Entries WithOwnAccess(Entries entries) {
  entries[{ACCESS_ALLOWED_ACE_TYPE, RunningAccount()}] |= kOwnAccess;
  return entries;
}

const EntryKey kEveryone = {ACCESS_ALLOWED_ACE_TYPE, "S-1-1-0"};

/// Puts the file `path`, gives it the access list `list` (in the system's
/// text form, with ME for the running account) and opens it for reading
/// through `os`.
Handle PutAndOpen(Os& os, const fs::path& path, std::string list) {
  WriteFile(path, "x\r\n");
  for (std::size_t at; (at = list.find("ME")) != std::string::npos;) {
    list.replace(at, 2, RunningAccount());
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
      list.c_str(), SDDL_REVISION_1, &descriptor, nullptr));
  EXPECT_TRUE(
      SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, descriptor));
  LocalFree(descriptor);
  Handle handle = kNoHandle;
  EXPECT_EQ(os.Open(path.string(), Access::kRead, &handle), OsError::kNone);
  return handle;
}

/// The list of the file `path` that CreateNew makes from `model` and
/// `like`, read before any byte is written to it; the file is removed.
Entries ListOfNewFile(Os& os, const fs::path& path, Handle model, Handle like) {
  Handle made = kNoHandle;
  EXPECT_EQ(os.CreateNew(path.string(), model, like, &made), OsError::kNone);
  Entries entries = ListOf(made);
  os.Close(made);
  fs::remove(path);
  return entries;
}

// Lists that grant others nothing, and that let them read; protected, so
// the directory adds nothing to them. Wine makes a new file with the mode
// bits of its list less the umask of the Linux process that started it, so
// a list that lets others write comes back from a new file without that.
const std::string kPrivate = "D:P(A;;FA;;;SY)(A;;FA;;;ME)";
const std::string kReadable = kPrivate + "(A;;FR;;;WD)";

TEST_F(OsTest, ANewFileHasItsModelsListBeforeItsFirstByte) {
  // A model that grants others nothing, whatever the directory gives a new
  // file, and one whose entry for them the new file must have too.
  for (const std::string& list : {kPrivate, kReadable}) {
    SCOPED_TRACE(list);
    const Handle model = PutAndOpen(*os_, root_ / "model.ini", list);
    const Entries expected = WithOwnAccess(ListOf(model));
    EXPECT_EQ(expected.contains(kEveryone), list == kReadable);
    EXPECT_EQ(ListOfNewFile(*os_, root_ / "new.ini", model, kNoHandle),
              expected);
    EXPECT_EQ(ListOfNewFile(*os_, root_ / "new.ini", model, model), expected);
    os_->Close(model);
  }
}

// A file that replaces another keeps the list of the one it replaces
// (like) where that grants no more than its model's, else takes its
// model's, so a copy is never looser than its source.
TEST_F(OsTest, ANewFileTakesTheReplacedFilesListUnlessItIsLooser) {
  const struct {
    std::string model;
    std::string like;
    bool keeps_like;
  } kCases[] = {
      {kReadable, kPrivate, true},
      {kPrivate, kReadable, false},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE("model " + test.model + ", like " + test.like);
    const Handle model = PutAndOpen(*os_, root_ / "model.ini", test.model);
    const Handle like = PutAndOpen(*os_, root_ / "like.ini", test.like);
    const Entries expected =
        WithOwnAccess(ListOf(test.keeps_like ? like : model));
    ASSERT_NE(ListOf(model), ListOf(like));
    EXPECT_EQ(ListOfNewFile(*os_, root_ / "new.ini", model, like), expected);
    os_->Close(model);
    os_->Close(like);
  }
}

TEST_F(OsTest, AModelWhoseListCannotBeReadMakesNoFile) {
  WriteFile(root_ / "model.ini", "x\r\n");
  WriteFile(root_ / "kept.ini", "old\r\n");
  // Open for its data, but not for its security.
  HANDLE unreadable = CreateFileW(
      fs::path(Path("model.ini")).c_str(), FILE_READ_DATA | SYNCHRONIZE,
      FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(unreadable, INVALID_HANDLE_VALUE);
  const Handle model = reinterpret_cast<Handle>(unreadable);
  Handle kept = kNoHandle;
  ASSERT_EQ(os_->Open(Path("kept.ini"), Access::kRead, &kept), OsError::kNone);
  for (const Handle like : {kNoHandle, model, kept}) {
    Handle made = kNoHandle;
    EXPECT_EQ(os_->CreateNew(Path("new.ini"), model, like, &made),
              OsError::kModelUnreadable);
    EXPECT_FALSE(fs::exists(root_ / "new.ini"));
  }
  os_->Close(kept);
  os_->Close(model);
}

/// The system's machine, but Rune.ini is opened for reading without the
/// right to read its security, as on a volume or under a list that withholds
/// it; and the console is a string.
class UnreadableRuneIniOs : public fake::ForwardingOs {
 public:
  using ForwardingOs::ForwardingOs;

  OsError Open(const std::string& full_name, Access access,
               Handle* handle) override {
    if (access != Access::kRead ||
        !EqualIgnoringAsciiCase(fs::path(full_name).filename().string(),
                                "Rune.ini")) {
      return ForwardingOs::Open(full_name, access, handle);
    }
    HANDLE opened =
        CreateFileW(fs::path(full_name).c_str(), FILE_READ_DATA | SYNCHRONIZE,
                    FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return OsError::kNotFound;
    *handle = reinterpret_cast<Handle>(opened);
    return OsError::kNone;
  }
  bool StdoutIsConsole() override { return false; }
  bool StdinIsConsole() override { return false; }
  void WriteStdout(std::string_view bytes) override { console.append(bytes); }

  std::string console;
};

// The whole run through the system's own steps: Rune.ini's list is what
// every copy would take, so none is made, and nothing is written but the
// empty probe file of the one-time backup, which is refused its copy; a
// backup that holds data already stops the run at the patched file.
TEST_F(OsTest, ARuneIniWhoseListCannotBeReadIsRefusedBeforeAnyCopy) {
  const std::string config = fake::TextFile({fake::kHeader, "A=1", ""});
  const struct {
    std::string backup;
    std::string address;
  } kCases[] = {{"", "0001:0022"}, {"older\r\n", "0001:0033"}};
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.address);
    fs::remove_all(root_);
    fs::create_directories(root_);
    WriteFile(root_ / "Rune.ini", config);
    if (!test.backup.empty()) WriteFile(root_ / "mwk_rune.bak", test.backup);
    fs::current_path(root_);
    UnreadableRuneIniOs os(*os_);
    RunProgram(os, patcher::Patch);
    EXPECT_EQ(os.console,
              "\r\nPermission denied in module MW_INST3 at address " +
                  test.address + "\r\n");
    EXPECT_EQ(EntriesOf(root_),
              (std::set<std::string>{"Rune.ini", "mwk_rune.bak"}));
    EXPECT_EQ(ReadFile(root_ / "Rune.ini"), config);
    EXPECT_EQ(ReadFile(root_ / "mwk_rune.bak"), test.backup);
    fs::current_path(saved_cwd_);
  }
}

}  // namespace
}  // namespace runtime
