// The access and replace steps on POSIX: permission bits and owners, and
// the steps of a crash-safe copy.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <string>

#include "runtime/os/posix.h"

namespace runtime::posix {
namespace {

/// The most one CopyBlock moves where it has to read and write itself.
constexpr std::size_t kCopyBuffer = 256 * 1024;

/// The process's file-creation mask, read once: the program never sets it.
mode_t CurrentUmask() {
  // umask can only be read by setting it; the program is single-threaded,
  // so nothing creates a file in between.
  static const mode_t mask = [] {
    const mode_t found = umask(0);
    umask(found);
    return found;
  }();
  return mask;
}

/// The permissions of a new file: what the umask leaves, and its owner's
/// write bit always, since the program's own files are never read-only.
mode_t NormalMode() { return (0666 & ~CurrentUmask()) | S_IWUSR; }

}  // namespace

/// Only the privileged may give a file away, and others may still give it
/// one of their groups; what is in place stays as it is.
OsError GiveOwner(int fd, uid_t owner, gid_t group, struct stat* status) {
  if (status->st_uid != owner) {
    if (fchown(fd, owner, group) == 0) {
      status->st_uid = owner;
      status->st_gid = group;
    } else if (errno != EPERM) {
      return MapErrno(errno);
    }
  }
  if (status->st_gid != group) {
    if (fchown(fd, static_cast<uid_t>(-1), group) == 0) {
      status->st_gid = group;
    } else if (errno != EPERM) {
      return MapErrno(errno);
    }
  }
  return OsError::kNone;
}

namespace {

/// Gives the regular file `fd`, whose status is `status`, the owner and
/// group of `model` as far as the process may, then the permission bits of
/// `mode`, never a set-id or sticky bit. A file left in another group gets
/// no group permissions: that group was never given the bytes. Bits that
/// only the file's owner may change stay as they are when the process is
/// not that owner.
OsError SetOwnerAndMode(int fd, struct stat status, const struct stat& model,
                        mode_t mode) {
  if (const OsError error = RefuseOtherNames(status); error != OsError::kNone) {
    return error;
  }
  mode &= kAccessBits;
  if (const OsError error = GiveOwner(fd, model.st_uid, model.st_gid, &status);
      error != OsError::kNone) {
    return error;
  }
  if (status.st_gid != model.st_gid) mode &= ~static_cast<mode_t>(S_IRWXG);
  if (!HasMode(status, mode) && fchmod(fd, mode) != 0 && errno != EPERM) {
    return MapErrno(errno);
  }
  return OsError::kNone;
}

/// Gives the new file `fd`, whose status is `*status`, the owner and group
/// of `model` as far as the process may, then `model`'s access ACL in place
/// of whatever ACL the directory passed on; the quota of the owner then
/// counts what is written. `*listed` tells whether it got a list, which
/// set its permission bits from the list.
OsError GiveOwnerAndAcl(int fd, int model, struct stat* status, bool* listed) {
  struct stat model_status;
  if (fstat(model, &model_status) != 0) return MapErrno(errno);
  if (const OsError error =
          GiveOwner(fd, model_status.st_uid, model_status.st_gid, status);
      error != OsError::kNone) {
    return error;
  }
  return CopyAccessAcl(model, fd, false, listed);
}

/// The status of `fd` and `model_fd`, and whether both are regular files;
/// devices and the like have no permissions of the program's to give.
bool BothRegular(int fd, int model_fd, struct stat* status, struct stat* model,
                 OsError* error) {
  *error = OsError::kNone;
  if (fstat(fd, status) != 0 || fstat(model_fd, model) != 0) {
    *error = MapErrno(errno);
    return false;
  }
  return S_ISREG(status->st_mode) && S_ISREG(model->st_mode);
}

/// Whether copy_file_range(2) refused with `code` because it cannot copy
/// between these two files, which read and write can.
bool CopyRangeUnsupported(int code) {
  return code == EXDEV || code == EINVAL || code == ENOSYS ||
         code == EOPNOTSUPP;
}

/// Whether `a` and `b` are one file.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/// Takes the hold of a copy onto itself, where the source handle `source`
/// is open on the target: its lock becomes a writer's, and the hold shares
/// it, so that it lasts when the source is closed before RenameOver.
OsError HoldThroughSource(int source, const struct stat& status, int* hold) {
  if (const OsError error = LockForSharing(source, status, LOCK_EX);
      error != OsError::kNone) {
    return error;
  }
  *hold = fcntl(source, F_DUPFD_CLOEXEC, 0);
  return *hold < 0 ? MapErrno(errno) : OsError::kNone;
}

}  // namespace

/// Os::TakeAccess on descriptors. The access ACL comes first: setting it
/// sets the permission bits from it, and the bits set after it then give
/// its mask.
OsError TakeAccessOf(int fd, int model_fd, bool unlisted) {
  struct stat status;
  struct stat model;
  OsError error;
  if (!BothRegular(fd, model_fd, &status, &model, &error)) return error;
  if (error = RefuseOtherNames(status); error != OsError::kNone) return error;
  bool listed = false;
  if (error = CopyAccessAcl(model_fd, fd, unlisted, &listed);
      error != OsError::kNone) {
    return error;
  }
  if (listed && fstat(fd, &status) != 0) return MapErrno(errno);
  return SetOwnerAndMode(fd, status, model,
                         (model.st_mode & kAccessBits) | S_IWUSR);
}

/// Os::LimitAccess on descriptors. Where the file has an ACL, its group
/// bits are the ACL's mask, so a named user or group is limited as well.
OsError LimitAccessOf(int fd, int model_fd) {
  struct stat status;
  struct stat model;
  OsError error;
  if (!BothRegular(fd, model_fd, &status, &model, &error)) return error;
  const mode_t allowed = (model.st_mode & kAccessBits) | S_IWUSR;
  return SetOwnerAndMode(fd, status, model, status.st_mode & allowed);
}

/// Os::GiveNormalAccess on a descriptor; devices are left alone.
OsError GiveNormalMode(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0) return MapErrno(errno);
  if (!S_ISREG(status.st_mode)) return OsError::kNone;
  if (const OsError error = RefuseOtherNames(status); error != OsError::kNone) {
    return error;
  }
  if (!HasMode(status, NormalMode()) && fchmod(fd, NormalMode()) != 0) {
    return MapErrno(errno);
  }
  return OsError::kNone;
}

