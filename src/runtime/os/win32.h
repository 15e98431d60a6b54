// What the Windows files of the seam share: the system's header, the text
// conversions and the steps one concept's file takes from another's. Only
// *-win32.cpp include it.
#pragma once

// The C++ headers of some toolchains define these already.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/os/os.h"

namespace runtime::win32 {

/// The system's handle that a seam handle stands for.
inline HANDLE ToWin32(Handle handle) {
  return reinterpret_cast<HANDLE>(handle);
}

/// The text that `fill(buffer, size)` puts in a buffer, for the calls that
/// answer the length written, the size needed (NUL included) when the
/// buffer is too small, or 0 on failure; nothing on failure.
template <typename Fill>
std::optional<std::wstring> FilledText(Fill fill) {
  std::wstring text(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = fill(text.data(), static_cast<DWORD>(text.size()));
    if (length == 0) return std::nullopt;
    const bool fits = length < text.size();
    text.resize(length);
    if (fits) return text;
  }
}

// --- errors-win32.cpp: what an error code means -----------------------------

/// What a failed call's Win32 error code means; never kNone.
OsError Translate(DWORD code);
/// What the calling thread's last Win32 error means; never kNone.
OsError LastError();

// --- names-win32.cpp: text, names and directories ---------------------------

/// `text`, UTF-8, in UTF-16.
std::wstring Wide(std::string_view text);
/// `text`, UTF-16, in UTF-8.
std::string Narrow(std::wstring_view text);
/// The current directory, or nothing when the system cannot tell it.
std::optional<std::wstring> CurrentDirectory();
/// Os::FullName.
std::string FullNameOf(std::string_view name);
/// Os::DirectoryOf.
std::string ParentOf(const std::string& full);
/// Os::JoinName.
std::string JoinName(const std::string& directory, std::string_view name);
/// Os::ListDirectory.
OsError ListEntries(const std::string& directory,
                    std::vector<std::string>* names);

// --- links-win32.cpp: reparse points ----------------------------------------

/// Os::ResolveLinks.
OsError FollowLinks(const std::string& target, std::string* resolved);

// --- files-win32.cpp: open, byte I/O, the read-only attribute ---------------

/// Os::Open.
OsError OpenExistingFile(const std::string& name, Access access,
                         Handle* handle);
/// Os::Create.
OsError CreateEmptyFile(const std::string& name, Handle* handle);
/// Os::Read.
OsError ReadSome(HANDLE handle, char* buffer, std::size_t size,
                 std::size_t* count);
/// Os::Write.
OsError WriteAll(HANDLE handle, const char* data, std::size_t size,
                 std::size_t* count);
/// Os::Seek.
OsError SeekTo(HANDLE handle, std::int64_t offset, SeekOrigin origin,
               std::int64_t* position);
/// Os::IsReadOnly.
bool IsReadOnlyFile(const std::string& name);
/// Os::ClearReadOnly.
void MakeWritable(const std::string& name);
/// Os::Remove.
OsError RemoveFile(const std::string& name);

// --- access-win32.cpp: who may use a file -----------------------------------

/// The target attributes a file that replaces another carries over;
/// read-only targets are refused, so that one never needs carrying.
inline constexpr DWORD kKeptAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
    FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

/// Frees what the security calls allocate.
struct LocalFreer {
  void operator()(void* block) const { LocalFree(block); }
};
using LocalBlock = std::unique_ptr<void, LocalFreer>;

/// The discretionary access list of a file, as read from it.
class AccessList {
 public:
  /// Reads the list of the file open as `file`, a handle that may read
  /// its security.
  OsError ReadFrom(HANDLE file);
  /// The list; null for a file open to all.
  PACL list() const { return list_; }
  /// The security descriptor that holds it, once read from a volume that
  /// keeps lists.
  PSECURITY_DESCRIPTOR descriptor() const { return descriptor_.get(); }

 private:
  PACL list_ = nullptr;
  LocalBlock descriptor_;
};

/// The security of a file the program makes: once prepared, a list
/// protected from the entries the directory would add, with write and
/// delete access for the running account; without a list to start from,
/// the running account's access alone. Unprepared, the file takes what its
/// directory passes on.
class OwnFileAccess {
 public:
  OwnFileAccess() = default;
  OwnFileAccess(const OwnFileAccess&) = delete;
  OwnFileAccess& operator=(const OwnFileAccess&) = delete;

