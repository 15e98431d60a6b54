// The operating-system seam for 64-bit Windows: the adapter from Os to the
// Win32 steps, one file per concept beside it (names-, links-, files-,
// access-, replace-, interrupts-, console- and process-win32.cpp, error
// codes in errors-win32.cpp), each the twin of its *-posix.cpp.
//
// Names are case-insensitive and the read-only attribute is native here, so
// most calls go to the system as they are and only the error codes need
// translating. Names are UTF-8 above the seam and go to the system in
// UTF-16, through the wide-character calls, so that a path outside the
// ANSI code page names what it says. Only the *-win32.cpp files include
// <windows.h>.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/os/os.h"
#include "runtime/os/win32.h"

namespace runtime::win32 {
namespace {

class Win32Os final : public Os {
 public:
  Win32Os()
      : stdout_is_console_(IsConsole(STD_OUTPUT_HANDLE)),
        stdin_is_console_(IsConsole(STD_INPUT_HANDLE)) {}

  ~Win32Os() override {
    if (turn_ != nullptr) CloseHandle(turn_);
  }

  StartupCheck CheckStartup() override { return StartupCheck::kOk; }
  OsError TakeTurn(std::optional<std::chrono::milliseconds> patience) override {
    if (turn_ == nullptr) {
      if (const OsError error = OpenTurn(&turn_); error != OsError::kNone) {
        return error;
      }
    }
    return AwaitTurn(turn_, patience);
  }
  void EndTurn() override {
    if (turn_ != nullptr) win32::EndTurn(turn_);
    turn_ = nullptr;
  }

  std::string FullName(std::string_view name) override {
    return FullNameOf(name);
  }
  // The system counts a path in UTF-16 code units.
  std::size_t NameLength(const std::string& full_name) override {
    return Wide(full_name).size();
  }

  OsError Open(const std::string& full_name, Access access,
               Handle* handle) override {
    return OpenExistingFile(full_name, access, handle);
  }
  OsError Create(const std::string& full_name, Handle* handle) override {
    return CreateEmptyFile(full_name, handle);
  }
  OsError Read(Handle handle, char* buffer, std::size_t size,
               std::size_t* count) override {
    return ReadSome(ToWin32(handle), buffer, size, count);
  }
  OsError Write(Handle handle, const char* data, std::size_t size,
                std::size_t* count) override {
    return WriteAll(ToWin32(handle), data, size, count);
  }
  OsError Seek(Handle handle, std::int64_t offset, SeekOrigin origin,
               std::int64_t* position) override {
    return SeekTo(ToWin32(handle), offset, origin, position);
  }
  OsError Truncate(Handle handle) override {
    return SetEndOfFile(ToWin32(handle)) ? OsError::kNone : LastError();
  }
  OsError Close(Handle handle) override {
    return CloseHandle(ToWin32(handle)) ? OsError::kNone : LastError();
  }
  bool IsReadOnly(const std::string& full_name) override {
    return IsReadOnlyFile(full_name);
  }
  void ClearReadOnly(const std::string& full_name) override {
    MakeWritable(full_name);
  }
  OsError Remove(const std::string& full_name) override {
    return RemoveFile(full_name);
  }

  std::string DirectoryOf(const std::string& full_name) override {
    return ParentOf(full_name);
  }
  std::string JoinName(const std::string& directory,
                       std::string_view name) override {
    return win32::JoinName(directory, name);
  }
  OsError ListDirectory(const std::string& directory,
                        std::vector<std::string>* names) override {
    return ListEntries(directory, names);
  }
  OsError ResolveLinks(const std::string& full_name,
                       std::string* resolved) override {
    return FollowLinks(full_name, resolved);
  }
  OsError Identify(Handle handle, FileIdentity* identity) override {
    return IdentifyFile(ToWin32(handle), identity);
  }
  OsError CreateNew(const std::string& full_name, Handle model, Handle like,
                    Handle* handle) override {
    return CreateNewFile(full_name, Win32OrNull(model), Win32OrNull(like),
                         handle);
  }
  OsError CopyBlock(Handle from, Handle to, std::size_t max,
                    std::size_t* copied) override {
    return CopySome(ToWin32(from), ToWin32(to), max, copied, &copy_buffer_);
  }
  OsError Sync(Handle handle) override {
    return FlushFileBuffers(ToWin32(handle)) ? OsError::kNone : LastError();
  }
  OsError HoldTarget(Handle /*source*/, const std::string& target,
                     Handle* hold) override {
    *hold = kNoHandle;
    return HoldFile(target, hold);
  }
  OsError RenameOver(const std::string& from, const std::string& to,
                     Handle hold) override {
    return RenameAndRelease(from, to, hold);
  }
  // MoveFileEx with MOVEFILE_WRITE_THROUGH has already put the new name
  // on the disk, and the system offers no flush of a directory.
  OsError SyncDirectory(const std::string&) override { return OsError::kNone; }

  void RemoveOnInterrupt(const std::string& full_name) override {
    SetInterruptFile(full_name);
  }
  void HoldInterrupts() override { HoldInterruptEvents(); }
  void AllowInterrupts() override { AllowInterruptEvents(); }

  bool StdoutIsConsole() override { return stdout_is_console_; }
  bool StdinIsConsole() override { return stdin_is_console_; }
  void WriteStdout(std::string_view bytes) override {
    std::size_t written = 0;
    WriteAll(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), bytes.size(),
             &written);
  }
  void WriteStderr(std::string_view bytes) override {
    std::size_t written = 0;
    WriteAll(GetStdHandle(STD_ERROR_HANDLE), bytes.data(), bytes.size(),
             &written);
  }
  std::optional<int> CursorColumn() override {
    if (!stdout_is_console_) return std::nullopt;
    return CursorColumnOf(GetStdHandle(STD_OUTPUT_HANDLE));
  }
  void PauseBriefly() override { Sleep(200); }
  void AwaitKey() override { AwaitKeyOnConsole(); }
  bool ConsoleClosesWithProgram() override { return ConsoleIsProgramsOwn(); }
  void TitleConsoleWindow(const std::string& title) override {
    SetConsoleTitleW(Wide(title).c_str());
  }

  std::vector<std::string> Environment() override {
    return EnvironmentEntries();
  }
  std::optional<std::string> DefaultInterpreter() override {
    return DefaultInterpreterOf();
  }
  std::optional<std::string> SystemInterpreter() override {
    return SystemInterpreterOf();
  }
  // No check of who may change the interpreter is made here.
  bool MayStartInterpreter(const std::string&) override { return true; }
  OsError RunInterpreter(const std::string& interpreter,
                         const std::string& command) override {
    return StartAndWait(interpreter, command);
  }

 private:
  static HANDLE Win32OrNull(Handle handle) {
    return handle != kNoHandle ? ToWin32(handle) : nullptr;
  }

  const bool stdout_is_console_;
  const bool stdin_is_console_;
  HANDLE turn_ = nullptr;
  /// The buffer that copies pass through.
  std::unique_ptr<char[]> copy_buffer_;
};

}  // namespace
}  // namespace runtime::win32

namespace runtime {

std::unique_ptr<Os> MakeSystemOs() {
  win32::CatchInterrupts();
  return std::make_unique<win32::Win32Os>();
}

}  // namespace runtime