/// The device, number, size and times of the file `fd` is open on,
/// whatever kind of file it is.
OsError IdentifyFile(int fd, FileIdentity* identity) {
  struct stat status;
  if (fstat(fd, &status) != 0) return MapErrno(errno);
  constexpr std::int64_t kNanoseconds = 1'000'000'000;
  *identity = FileIdentity{
      static_cast<std::uint64_t>(status.st_dev),
      static_cast<std::uint64_t>(status.st_ino),
      static_cast<std::uint64_t>(status.st_size),
      status.st_mtim.tv_sec * kNanoseconds + status.st_mtim.tv_nsec,
      status.st_ctim.tv_sec * kNanoseconds + status.st_ctim.tv_nsec};
  return OsError::kNone;
}

OsError CheckRegularFile(int fd, const struct stat* opened) {
  struct stat status;
  if (opened == nullptr && fstat(fd, &status) != 0) return MapErrno(errno);
  return S_ISREG((opened ? *opened : status).st_mode) ? OsError::kNone
                                                      : OsError::kAccessDenied;
}

/// Creates the new file `path` as Os::CreateNew describes; O_EXCL makes
/// the kernel refuse any existing entry, a symbolic link included. It is
/// its owner's alone until its access is given: a handle that someone else
/// opened on it meanwhile would let them read whatever it receives. What
/// fails after the create removes the file again.
OsError CreateNewFile(const std::string& path, int model, Handle* handle,
                      bool* listed) {
  Descriptor file(
      open(path.c_str(), kOpenFlags | O_RDWR | O_CREAT | O_EXCL, 0600));
  if (file.fd() < 0) return MapOpenErrno(errno, path);
  struct stat status;
  *listed = false;
  OsError error = OsError::kNone;
  if (fstat(file.fd(), &status) != 0) {
    error = MapErrno(errno);
  } else {
    error = model >= 0 ? GiveOwnerAndAcl(file.fd(), model, &status, listed)
                       : RemoveAccessAcl(file.fd());
  }
  // Setting an ACL sets the permission bits from it; back to the owner's
  // alone, which leaves the list's entries but masks them off for now.
  // Taking a list away leaves the bits as they were.
  if (error == OsError::kNone && (*listed || !HasMode(status, 0600)) &&
      fchmod(file.fd(), 0600) != 0) {
    error = MapErrno(errno);
  }
  if (error == OsError::kNone) error = FinishMaking(file, handle);
  if (error != OsError::kNone) unlink(path.c_str());
  return error;
}

