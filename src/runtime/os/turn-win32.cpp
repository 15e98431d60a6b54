// The run's turn in its directory on Windows: a mutex that the system
// hands on when its holder ends.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <optional>

#include "runtime/os/win32.h"

namespace runtime::win32 {
namespace {

/// The volume and the file number of the current directory, which every
/// spelling of it shares (a short name, another letter case, another
/// drive letter that leads there), in hexadecimal.
OsError NameOfCurrentDirectory(wchar_t (&name)[80]) {
  // Open to every other program: the turn keeps nobody from the directory.
  HANDLE directory =
      CreateFileW(L".", FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (directory == INVALID_HANDLE_VALUE) return LastError();
  BY_HANDLE_FILE_INFORMATION information;
  FILE_ID_INFO id;
  const bool known = GetFileInformationByHandle(directory, &information);
  // A volume whose file numbers are longer than 64 bits (ReFS) gives
  // them whole here; where the call is unknown, the short number is the
  // same one, widened.
  const bool whole = known && GetFileInformationByHandleEx(
                                  directory, FileIdInfo, &id, sizeof id);
  const OsError error = known ? OsError::kNone : LastError();
  CloseHandle(directory);
  if (error != OsError::kNone) return error;
  std::uint64_t low =
      (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) |
      information.nFileIndexLow;
  std::uint64_t high = 0;
  if (whole) {
    std::memcpy(&low, id.FileId.Identifier, sizeof low);
    std::memcpy(&high, id.FileId.Identifier + sizeof low, sizeof high);
  }
  std::swprintf(name, std::size(name), L"mw_inst3-run-%08lx-%016llx%016llx",
                static_cast<unsigned long>(information.dwVolumeSerialNumber),
                static_cast<unsigned long long>(high),
                static_cast<unsigned long long>(low));
  return OsError::kNone;
}

}  // namespace

OsError OpenTurn(HANDLE* lock) {
  // A mutex named after the current directory itself, not its spelling;
  // the system hands it on when its holder ends, however it ends. One that
  // another account made and closed to this one is refused: the run never
  // goes on without its turn.
  wchar_t name[80];
  if (const OsError error = NameOfCurrentDirectory(name);
      error != OsError::kNone) {
    return error;
  }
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
