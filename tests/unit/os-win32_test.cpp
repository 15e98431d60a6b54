// Tests of the real operating-system seam that hold on Windows alone.
#include <gtest/gtest.h>
// No macros min and max, which would spoil std::min and std::max.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "os_test.h"
#include "runtime/ascii.h"
#include "runtime/files/replace.h"
#include "runtime/os/os.h"
#include "runtime/os/temporary_name.h"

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

// --- The turn ---------------------------------------------------------------

/// A thread that takes the turn of its own Os in `directory`, holds it
/// until Release, and then lets it go (or, when `abandon`, ends without).
class TurnHolder {
 public:
  TurnHolder(const fs::path& directory, bool abandon)
      : directory_(directory), abandon_(abandon) {
    held_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    release_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = CreateThread(nullptr, 0, &TurnHolder::Main, this, 0, nullptr);
    WaitForSingleObject(held_, INFINITE);
  }
  TurnHolder(const TurnHolder&) = delete;
  TurnHolder& operator=(const TurnHolder&) = delete;
  ~TurnHolder() {
    Release();
    for (HANDLE handle : {thread_, held_, release_}) CloseHandle(handle);
  }
  OsError taken() const { return taken_; }
  void Release() {
    SetEvent(release_);
    WaitForSingleObject(thread_, INFINITE);
  }

 private:
  static DWORD WINAPI Main(void* self) {
    auto& holder = *static_cast<TurnHolder*>(self);
    std::unique_ptr<Os> os = MakeSystemOs();
    // The current directory is the process's: the turn is named as the
    // thread takes it, and the directory is not changed meanwhile.
    fs::current_path(holder.directory_);
    holder.taken_ = os->TakeTurn(std::chrono::milliseconds(0));
    SetEvent(holder.held_);
    WaitForSingleObject(holder.release_, INFINITE);
    // The mutex is the thread's own: one it ends without letting go is
    // abandoned, as when a run is ended.
    if (!holder.abandon_) os->EndTurn();
    if (holder.abandon_) os.release();
    return 0;
  }

  fs::path directory_;
  bool abandon_;
  OsError taken_ = OsError::kOther;
  HANDLE held_;
  HANDLE release_;
  HANDLE thread_;
};

/// The spellings of one directory: as made, in other letter case, and as
/// its short name, where the system gives it one.
std::vector<fs::path> SpellingsOf(const fs::path& directory) {
  std::wstring upper = directory.wstring();
  CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
  std::vector<fs::path> spellings = {directory, upper};
  wchar_t short_name[MAX_PATH];
  const DWORD length =
      GetShortPathNameW(directory.c_str(), short_name, MAX_PATH);
  if (length > 0 && length < MAX_PATH &&
      directory.wstring() != std::wstring(short_name, length)) {
    spellings.emplace_back(std::wstring(short_name, length));
  }
  return spellings;
}

// Every spelling of a directory, a name outside ASCII in another letter
// case and its short name among them, names one turn: while one run has
// it, another that comes through another spelling waits, and goes on
// without it never; its patience running out is kSharingViolation.
TEST_F(OsTest, EverySpellingOfADirectoryNamesOneTurn) {
  const fs::path directory =
      root_ / fs::path(
                  L"Syst\u00e8me \u0421\u0438\u0441\u0442\u0435\u043c\u0430 "
                  L"with a long name");
  fs::create_directories(directory);
  const std::vector<fs::path> spellings = SpellingsOf(directory);
  EXPECT_GE(spellings.size(), 2u);
  for (const fs::path& held : spellings) {
    for (const fs::path& waiting : spellings) {
      SCOPED_TRACE(held.string() + " / " + waiting.string());
      TurnHolder holder(held, false);
      ASSERT_EQ(holder.taken(), OsError::kNone);
      fs::current_path(waiting);
      std::unique_ptr<Os> other = MakeSystemOs();
      EXPECT_EQ(other->TakeTurn(std::chrono::milliseconds(0)),
                OsError::kSharingViolation);
      EXPECT_EQ(other->TakeTurn(std::chrono::milliseconds(50)),
                OsError::kSharingViolation);
      holder.Release();
      EXPECT_EQ(other->TakeTurn(std::chrono::milliseconds(0)), OsError::kNone);
      other->EndTurn();
    }
  }
}