namespace {

/// Whether the file of `status` may have holes: only blocks that cover
/// less than its length leave room for one.
bool MayHaveHoles(const struct stat& status) {
  return static_cast<off_t>(status.st_blocks) * 512 < status.st_size;
}

/// Where the next data of `from`, `size` bytes long, starts at or after its
/// position `position`, and where the hole after it starts: both the file's
/// length when no data is left. Where the file system cannot tell holes,
/// the data starts at once and ends with the file. The position stays as
/// it was.
OsError FindData(int from, off_t size, off_t position, off_t* data,
                 off_t* hole) {
  *data = lseek(from, position, SEEK_DATA);
  if (*data < 0 && errno == ENXIO) *data = std::max(size, position);
  if (*data < 0) *data = position;
  *hole = *data < size ? lseek(from, *data, SEEK_HOLE) : *data;
  if (*hole < 0) *hole = std::max(size, position);
  if (lseek(from, position, SEEK_SET) != position) return MapErrno(errno);
  return OsError::kNone;
}

/// Passes over up to `max` bytes of the hole from `position` to `data` in
/// both files, so that the copy has the hole too; a hole that ends the
/// file, `size` bytes long, ends the copy at the same length.
OsError SkipHole(int from, int to, off_t size, off_t position, off_t data,
                 std::size_t max, std::size_t* copied) {
  const off_t end =
      position + std::min<off_t>(data - position, static_cast<off_t>(max));
  const off_t reached = lseek(to, end - position, SEEK_CUR);
  if (reached < 0 || lseek(from, end, SEEK_SET) != end) return MapErrno(errno);
  if (end >= size && ftruncate(to, reached) != 0) return MapErrno(errno);
  *copied = static_cast<std::size_t>(end - position);
  return OsError::kNone;
}

}  // namespace

/// Copies up to `max` bytes from `from` to `to` as Os::CopyBlock describes:
/// a hole of the source stays a hole, and the data between holes is copied
/// inside the kernel where it can, else through `*buffer`, made on demand.
/// A source without holes is copied as it comes, with no look for them.
OsError CopySome(int from, int to, std::size_t max, std::size_t* copied,
                 std::unique_ptr<char[]>* buffer) {
  *copied = 0;
  struct stat status;
  if (fstat(from, &status) != 0) return MapErrno(errno);
  if (MayHaveHoles(status)) {
    const off_t position = lseek(from, 0, SEEK_CUR);
    if (position < 0) return MapErrno(errno);
    off_t data = 0;
    off_t hole = 0;
    if (const OsError error =
            FindData(from, status.st_size, position, &data, &hole);
        error != OsError::kNone) {
      return error;
    }
    if (data > position) {
      return SkipHole(from, to, status.st_size, position, data, max, copied);
    }
    if (hole > position) {
      max = std::min(max, static_cast<std::size_t>(hole - position));
    }
  }
  ssize_t moved = -1;
  do {
    moved = copy_file_range(from, nullptr, to, nullptr, max, 0);
  } while (moved < 0 && errno == EINTR);
  if (moved >= 0) {
    *copied = static_cast<std::size_t>(moved);
    return OsError::kNone;
  }
  if (!CopyRangeUnsupported(errno)) return MapErrno(errno);
  if (!*buffer) buffer->reset(new (std::nothrow) char[kCopyBuffer]);
  if (!*buffer) return OsError::kOutOfMemory;
  std::size_t got = 0;
  if (const OsError error =
          ReadSome(from, buffer->get(), std::min(max, kCopyBuffer), &got);
      error != OsError::kNone) {
    return error;
  }
  return WriteAll(to, buffer->get(), got, copied);
}

/// Makes what was written to `fd` durable.
OsError SyncFd(int fd) {
  // EINVAL: the file system has nothing to flush.
  if (fsync(fd) != 0 && errno != EINVAL) return MapErrno(errno);
  return OsError::kNone;
}

