// Files on Windows: opening and creating them under file sharing, byte
// I/O, the read-only attribute and removal.
#include <algorithm>
#include <string>

#include "runtime/os/win32.h"

namespace runtime::win32 {
namespace {

/// The most one ReadFile or WriteFile call is asked to move.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

/// The size of the next transfer of at most `remaining` bytes.
DWORD TransferSize(std::size_t remaining) {
  return static_cast<DWORD>(std::min(remaining, kMaxTransfer));
}

/// What CreateFileW asks for a file opened for `access`: the sharing mode
/// keeps the sharing rule of Os::Open.
struct OpenMode {
  DWORD desired;
  DWORD share;
};

OpenMode ModeFor(Access access) {
  switch (access) {
    case Access::kRead:
      return {GENERIC_READ, FILE_SHARE_READ};
    case Access::kWrite:
      return {GENERIC_WRITE, 0};
    case Access::kReadWrite:
      return {GENERIC_READ | GENERIC_WRITE, 0};
  }
  return {GENERIC_READ, FILE_SHARE_READ};
}

/// The SetFilePointerEx method for `origin`.
DWORD MoveMethod(SeekOrigin origin) {
  switch (origin) {
    case SeekOrigin::kBegin:
      return FILE_BEGIN;
    case SeekOrigin::kCurrent:
      return FILE_CURRENT;
    case SeekOrigin::kEnd:
      return FILE_END;
  }
  return FILE_BEGIN;
}

}  // namespace

/// Writes all `size` bytes; `*count` tells how many went out, also on error.
OsError WriteAll(HANDLE handle, const char* data, std::size_t size,
                 std::size_t* count) {
  *count = 0;
  while (*count < size) {
    const DWORD wanted = TransferSize(size - *count);
    DWORD written = 0;
    if (!WriteFile(handle, data + *count, wanted, &written, nullptr)) {
      return LastError();
    }
    *count += written;
    if (written < wanted) return kShortWrite;
  }
  return OsError::kNone;
}

/// Whether `name` is an existing file with the read-only attribute. The
/// system refuses to write or remove such a file by itself, except under
/// Wine run by root, where the attribute is a permission bit that root
/// passes; asking first gives the same answer everywhere.
bool IsReadOnlyFile(const std::string& name) {
  const DWORD attributes = GetFileAttributesW(Wide(name).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) ==
             FILE_ATTRIBUTE_READONLY;
}

OsError OpenExistingFile(const std::string& name, Access access,
                         Handle* handle) {
  const OpenMode mode = ModeFor(access);
  if (access != Access::kRead && IsReadOnlyFile(name)) {
    return OsError::kAccessDenied;
  }
  // The sharing rule of Os::Open, by the sharing mode of ModeFor; unlike a
  // compatibility-mode open, it holds between two handles of this program
  // too.
  HANDLE opened =
      CreateFileW(Wide(name).c_str(), mode.desired, mode.share, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return LastError();
  // Only a file on a disk is one of the program's: a device is refused.
  if (const OsError error = CheckDiskFile(opened); error != OsError::kNone) {
    CloseHandle(opened);
    return error;
  }
  *handle = reinterpret_cast<Handle>(opened);
  return OsError::kNone;
}

OsError CreateEmptyFile(const std::string& name, Handle* handle) {
  NewFileAccess plan;
  if (const OsError error = PlanProbeAccess(&plan); error != OsError::kNone) {
    return error;
  }
  // A writer's: nobody else may open it.
  return MakeNewFile(name, 0, &plan, handle);
}

OsError ReadSome(HANDLE handle, char* buffer, std::size_t size,
                 std::size_t* count) {
  *count = 0;
  DWORD got = 0;
  // A disk file fills the whole request except at its end.
  if (!ReadFile(handle, buffer, TransferSize(size), &got, nullptr)) {
    return LastError();
  }
  *count = got;
  return OsError::kNone;
}

OsError SeekTo(HANDLE handle, std::int64_t offset, SeekOrigin origin,
               std::int64_t* position) {
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  LARGE_INTEGER reached;
  if (!SetFilePointerEx(handle, distance, &reached, MoveMethod(origin))) {
    return LastError();
  }
  *position = reached.QuadPart;
  return OsError::kNone;
}

void MakeWritable(const std::string& name) {
  const std::wstring wide = Wide(name);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  const DWORD cleared = attributes & ~FILE_ATTRIBUTE_READONLY;
  SetFileAttributesW(wide.c_str(),
                     cleared != 0 ? cleared : FILE_ATTRIBUTE_NORMAL);
}

OsError RemoveFile(const std::string& name) {
  if (IsReadOnlyFile(name)) return OsError::kAccessDenied;
  return DeleteFileW(Wide(name).c_str()) ? OsError::kNone : LastError();
}

}  // namespace runtime::win32