// Another directory has a turn of its own, and a turn whose holder ended
// without letting go is handed on.
TEST_F(OsTest, ATurnIsTheDirectorysAndOutlivesNoHolder) {
  fs::create_directories(root_ / "One");
  fs::create_directories(root_ / "Two");
  {
    TurnHolder holder(root_ / "One", false);
    ASSERT_EQ(holder.taken(), OsError::kNone);
    fs::current_path(root_ / "Two");
    std::unique_ptr<Os> other = MakeSystemOs();
    EXPECT_EQ(other->TakeTurn(std::chrono::milliseconds(0)), OsError::kNone);
    other->EndTurn();
  }
  TurnHolder abandoning(root_ / "One", true);
  ASSERT_EQ(abandoning.taken(), OsError::kNone);
  abandoning.Release();
  fs::current_path(root_ / "One");
  std::unique_ptr<Os> next = MakeSystemOs();
  EXPECT_EQ(next->TakeTurn(std::chrono::milliseconds(0)), OsError::kNone);
  next->EndTurn();
}

// A run that waits without patience goes on only once the holder lets go:
// its wait is still going when a look at it comes, however late.
TEST_F(OsTest, AWaitWithoutPatienceEndsOnlyWithTheHoldersTurn) {
  TurnHolder holder(root_, false);
  ASSERT_EQ(holder.taken(), OsError::kNone);
  fs::current_path(root_);
  std::unique_ptr<Os> other = MakeSystemOs();
  struct Wait {
    Os* os;
    OsError result = OsError::kOther;
  } wait{other.get()};
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](void* data) -> DWORD {
        auto& wait = *static_cast<Wait*>(data);
        wait.result = wait.os->TakeTurn(std::nullopt);
        if (wait.result == OsError::kNone) wait.os->EndTurn();
        return 0;
      },
      &wait, 0, nullptr);
  EXPECT_EQ(WaitForSingleObject(thread, 200), static_cast<DWORD>(WAIT_TIMEOUT));
  holder.Release();
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  CloseHandle(thread);
  EXPECT_EQ(wait.result, OsError::kNone);
}

// --- What a replace replaces ------------------------------------------------

// A hold replaces only the very file that it holds, as it was held: where
// the name gives another file by then, or another program keeps the file
// open, the new file keeps its name, the file at the target stays, and no
// private name is left.
TEST_F(OsTest, ARenameReplacesOnlyTheHeldFile) {
  const struct {
    const char* how;
    const char* held;
    bool read_elsewhere;
  } kCases[] = {
      {"the name gives another file", "other.ini", false},
      {"another program reads it, sharing that alone", "target.ini", true},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.how);
    WriteFile(root_ / "target.ini", "saved\r\n");
    WriteFile(root_ / "other.ini", "other\r\n");
    WriteFile(root_ / "new.ini", "new\r\n");
    Handle hold = kNoHandle;
    ASSERT_EQ(os_->HoldTarget(kNoHandle, Path(test.held), &hold),
              OsError::kNone);
    HANDLE elsewhere = INVALID_HANDLE_VALUE;
    if (test.read_elsewhere) {
      elsewhere = CreateFileW(fs::path(Path("target.ini")).c_str(),
                              GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      ASSERT_NE(elsewhere, INVALID_HANDLE_VALUE);
    }
    EXPECT_EQ(os_->RenameOver(Path("new.ini"), Path("target.ini"), hold),
              OsError::kSharingViolation);
    if (elsewhere != INVALID_HANDLE_VALUE) CloseHandle(elsewhere);
    EXPECT_EQ(ReadFile(root_ / "target.ini"), "saved\r\n");
    EXPECT_EQ(ReadFile(root_ / "new.ini"), "new\r\n");
    EXPECT_EQ(EntriesOf(root_),
              (std::set<std::string>{"new.ini", "other.ini", "target.ini"}));
  }
  // The held file itself is replaced, and nothing is left beside it.
  Handle hold = kNoHandle;
  ASSERT_EQ(os_->HoldTarget(kNoHandle, Path("target.ini"), &hold),
            OsError::kNone);
  EXPECT_EQ(os_->RenameOver(Path("new.ini"), Path("target.ini"), hold),
            OsError::kNone);
  EXPECT_EQ(ReadFile(root_ / "target.ini"), "new\r\n");
  EXPECT_EQ(EntriesOf(root_),
            (std::set<std::string>{"other.ini", "target.ini"}));
}

