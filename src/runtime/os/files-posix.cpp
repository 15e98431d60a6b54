// Files on POSIX: opening and creating them, the sharing locks, byte I/O,
// the read-only rule and removal.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "runtime/os/posix.h"

namespace runtime::posix {
namespace {

/// Takes an open file description lock (F_OFD_SETLK) of `type` on the whole
/// file open as `fd`, without waiting; kSharingViolation when another lock
/// conflicts. A write lock needs a descriptor open for writing: on a
/// read-only one a read lock is taken instead, which still keeps every
/// other writer out.
OsError LockRecords(int fd, short type) {
  struct flock whole = {};
  whole.l_type = type;
  whole.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &whole) == 0) return OsError::kNone;
  if (errno == EBADF && type == F_WRLCK) return LockRecords(fd, F_RDLCK);
  if (errno == EAGAIN || errno == EACCES) return OsError::kSharingViolation;
  // A kernel or file system without such locks: nothing to keep to.
  return OsError::kNone;
}

/// The open(2) flags for `access`.
int AccessFlags(Access access) {
  switch (access) {
    case Access::kRead:
      return O_RDONLY;
    case Access::kWrite:
      return O_WRONLY;
    case Access::kReadWrite:
      return O_RDWR;
  }
  return O_RDONLY;
}

}  // namespace

/// Applies the sharing rule of Os::Open to the just-opened regular file
/// `fd`: `operation` is LOCK_SH for a reader and LOCK_EX for a writer. The
/// rule is two advisory locks held as long as the handle is open, since
/// on Linux flock(2) locks and fcntl/lockf record locks do not see each
/// other and programs use either: a flock lock, and an open file
/// description lock on the whole file, which record locks conflict with.
/// Both kinds
/// - belong to the open file description, so each handle has its own and
///   its close frees it, and a file closed can be opened again at once;
///   classic record locks belong to the process, would never conflict
///   between two of its handles, and the close of any one descriptor drops
///   them all;
/// - are dropped by the kernel when the process dies, so a killed run
///   leaves no file locked.
/// A flock lock holds a read-only descriptor exclusively too (a copy onto
/// itself), where the record lock stays a read lock. Where a file system
/// has no locks of a kind (the call fails for any other reason) the file
/// goes without them.
OsError LockForSharing(int fd, int operation) {
  if (flock(fd, operation | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    return OsError::kSharingViolation;
  }
  return LockRecords(fd, operation == LOCK_SH ? F_RDLCK : F_WRLCK);
}

OsError FinishMaking(Descriptor& file, Handle* handle) {
  if (const OsError error = LockForSharing(file.fd(), LOCK_EX);
      error != OsError::kNone) {
    return error;
  }
  *handle = file.Release();
  return OsError::kNone;
}

/// Opens the existing `path` as Os::Open describes. A file to be written
/// must have a write bit, so that root too leaves a read-only file alone,
/// and one name only.
OsError OpenExistingFile(const std::string& path, Access access, Handle* handle,
                         struct stat* status) {
  Descriptor file;
  if (const OsError error =
          OpenTrusted(path, kOpenFlags | AccessFlags(access), &file, status);
      error != OsError::kNone) {
    return error;
  }
  const bool writing = access != Access::kRead;
  if (writing && (status->st_mode & kWriteBits) == 0) {
    return OsError::kAccessDenied;
  }
  if (writing) {
    if (const OsError error = RefuseOtherNames(*status);
        error != OsError::kNone) {
      return error;
    }
  }
  if (const OsError error =
          LockForSharing(file.fd(), writing ? LOCK_EX : LOCK_SH);
      error != OsError::kNone) {
    return error;
  }
  *handle = file.Release();
  return OsError::kNone;
}

OsError MakeExclusive(
    const std::string& path,
    const std::function<OsError(int directory, NewFileAccess* plan)>& plan,
    Handle* handle) {
  Place place;
  if (const OsError error = TrustedPlace(path, Last::kName, &place);
      error != OsError::kNone) {
    return error;
  }
  Descriptor file(openat(place.directory.fd(), place.name.c_str(),
                         kOpenFlags | O_RDWR | O_CREAT | O_EXCL, 0600));
  if (file.fd() < 0) return MapErrno(errno);
  struct stat status;
  OsError error =
      fstat(file.fd(), &status) == 0 ? OsError::kNone : MapErrno(errno);
  NewFileAccess access;
  if (error == OsError::kNone) error = plan(place.directory.fd(), &access);
  if (error == OsError::kNone) {
    error = GiveNewFileAccess(file.fd(), access, &status);
  }
  if (error == OsError::kNone) error = FinishMaking(file, handle);
  if (error != OsError::kNone) {
    unlinkat(place.directory.fd(), place.name.c_str(), 0);
  }
  return error;
}

/// Creates the empty `path` as Os::Create describes: O_EXCL makes a new
/// file or fails, and never follows a link. It has the probe's access.
OsError CreateEmptyFile(const std::string& path, mode_t umask, Handle* handle) {
  return MakeExclusive(
      path,
      [umask](int directory, NewFileAccess* plan) {
        return PlanProbeAccess(directory, umask, plan);
      },
      handle);
}

/// Reads up to `size` bytes, waiting out interruptions.
OsError ReadSome(int fd, char* buffer, std::size_t size, std::size_t* count) {
  *count = 0;
  for (;;) {
    const ssize_t got = read(fd, buffer, size);
    if (got >= 0) {
      *count = static_cast<std::size_t>(got);
      return OsError::kNone;
    }
    if (errno != EINTR) return MapErrno(errno);
  }
}

/// Writes all `size` bytes unless the file refuses; `*count` tells how many
/// went out. A write that makes no progress means the medium is full.
OsError WriteAll(int fd, const char* data, std::size_t size,
                 std::size_t* count) {
  *count = 0;
  while (*count < size) {
    const ssize_t put = write(fd, data + *count, size - *count);
    if (put < 0) {
      if (errno == EINTR) continue;
      return MapErrno(errno);
    }
    if (put == 0) return kShortWrite;
    *count += static_cast<std::size_t>(put);
  }
  return OsError::kNone;
}

/// Moves `fd`'s position as Os::Seek describes.
OsError SeekTo(int fd, std::int64_t offset, SeekOrigin origin,
               std::int64_t* position) {
  const int whence = origin == SeekOrigin::kBegin     ? SEEK_SET
                     : origin == SeekOrigin::kCurrent ? SEEK_CUR
                                                      : SEEK_END;
  const off_t reached = lseek(fd, static_cast<off_t>(offset), whence);
  if (reached < 0) return MapErrno(errno);
  *position = reached;
  return OsError::kNone;
}

/// Ends the file `fd` at its position.
OsError TruncateHere(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0) return MapErrno(errno);
  // A file that ends there already, such as a new one, is left alone.
  const off_t position = lseek(fd, 0, SEEK_CUR);
  if (position < 0) return MapErrno(errno);
  if (position != status.st_size && ftruncate(fd, position) != 0) {
    return MapErrno(errno);
  }
  return OsError::kNone;
}

