// What a failed POSIX call's errno means above the seam.
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "runtime/os/posix.h"

namespace runtime::posix {
namespace {

static_assert(EAGAIN == EWOULDBLOCK, "one table entry serves both");

/// One errno value and what it means above the seam.
struct ErrorMapping {
  int code;
  OsError error;
};

/// Every errno value with a meaning of its own; the rest are kOther.
constexpr ErrorMapping kErrorTable[] = {
    {ENOENT, OsError::kNotFound},
    {ENOTDIR, OsError::kPathNotFound},
    {ENAMETOOLONG, OsError::kPathNotFound},
    {EACCES, OsError::kAccessDenied},
    {EPERM, OsError::kAccessDenied},
    {EISDIR, OsError::kAccessDenied},
    {EROFS, OsError::kWriteProtected},
    {ENOSPC, OsError::kDiskFull},
    {EDQUOT, OsError::kDiskFull},
    {EFBIG, OsError::kDiskFull},
    {EIO, OsError::kIoError},
    {ENXIO, OsError::kDeviceUnavailable},
    {ENODEV, OsError::kDeviceUnavailable},
    {EMFILE, OsError::kNoHandles},
    {ENFILE, OsError::kNoHandles},
    {EAGAIN, OsError::kSharingViolation},
    {ETXTBSY, OsError::kSharingViolation},
    {ENOMEM, OsError::kOutOfMemory},
    {EEXIST, OsError::kAlreadyExists},
};

}  // namespace

/// What `code` means above the seam.
OsError MapErrno(int code) {
  for (const ErrorMapping& mapping : kErrorTable) {
    if (mapping.code == code) return mapping.error;
  }
  return OsError::kOther;
}

/// MapErrno for a call on `path`, telling a missing file (its directory
/// exists) from a missing directory on the way to it.
OsError MapPathErrno(int code, const std::string& path) {
  if (code != ENOENT) return MapErrno(code);
  // The directory the process is in exists as long as it is in it.
  if (ParentOf(path) == ".") return OsError::kNotFound;
  struct stat parent;
  const bool directory_exists =
      stat(ParentOf(path).c_str(), &parent) == 0 && S_ISDIR(parent.st_mode);
  return directory_exists ? OsError::kNotFound : OsError::kPathNotFound;
}

}  // namespace runtime::posix