// The old file makes way for the new one under the name that tells its
// target, which a later run puts back (a directory there blocks the way).
TEST_F(OsTest, AReplacedFileMakesWayUnderTheNameOfItsTarget) {
  WriteFile(root_ / "target.ini", "saved\r\n");
  WriteFile(root_ / "new.ini", "new\r\n");
  const fs::path aside = root_ / AsideName("target.ini");
  fs::create_directory(aside);
  Handle hold = kNoHandle;
  ASSERT_EQ(os_->HoldTarget(kNoHandle, Path("target.ini"), &hold),
            OsError::kNone);
  EXPECT_NE(os_->RenameOver(Path("new.ini"), Path("target.ini"), hold),
            OsError::kNone);
  EXPECT_EQ(ReadFile(root_ / "target.ini"), "saved\r\n");
  EXPECT_EQ(ReadFile(root_ / "new.ini"), "new\r\n");
  fs::remove(aside);
  ASSERT_EQ(os_->HoldTarget(kNoHandle, Path("target.ini"), &hold),
            OsError::kNone);
  EXPECT_EQ(os_->RenameOver(Path("new.ini"), Path("target.ini"), hold),
            OsError::kNone);
  EXPECT_EQ(EntriesOf(root_), std::set<std::string>{"target.ini"});
}

// The hidden and system attributes of a replaced file stay with its name.
TEST_F(OsTest, AReplacedFileKeepsItsHiddenAndSystemAttributes) {
  WriteFile(root_ / "source.ini", "new\r\n");
  for (const DWORD kept :
       {DWORD{FILE_ATTRIBUTE_HIDDEN}, DWORD{FILE_ATTRIBUTE_SYSTEM},
        DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM}}) {
    SCOPED_TRACE(kept);
    const fs::path target = root_ / "target.ini";
    SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
    WriteFile(target, "old\r\n");
    ASSERT_TRUE(SetFileAttributesW(target.c_str(), kept));
    ASSERT_EQ(ReplaceByCopy(*os_, Path("source.ini"), Path("target.ini")),
              OsError::kNone);
    EXPECT_EQ(ReadFile(target), "new\r\n");
    const DWORD now = GetFileAttributesW(target.c_str());
    EXPECT_EQ(now & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM), kept);
  }
}

// A file the program makes with nothing to take attributes from is a
// normal one: nothing hides it, marks it the system's or makes it
// read-only, whichever maker made it.
TEST_F(OsTest, FilesMadeWithoutAFileToReplaceHaveNormalAttributes) {
  const struct {
    const char* how;
    std::function<OsError(Os&, const std::string&, Handle*)> make;
  } makers[] = {
      {"Create", [](Os& os, const std::string& name,
                    Handle* handle) { return os.Create(name, handle); }},
      {"CreateNew",
       [](Os& os, const std::string& name, Handle* handle) {
         return os.CreateNew(name, kNoHandle, kNoHandle, handle);
       }},
  };
  for (const auto& maker : makers) {
    SCOPED_TRACE(maker.how);
    Handle made = kNoHandle;
    ASSERT_EQ(maker.make(*os_, Path("made.ini"), &made), OsError::kNone);
    os_->Close(made);
    const DWORD attributes = GetFileAttributesW((root_ / "made.ini").c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                            FILE_ATTRIBUTE_READONLY),
              DWORD{0});
    EXPECT_EQ(os_->Remove(Path("made.ini")), OsError::kNone);
  }
}

// A name that leads to a device is no file to read or replace: refused
// without waiting on the device, at either end of a copy.
TEST_F(OsTest, ADeviceReachedThroughANameIsNoFile) {
  WriteFile(root_ / "source.ini", "new\r\n");
  // Named alone, NUL is the device in every directory; through the
  // namespace of devices it is not looked up as a file at all.
  for (const std::string device : {"NUL", R"(\\.\NUL)"}) {
    SCOPED_TRACE(device);
    Handle handle = kNoHandle;
    for (Access access : {Access::kRead, Access::kWrite, Access::kReadWrite}) {
      EXPECT_EQ(os_->Open(device, access, &handle), OsError::kAccessDenied);
    }
  }
  Handle hold = kNoHandle;
  EXPECT_EQ(os_->HoldTarget(kNoHandle, "NUL", &hold), OsError::kAccessDenied);
  EXPECT_EQ(ReplaceByCopy(*os_, "NUL", Path("copy.ini")),
            OsError::kAccessDenied);
  EXPECT_EQ(ReplaceByCopy(*os_, Path("source.ini"), "NUL"),
            OsError::kAccessDenied);
  EXPECT_FALSE(fs::exists(root_ / "copy.ini"));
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
