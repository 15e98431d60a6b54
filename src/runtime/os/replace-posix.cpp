// The steps of a crash-safe replace on POSIX: new files, copies, holds,
// renames and syncs.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "runtime/os/posix.h"

namespace runtime::posix {
namespace {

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
OsError HoldThroughSource(int source, int* hold) {
  if (const OsError error = LockForSharing(source, LOCK_EX);
      error != OsError::kNone) {
    return error;
  }
  *hold = fcntl(source, F_DUPFD_CLOEXEC, 0);
  return *hold < 0 ? MapErrno(errno) : OsError::kNone;
}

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

/// Whether `out`, what an exchange of names took out, is the very version
/// of the file that was held as `held`: the same file, its data unchanged
/// (the exchange changes its status time alone).
bool IsVersionHeld(const struct stat& out, const struct stat& held) {
  return SameFile(out, held) && out.st_size == held.st_size &&
         out.st_mtim.tv_sec == held.st_mtim.tv_sec &&
         out.st_mtim.tv_nsec == held.st_mtim.tv_nsec;
}

/// After the exchange of the names `old_name` in `old_dir` and `new_name`
/// in `new_dir`: removes what came out under `old_name` where it is the
/// version `held`, else gives it its name back (kSharingViolation).
OsError TakeOutHeld(int old_dir, const char* old_name, int new_dir,
                    const char* new_name, const struct stat& held) {
  struct stat out;
  if (fstatat(old_dir, old_name, &out, AT_SYMLINK_NOFOLLOW) != 0 ||
      !IsVersionHeld(out, held)) {
    renameat2(old_dir, old_name, new_dir, new_name, RENAME_EXCHANGE);
    return OsError::kSharingViolation;
  }
  // The old version, which nothing names but the new file's name now.
  unlinkat(old_dir, old_name, 0);
  return OsError::kNone;
}

}  // namespace

/// The device, number, size and times of the file whose status is `status`.
FileIdentity IdentityOf(const struct stat& status) {
  constexpr std::int64_t kNanoseconds = 1'000'000'000;
  return FileIdentity{
      static_cast<std::uint64_t>(status.st_dev),
      static_cast<std::uint64_t>(status.st_ino),
      static_cast<std::uint64_t>(status.st_size),
      status.st_mtim.tv_sec * kNanoseconds + status.st_mtim.tv_nsec,
      status.st_ctim.tv_sec * kNanoseconds + status.st_ctim.tv_nsec};
}

/// The device, number, size and times of the file `fd` is open on.
OsError IdentifyFile(int fd, FileIdentity* identity, struct stat* status) {
  if (fstat(fd, status) != 0) return MapErrno(errno);
  *identity = IdentityOf(*status);
  return OsError::kNone;
}

/// Os::IdentifyName: the status of what the name gives, never opened.
OsError IdentifyName(const std::string& path, FileIdentity* identity) {
  Place place;
  if (const OsError error = TrustedPlace(path, Last::kStatus, &place);
      error != OsError::kNone) {
    return error;
  }
  if (!place.exists) return OsError::kNotFound;
  if (!S_ISREG(place.status.st_mode)) return OsError::kAccessDenied;
  *identity = IdentityOf(place.status);
  return OsError::kNone;
}

/// Creates the new file `path` as Os::CreateNew describes; O_EXCL makes
/// the kernel refuse any existing entry, a symbolic link included. It is
/// made its owner's alone, and has all its access before anybody else may
/// open it: a handle opened on it meanwhile would read whatever it
/// receives, whatever access it got later. What fails after the create
/// removes the file again.
OsError CreateNewFile(const std::string& path, SeenFile model, SeenFile like,
                      mode_t umask, Handle* handle) {
  NewFileAccess plan;
  if (const OsError error = PlanNewFileAccess(model, like, umask, &plan);
      error != OsError::kNone) {
    return error;
  }
  return MakeExclusive(
      path,
      [&plan](int /*directory*/, NewFileAccess* access) {
        *access = std::move(plan);
        return OsError::kNone;
      },
      handle);
}

/// Copies up to `max` bytes from `from`, whose status is `status`, to `to`
/// as Os::CopyBlock describes: a hole of the source stays a hole, and the
/// data between holes is copied inside the kernel where it can, else
/// through `*buffer`, made on demand. A source without holes is copied as
/// it comes, with no look for them.
OsError CopySome(int from, const struct stat& status, int to, std::size_t max,
                 std::size_t* copied, std::unique_ptr<char[]>* buffer) {
  *copied = 0;
  max = std::min(max, kCopyBlockSize);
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
  if (!*buffer) buffer->reset(new (std::nothrow) char[kCopyBlockSize]);
  if (!*buffer) return OsError::kOutOfMemory;
  std::size_t got = 0;
  if (const OsError error = ReadSome(from, buffer->get(), max, &got);
      error != OsError::kNone) {
    return error;
  }
  return WriteAll(to, buffer->get(), got, copied);
}

/// Gives the file `fd`, `size` bytes long, the blocks that `length` bytes
/// need beyond its end, without changing its length; a file system that
/// cannot set blocks aside goes on without.
OsError ReserveGrowth(int fd, off_t size, off_t length) {
  if (length <= size) return OsError::kNone;
  int result = 0;
  do {
    result = fallocate(fd, FALLOC_FL_KEEP_SIZE, size, length - size);
  } while (result != 0 && errno == EINTR);
  if (result == 0 || errno == EOPNOTSUPP || errno == ENOSYS ||
      errno == EINVAL) {
    return OsError::kNone;
  }
  return MapErrno(errno);
}

/// Makes what was written to `fd` durable.
OsError SyncFd(int fd) {
  // EINVAL: the file system has nothing to flush.
  if (fsync(fd) != 0 && errno != EINVAL) return MapErrno(errno);
  return OsError::kNone;
}

/// Opens the existing regular file `path` for writing, which asks its own
/// permission (RenameOver, which replaces it, needs only the directory's),
/// and locks it exclusively, as Os::HoldTarget describes. A file with other
/// names is opened for reading instead: it is replaced all the same, its
/// other names keep the old bytes, and none of them is opened for writing.
/// A file that the name no longer gives once it is locked was replaced by
/// another program meanwhile, and is refused as in use: its lock would
/// guard nothing. Whether the name still gives it when it is replaced is
/// for RenameOver to tell.
OsError HoldFile(int source, const struct stat* opened, const std::string& path,
                 int* hold, struct stat* held) {
  Place place;
  if (const OsError error = TrustedPlace(path, Last::kLook, &place);
      error != OsError::kNone) {
    return error;
  }
  if (!place.exists) return OsError::kNotFound;
  const struct stat& status = place.status;
  // A link where the resolved name had none was put there meanwhile.
  if (S_ISLNK(status.st_mode)) return OsError::kSharingViolation;
  if (!S_ISREG(status.st_mode) || (status.st_mode & kWriteBits) == 0) {
    return OsError::kAccessDenied;
  }
  struct stat of_source;
  if (source >= 0 && opened == nullptr && fstat(source, &of_source) != 0) {
    return MapErrno(errno);
  }
  *held = status;
  if (source >= 0 && SameFile(status, opened ? *opened : of_source)) {
    return HoldThroughSource(source, hold);
  }
  Descriptor file;
  const int access = status.st_nlink > 1 ? O_RDONLY : O_WRONLY;
  if (const OsError error = ReopenEntry(place, kOpenFlags | access, &file);
      error != OsError::kNone) {
    return error;
  }
  if (const OsError error = LockForSharing(file.fd(), LOCK_EX);
      error != OsError::kNone) {
    return error;
  }
  struct stat named;
  if (fstatat(place.directory.fd(), place.name.c_str(), &named,
              AT_SYMLINK_NOFOLLOW) != 0 ||
      !SameFile(named, status)) {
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
/// later reads the whole copy. Where a file was held, the two names are
/// exchanged in one step, and what comes out under `from` must be the
/// version held, `*held`: a program that saved the target by a rename
/// meanwhile gets its file back under the name, and the answer is
/// kSharingViolation. Only a file system that cannot exchange names
/// renames over whatever the name gives.
OsError RenameAndRelease(const std::string& from, const std::string& to,
                         Handle hold, const struct stat* held) {
  const Descriptor holding(Fd(hold));
  Place old_place;
  Place new_place;
  if (const OsError error = TrustedPlace(from, Last::kName, &old_place);
      error != OsError::kNone) {
    return error;
  }
  if (const OsError error = TrustedPlace(to, Last::kName, &new_place);
      error != OsError::kNone) {
    return error;
  }
  const int old_dir = old_place.directory.fd();
  const int new_dir = new_place.directory.fd();
  const char* old_name = old_place.name.c_str();
  const char* new_name = new_place.name.c_str();
  if (held != nullptr &&
      renameat2(old_dir, old_name, new_dir, new_name, RENAME_EXCHANGE) == 0) {
    return TakeOutHeld(old_dir, old_name, new_dir, new_name, *held);
  }
  if ((held == nullptr || errno == EINVAL || errno == ENOSYS) &&
      renameat(old_dir, old_name, new_dir, new_name) == 0) {
    return OsError::kNone;
  }
  // The held file left the name meanwhile.
  if (held != nullptr && errno == ENOENT) return OsError::kSharingViolation;
  // A file mounted on the name (EBUSY), or a name on another mount than
  // the new file's (EXDEV), can be written but not renamed over.
  if (errno == EBUSY || errno == EXDEV) return OsError::kMountPoint;
  return MapErrno(errno);
}

/// Makes the entries of `directory` durable. The current directory, ".",
/// is synced after every replace, so its descriptor is opened at its first
/// sync and kept in `*current` (-1 before) for the next ones.
OsError SyncDirectoryAt(const std::string& directory, int* current) {
  if (directory == "." && *current >= 0) return SyncFd(*current);
  Descriptor handle;
  if (directory == ".") {
    handle.Reset(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  } else {
    Place place;
    if (const OsError error = TrustedPlace(directory, Last::kFollow, &place);
        error != OsError::kNone) {
      return error;
    }
    if (!place.exists || !S_ISDIR(place.status.st_mode)) {
      return OsError::kPathNotFound;
    }
    if (const OsError error =
            ReopenEntry(place, O_RDONLY | O_DIRECTORY, &handle);
        error != OsError::kNone) {
      return error;
    }
  }
  if (handle.fd() < 0) return MapErrno(errno);
  const OsError error = SyncFd(handle.fd());
  if (directory == ".") *current = handle.Release();
  return error;
}

}  // namespace runtime::posix