  /// Builds it from `model`'s list, which must outlive it, or from none
  /// when that is null.
  OsError Prepare(const AccessList* model);
  /// For CreateFileW: null until prepared.
  SECURITY_ATTRIBUTES* attributes() {
    return attributes_.nLength != 0 ? &attributes_ : nullptr;
  }

 private:
  LocalBlock list_;
  SECURITY_DESCRIPTOR descriptor_ = {};
  SECURITY_ATTRIBUTES attributes_ = {};
};

/// Whether `list` grants anything, to any account but the running one,
/// that `than` withholds, in `*more`.
OsError GrantsMore(const AccessList& list, const AccessList& than, bool* more);

/// What a new file of the program's is given as it is created: the plans
/// below build it by the file's kind, and MakeNewFile alone gives it, so
/// that who may use a new file is decided here only.
struct NewFileAccess {
  AccessList model;
  AccessList like;
  OwnFileAccess security;
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;
};
/// The access of Os::Create's new, empty file (the probe): normal
/// attributes and the list its directory passes on.
OsError PlanProbeAccess(NewFileAccess* plan);
/// The access of Os::CreateNew's file (a copy, or a file made new) with
/// the model `model` and the list of `like`, either null for none.
OsError PlanNewFileAccess(HANDLE model, HANDLE like, NewFileAccess* plan);
/// Makes `name` a new file open for reading and writing as `*handle`,
/// shared as `share` says, with the access `plan` from the moment it
/// exists; an existing entry is never opened.
OsError MakeNewFile(const std::string& name, DWORD share, NewFileAccess* plan,
                    Handle* handle);

// --- replace-win32.cpp: the steps of a replace ------------------------------

/// Os::CreateNew, with the file open as `model` and the one open as
/// `like`, either null for none.
OsError CreateNewFile(const std::string& name, HANDLE model, HANDLE like,
                      Handle* handle);
/// kNone when `handle` is open on a file on a disk, kAccessDenied when it
/// is open on anything else.
OsError CheckDiskFile(HANDLE handle);
/// Os::Identify.
OsError IdentifyFile(HANDLE handle, FileIdentity* identity);
/// Os::CopyBlock, through `*buffer`.
OsError CopySome(HANDLE from, HANDLE to, std::size_t max, std::size_t* copied,
                 std::unique_ptr<char[]>* buffer);
/// Os::HoldTarget.
OsError HoldFile(const std::string& target, Handle* hold);
/// Os::RenameOver.
OsError RenameAndRelease(const std::string& from, const std::string& to,
                         Handle hold);

// --- interrupts-win32.cpp: console events that end the program ---------------

/// Has Ctrl-C, Ctrl-Break and the console's close remove the interrupt
/// file before they end the program.
void CatchInterrupts();
/// Os::RemoveOnInterrupt.
void SetInterruptFile(const std::string& name);
/// Os::HoldInterrupts.
void HoldInterruptEvents();
/// Os::AllowInterrupts.
void AllowInterruptEvents();

// --- console-win32.cpp: the console -----------------------------------------

/// Whether the standard handle `which` is a console.
bool IsConsole(DWORD which);
/// Os::CursorColumn for the console `output`.
std::optional<int> CursorColumnOf(HANDLE output);
/// Os::ConsoleClosesWithProgram.
bool ConsoleIsProgramsOwn();
/// Os::AwaitKey.
void AwaitKeyOnConsole();

// --- turn-win32.cpp: the run's turn in its directory -------------------------

/// Opens the mutex of the turn in the current directory as `*lock`, not
/// yet waited for.
OsError OpenTurn(HANDLE* lock);
/// Os::TakeTurn on the mutex `lock`.
OsError AwaitTurn(HANDLE lock,
                  std::optional<std::chrono::milliseconds> patience);
/// Os::EndTurn for the mutex `lock`.
void EndTurn(HANDLE lock);

// --- environment-win32.cpp: the program's environment -----------------------

/// The entries of the program's environment block, in its order.
std::vector<std::wstring> SystemEnvironment();
/// Os::Environment.
std::vector<std::string> EnvironmentEntries();

// --- process-win32.cpp: which interpreter, and starting it ------------------

/// Os::DefaultInterpreter.
std::optional<std::string> DefaultInterpreterOf();
/// Os::SystemInterpreter: cmd.exe in the system directory.
std::optional<std::string> SystemInterpreterOf();
/// Os::RunInterpreter.
OsError StartAndWait(const std::string& interpreter,
                     const std::string& command);

}  // namespace runtime::win32
