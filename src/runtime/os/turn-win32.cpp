// The run's turn in its directory on Windows: a mutex that the system
// hands on when its holder ends.
#include <chrono>
#include <cstdint>
#include <cwchar>
#include <optional>
#include <string>

#include "runtime/ascii.h"
#include "runtime/os/win32.h"

namespace runtime::win32 {

OsError OpenTurn(HANDLE* lock) {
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

OsError AwaitTurn(HANDLE lock,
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

void EndTurn(HANDLE lock) {
  ReleaseMutex(lock);
  CloseHandle(lock);
}

}  // namespace runtime::win32
