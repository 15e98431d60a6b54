// Files on POSIX: opening and creating them, the sharing locks, byte I/O,
// the read-only rule and removal.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "runtime/os/posix.h"

namespace runtime::posix {
namespace {

/// Refuses a just-opened `fd` unless it is a regular file or a character
/// device, and, when it is to be written, unless it has a write bit and no
/// other name.
OsError CheckOpened(int fd, bool writing, struct stat* status) {
  if (fstat(fd, status) != 0) return MapErrno(errno);
  if (!S_ISREG(status->st_mode) && !S_ISCHR(status->st_mode)) {
    return OsError::kAccessDenied;
  }
  if (writing && (status->st_mode & kWriteBits) == 0) {
    return OsError::kAccessDenied;
  }
  return writing ? RefuseOtherNames(*status) : OsError::kNone;
}

/// Puts `fd`, opened with O_NONBLOCK so that opening could not hang, back
/// to blocking reads and writes.
OsError MakeBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return MapErrno(errno);
  }
  return OsError::kNone;
}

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

/// LockForSharing on a regular file.
OsError LockRegularFile(int fd, int operation) {
  if (flock(fd, operation | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    return OsError::kSharingViolation;
  }
  return LockRecords(fd, operation == LOCK_SH ? F_RDLCK : F_WRLCK);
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

/// Applies the DOS file-sharing rule to the just-opened `fd`, whose status is
/// `status`: `operation` is LOCK_SH for a reader, who shares the file with
/// other readers, and LOCK_EX for a writer, who has it to itself (as in the
/// Win32 layer). A conflicting open of another process, or of another
/// handle of this one, is refused without waiting. The rule is two advisory
/// locks held as long as the handle is open, since on Linux flock(2) locks
/// and fcntl/lockf record locks do not see each other and programs use
/// either: a flock lock, and an open file description lock on the whole
/// file, which record locks conflict with. Both kinds
/// - belong to the open file description, so each handle has its own and
///   its close frees it, and a file closed can be opened again at once;
///   classic record locks belong to the process, would never conflict
///   between two of its handles, and the close of any one descriptor drops
///   them all;
/// - are dropped by the kernel when the process dies, so a killed run
///   leaves no file locked.
/// A flock lock holds a read-only descriptor exclusively too (a copy onto
/// itself), where the record lock stays a read lock. Devices are shared by
/// all, as on DOS. Where a file system has no locks of a kind (the call
/// fails for any other reason) the file goes without them.
OsError LockForSharing(int fd, const struct stat& status, int operation) {
  if (!S_ISREG(status.st_mode)) return OsError::kNone;
  return LockRegularFile(fd, operation);
}

OsError FinishMaking(Descriptor& file, Handle* handle) {
  if (const OsError error = LockRegularFile(file.fd(), LOCK_EX);
      error != OsError::kNone) {
    return error;
  }
  *handle = file.Release();
  return OsError::kNone;
}

/// The step that Open, Create and CreateNew share: checks the just-opened
/// `file` as `finish` asks, locks it, empties it only once it is this
/// handle's alone, and hands it out as `*handle`.
OsError FinishOpening(Descriptor& file, const Finish& finish, Handle* handle,
                      struct stat* status) {
  if (const OsError error = CheckOpened(file.fd(), finish.writing, status);
      error != OsError::kNone) {
    return error;
  }
  if (const OsError error = LockForSharing(file.fd(), *status, finish.lock);
      error != OsError::kNone) {
    return error;
  }
  // Devices have no length to cut.
  if (finish.empty && S_ISREG(status->st_mode) &&
      ftruncate(file.fd(), 0) != 0) {
    return MapErrno(errno);
  }
  // Reads and writes of a regular file never wait on O_NONBLOCK's account.
  if (!S_ISREG(status->st_mode)) {
    if (const OsError error = MakeBlocking(file.fd());
        error != OsError::kNone) {
      return error;
    }
  }
  *handle = file.Release();
  return OsError::kNone;
}

/// Opens the existing `path` as Os::Open describes.
OsError OpenExistingFile(const std::string& path, Access access, Handle* handle,
                         struct stat* status) {
  int fd = -1;
  if (const OsError error =
          OpenTrusted(path, kOpenFlags | AccessFlags(access), &fd);
      error != OsError::kNone) {
    return error;
  }
  Descriptor file(fd);
  const bool writing = access != Access::kRead;
  return FinishOpening(
      file,
      {.writing = writing, .lock = writing ? LOCK_EX : LOCK_SH, .empty = false},
      handle, status);
}

/// Creates or empties `path` as Os::Create describes.
OsError CreateOrEmptyFile(const std::string& path, Handle* handle) {
  constexpr int kFlags = kOpenFlags | O_RDWR;
  // O_EXCL makes a new file or fails, and never follows a link.
  int fd = open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
  const bool created = fd >= 0;
  if (!created) {
    if (errno != EEXIST) return MapOpenErrno(errno, path);
    // An existing file is opened as Open does. Where that finds nothing,
    // the name is a link that names nothing, and no file is made there.
    const OsError error = OpenTrusted(path, kFlags, &fd);
    if (error == OsError::kNotFound || error == OsError::kPathNotFound) {
      return kLinkToNothing;
    }
    if (error != OsError::kNone) return error;
  }
  Descriptor file(fd);
  // A file made here is writable whatever the umask leaves of its bits,
  // and has none of the entries that a default ACL of its directory passes
  // on; only one that already exists is checked, and emptied only then.
  if (created) {
    OsError error = RemoveAccessAcl(file.fd());
    if (error == OsError::kNone) error = GiveNormalMode(file.fd());
    if (error == OsError::kNone) error = FinishMaking(file, handle);
    return error;
  }
  struct stat status;
  return FinishOpening(file, {.writing = true, .lock = LOCK_EX, .empty = true},
                       handle, &status);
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
  // Devices have no length to cut; the request is met as it stands.
  if (!S_ISREG(status.st_mode)) return OsError::kNone;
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

/// Whether `path` is an existing regular file without write permission.
bool IsReadOnlyFile(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         (status.st_mode & kWriteBits) == 0;
}

/// Removes the file or link `path` as Os::Remove describes.
OsError RemoveFile(const std::string& path) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) return MapPathErrno(errno, path);
  // Removing a link leaves the file it names alone, so only the link's
  // own entry is judged.
  if (S_ISDIR(status.st_mode) ||
      (!S_ISLNK(status.st_mode) && (status.st_mode & kWriteBits) == 0)) {
    return OsError::kAccessDenied;
  }
  if (unlink(path.c_str()) != 0) return MapPathErrno(errno, path);
  return OsError::kNone;
}

/// Gives the existing regular file `path` its owner's write permission.
/// It is reached as Open reaches a file, so another account's link leaves
/// what it names alone, and the file changed is the one looked at.
void MakeWritable(const std::string& path) {
  std::string resolved;
  if (FollowLinks(path, &resolved) != OsError::kNone) return;
  const Descriptor file(
      open(resolved.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat status;
  if (file.fd() < 0 || fstat(file.fd(), &status) != 0 ||
      !S_ISREG(status.st_mode) || RefuseOtherNames(status) != OsError::kNone) {
    return;
  }
  // A handle that grants no access changes its file only by its name in
  // /proc, which names that very file; a file without read permission
  // could not be opened otherwise.
  const std::string name = "/proc/self/fd/" + std::to_string(file.fd());
  chmod(name.c_str(), (status.st_mode & kAccessBits) | S_IWUSR);
}

}  // namespace runtime::posix
