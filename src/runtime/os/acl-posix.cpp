// Access control lists on POSIX, as the extended attribute that holds a
// file's access ACL, copied whole or taken away; no library is needed.
#include <sys/xattr.h>

#include <cerrno>
#include <vector>

#include "runtime/os/posix.h"

namespace runtime::posix {
namespace {

/// The attribute of a file's access ACL. A directory's default ACL, which
/// files made in it inherit as their access ACL, is another attribute.
constexpr char kAccessAcl[] = "system.posix_acl_access";

/// Whether `code` says that the file has no access ACL, or that its file
/// system keeps none.
bool NoAcl(int code) { return code == ENODATA || code == ENOTSUP; }

}  // namespace

OsError CopyAccessAcl(int model, int fd, bool unlisted, bool* listed) {
  *listed = false;
  // The list may outgrow the size asked first before it is read: ERANGE.
  std::vector<char> list;
  ssize_t size = 0;
  do {
    size = fgetxattr(model, kAccessAcl, nullptr, 0);
    if (size >= 0) {
      list.resize(static_cast<std::size_t>(size));
      size = fgetxattr(model, kAccessAcl, list.data(), list.size());
    }
  } while (size < 0 && errno == ERANGE);
  if (size < 0 && NoAcl(errno)) {
    return unlisted ? OsError::kNone : RemoveAccessAcl(fd);
  }
  if (size < 0) return MapErrno(errno);
  list.resize(static_cast<std::size_t>(size));
  if (fsetxattr(fd, kAccessAcl, list.data(), list.size(), 0) == 0) {
    *listed = true;
  } else if (errno != ENOTSUP) {
    return MapErrno(errno);
  }
  return OsError::kNone;
}

OsError RemoveAccessAcl(int fd) {
  if (fremovexattr(fd, kAccessAcl) != 0 && !NoAcl(errno)) {
    return MapErrno(errno);
  }
  return OsError::kNone;
}

}  // namespace runtime::posix