/// Gives `to` the owner, group and permission bits of `from`, but no
/// set-id or sticky bit.
OsError CopyOwnerAndMode(int from, int to) {
  struct stat status;
  struct stat target;
  if (fstat(from, &status) != 0 || fstat(to, &target) != 0) {
    return MapErrno(errno);
  }
  if (const OsError error = RefuseOtherNames(target); error != OsError::kNone) {
    return error;
  }
  // Only the privileged may give a file away.
  if ((target.st_uid != status.st_uid || target.st_gid != status.st_gid) &&
      fchown(to, status.st_uid, status.st_gid) != 0 && errno != EPERM) {
    return MapErrno(errno);
  }
  const mode_t mode = status.st_mode & kAccessBits;
  if (!HasMode(target, mode) && fchmod(to, mode) != 0) return MapErrno(errno);
  return OsError::kNone;
}

/// Opens the existing regular file `path` for writing, which asks its own
/// permission (RenameOver, which replaces it, needs only the directory's), and
/// locks it exclusively, as Os::HoldTarget describes. A file with other
/// names is opened for reading instead: it is replaced all the same, its
/// other names keep the old bytes, and none of them is opened for writing.
/// A file that the name no longer gives once it is locked was replaced by
/// another run meanwhile, and is refused as in use: its lock would guard
/// nothing.
OsError HoldFile(int source, const struct stat* opened, const std::string& path,
                 int* hold) {
  const Descriptor entry(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (entry.fd() < 0) return MapOpenErrno(errno, path);
  struct stat status;
  if (fstat(entry.fd(), &status) != 0) return MapErrno(errno);
  // A link where the resolved name had none was put there meanwhile.
  if (S_ISLNK(status.st_mode)) return OsError::kSharingViolation;
  if (!S_ISREG(status.st_mode)) return OsError::kAccessDenied;
  // The handle's name in /proc opens the very file looked at.
  const std::string name = "/proc/self/fd/" + std::to_string(entry.fd());
  Descriptor file(open(
      name.c_str(), kOpenFlags | (status.st_nlink > 1 ? O_RDONLY : O_WRONLY)));
  if (file.fd() < 0) return MapOpenErrno(errno, path);
  struct stat source_status;
  if (opened != nullptr) source_status = *opened;
  if (fstat(file.fd(), &status) != 0 ||
      (opened == nullptr && fstat(source, &source_status) != 0)) {
    return MapErrno(errno);
  }
  if (!S_ISREG(status.st_mode) || (status.st_mode & kWriteBits) == 0) {
    return OsError::kAccessDenied;
  }
  if (SameFile(status, source_status)) {
    return HoldThroughSource(source, source_status, hold);
  }
  if (const OsError error = LockForSharing(file.fd(), status, LOCK_EX);
      error != OsError::kNone) {
    return error;
  }
  struct stat named;
  if (lstat(path.c_str(), &named) != 0 || !SameFile(named, status)) {
    return OsError::kSharingViolation;
  }
  *hold = file.Release();
  return OsError::kNone;
}

/// Gives `from` the name `to`, then lets go of `hold`: the old file's lock
/// lasts until the copy has its name. The lock stays with the old file and
/// the copy comes in unlocked, which is enough: the copy is whole before it
/// gets the name, and nobody writes it in place afterwards, so a reader
/// that opened the old file meets the lock and one that opens the name
/// later reads the whole copy.
OsError RenameAndRelease(const std::string& from, const std::string& to,
                         Handle hold) {
  const Descriptor held(Fd(hold));
  if (rename(from.c_str(), to.c_str()) != 0) {
    // A file mounted on the name (EBUSY), or a name on another mount than
    // the new file's (EXDEV), can be written but not renamed over.
    if (errno == EBUSY || errno == EXDEV) return OsError::kMountPoint;
    return MapPathErrno(errno, to);
  }
  return OsError::kNone;
}

/// Makes the entries of `directory` durable. The current directory, ".",
/// is synced after every replace, so its descriptor is opened at its first
/// sync and kept in `*current` (-1 before) for the next ones.
OsError SyncDirectoryAt(const std::string& directory, int* current) {
  if (directory == "." && *current >= 0) return SyncFd(*current);
  Descriptor handle(
      open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (handle.fd() < 0) return MapPathErrno(errno, directory);
  const OsError error = SyncFd(handle.fd());
  if (directory == ".") *current = handle.Release();
  return error;
}

}  // namespace runtime::posix