/// Closes `fd`.
OsError CloseFd(int fd) {
  // Linux frees the descriptor even when close reports EINTR.
  if (close(fd) != 0 && errno != EINTR) return MapErrno(errno);
  return OsError::kNone;
}

/// Whether `path` is an existing regular file without write permission,
/// reached as Open reaches a file.
bool IsReadOnlyFile(const std::string& path) {
  Place place;
  return TrustedPlace(path, Last::kStatus, &place) == OsError::kNone &&
         place.exists && S_ISREG(place.status.st_mode) &&
         (place.status.st_mode & kWriteBits) == 0;
}

/// Removes the file or link `path` as Os::Remove describes.
OsError RemoveFile(const std::string& path) {
  Place place;
  if (const OsError error = TrustedPlace(path, Last::kName, &place);
      error != OsError::kNone) {
    return error;
  }
  struct stat status;
  if (fstatat(place.directory.fd(), place.name.c_str(), &status,
              AT_SYMLINK_NOFOLLOW) != 0) {
    return MapErrno(errno);
  }
  // Removing a link leaves the file it names alone, so only the link's
  // own entry is judged.
  const mode_t mode = status.st_mode;
  if (S_ISDIR(mode) || (!S_ISLNK(mode) && (mode & kWriteBits) == 0)) {
    return OsError::kAccessDenied;
  }
  if (unlinkat(place.directory.fd(), place.name.c_str(), 0) != 0) {
    return MapErrno(errno);
  }
  return OsError::kNone;
}

/// Gives the existing regular file `path` its owner's write permission.
/// It is reached as Open reaches a file, so another account's link leaves
/// what it names alone, and the file changed is the one looked at.
void MakeWritable(const std::string& path) {
  Place place;
  if (TrustedPlace(path, Last::kFollow, &place) != OsError::kNone ||
      !place.exists || !S_ISREG(place.status.st_mode) ||
      RefuseOtherNames(place.status) != OsError::kNone) {
    return;
  }
  // A handle that grants no access changes its file only by its name in
  // /proc, which names that very file; a file without read permission
  // could not be opened otherwise.
  const mode_t mode = (place.status.st_mode & kAccessBits) | S_IWUSR;
  if (chmod(ProcName(place.entry.fd()).c_str(), mode) == 0 || errno != ENOENT) {
    return;
  }
  Descriptor file;
  if (ReopenEntry(place, O_RDONLY, &file) == OsError::kNone) {
    fchmod(file.fd(), mode);
  }
}

}  // namespace runtime::posix
