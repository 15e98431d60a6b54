// Processes on Windows: the run's turn in its directory, the environment
// and starting the command interpreter.
#include <cstdint>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "runtime/ascii.h"
#include "runtime/os/environment.h"
#include "runtime/os/win32.h"

namespace runtime::win32 {
namespace {

/// The entries of the program's environment block, in its order.
std::vector<std::wstring> SystemEnvironment() {
  std::vector<std::wstring> entries;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* entry = block; *entry != L'\0';
       entry += std::wcslen(entry) + 1) {
    entries.emplace_back(entry);
  }
  FreeEnvironmentStringsW(block);
  return entries;
}

}  // namespace

OsError OpenCurrentDirectoryMutex(HANDLE* lock) {
  // A mutex named after the current directory, spelled in any case; the
  // system hands it on when its holder ends, however it ends. One that
  // another account made and closed to this one is refused: the run never
  // goes on without its turn.
  const std::optional<std::wstring> directory = CurrentDirectory();
  if (!directory) return LastError();
  std::uint64_t hash = 14695981039346656037u;  // FNV-1a
  for (const char c : Narrow(*directory)) {
    hash =
        (hash ^ static_cast<unsigned char>(FoldAsciiCase(c))) * 1099511628211u;
  }
  wchar_t name[64];
  std::swprintf(name, std::size(name), L"mw_inst3-run-%016llx",
                static_cast<unsigned long long>(hash));
  *lock = CreateMutexW(nullptr, FALSE, name);
  return *lock != nullptr ? OsError::kNone : LastError();
}

OsError AwaitMutex(HANDLE lock,
                   std::optional<std::chrono::milliseconds> patience) {
  const DWORD wait =
      patience ? static_cast<DWORD>(patience->count()) : INFINITE;
  // A holder that ended without letting go (WAIT_ABANDONED) hands it on.
  switch (WaitForSingleObject(lock, wait)) {
    case WAIT_TIMEOUT:
      return OsError::kSharingViolation;
    case WAIT_FAILED:
      return LastError();
    default:
      return OsError::kNone;
  }
}

void UnlockCurrentDirectory(HANDLE lock) {
  ReleaseMutex(lock);
  CloseHandle(lock);
}

std::vector<std::string> EnvironmentEntries() {
  std::vector<std::string> entries;
  for (const std::wstring& entry : SystemEnvironment()) {
    // Entries such as "=C:=C:\GAMES" are the command processor's record of
    // each drive's current directory, with no name: not variables.
    if (entry[0] == L'=') continue;
    entries.push_back(WithCapitalName(Narrow(entry)));
  }
  return entries;
}

std::optional<std::string> DefaultInterpreterOf() {
  const std::optional<std::wstring> directory = CurrentDirectory();
  // A network path as current directory has no current drive to name.
  if (!directory || directory->size() < 2 || (*directory)[1] != L':') {
    return std::nullopt;
  }
  return Narrow(directory->substr(0, 2)) + "\\COMMAND.COM";
}

std::optional<std::string> SystemInterpreterOf() {
  const std::optional<std::wstring> directory =
      FilledText([](wchar_t* buffer, DWORD size) {
        return GetSystemDirectoryW(buffer, size);
      });
  if (!directory) return std::nullopt;
  return JoinName(Narrow(*directory), "cmd.exe");
}

OsError StartAndWait(const std::string& interpreter,
                     const std::string& command) {
  // The program name is quoted so that a space in it does not split it;
  // the command goes on the line exactly as given.
  const std::wstring program = Wide(interpreter);
  std::wstring line = L"\"" + program + L"\" /C " + Wide(command);
  const std::vector<std::wstring> own = SystemEnvironment();
  std::wstring environment = InterpreterEnvironment(
      std::vector<std::wstring_view>(own.begin(), own.end()));
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr,
                      &startup, &process)) {
    return LastError();
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return OsError::kNone;
}

}  // namespace runtime::win32
