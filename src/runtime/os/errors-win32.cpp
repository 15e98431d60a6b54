// What a failed Win32 call's error code means above the seam.
#include "runtime/os/win32.h"

namespace runtime::win32 {
namespace {

/// One Win32 error code and what it means above the seam.
struct ErrorMapping {
  DWORD code;
  OsError error;
};

/// Every Win32 error code with a meaning of its own; the rest are kOther.
constexpr ErrorMapping kErrorTable[] = {
    {ERROR_FILE_NOT_FOUND, OsError::kNotFound},
    {ERROR_PATH_NOT_FOUND, OsError::kPathNotFound},
    {ERROR_INVALID_NAME, OsError::kPathNotFound},
    {ERROR_BAD_PATHNAME, OsError::kPathNotFound},
    {ERROR_FILENAME_EXCED_RANGE, OsError::kPathNotFound},
    {ERROR_ACCESS_DENIED, OsError::kAccessDenied},
    {ERROR_SHARING_VIOLATION, OsError::kSharingViolation},
    {ERROR_LOCK_VIOLATION, OsError::kSharingViolation},
    {ERROR_TOO_MANY_OPEN_FILES, OsError::kNoHandles},
    {ERROR_DISK_FULL, OsError::kDiskFull},
    {ERROR_HANDLE_DISK_FULL, OsError::kDiskFull},
    {ERROR_WRITE_PROTECT, OsError::kWriteProtected},
    {ERROR_INVALID_DRIVE, OsError::kDeviceUnavailable},
    {ERROR_BAD_UNIT, OsError::kDeviceUnavailable},
    {ERROR_DEV_NOT_EXIST, OsError::kDeviceUnavailable},
    {ERROR_NOT_READY, OsError::kNotReady},
    {ERROR_NOT_DOS_DISK, OsError::kBadMedium},
    {ERROR_SECTOR_NOT_FOUND, OsError::kBadMedium},
    {ERROR_UNRECOGNIZED_MEDIA, OsError::kBadMedium},
    {ERROR_WRITE_FAULT, OsError::kWriteFault},
    {ERROR_CRC, OsError::kIoError},
    {ERROR_READ_FAULT, OsError::kIoError},
    {ERROR_GEN_FAILURE, OsError::kIoError},
    {ERROR_NOT_ENOUGH_MEMORY, OsError::kOutOfMemory},
    {ERROR_OUTOFMEMORY, OsError::kOutOfMemory},
    {ERROR_FILE_EXISTS, OsError::kAlreadyExists},
    {ERROR_ALREADY_EXISTS, OsError::kAlreadyExists},
};

}  // namespace

/// What a failed call's Win32 error code means; never kNone.
OsError Translate(DWORD code) {
  for (const ErrorMapping& mapping : kErrorTable) {
    if (mapping.code == code) return mapping.error;
  }
  return OsError::kOther;
}

/// What the calling thread's last Win32 error means; never kNone.
OsError LastError() { return Translate(GetLastError()); }

}  // namespace runtime::win32
