// The operating-system seam for Linux, straight on POSIX calls.
//
// Names are case-sensitive here, so FullName finds each component's own
// spelling by scanning its directory. Root ignores permission bits, so the
// read-only rule is checked on the file's mode rather than left to the
// kernel. This is the only file that includes POSIX headers.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <ctime>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/ascii.h"
#include "runtime/os/os.h"

extern char** environ;

namespace runtime {
namespace {

/// The most one CopyBlock moves where it has to read and write itself.
constexpr std::size_t kCopyBuffer = 256 * 1024;
/// A file with none of these bits is read-only for everybody.
constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;
/// How many symbolic links ResolveLinks follows before giving up.
constexpr int kMaxLinkHops = 40;
/// How long AwaitKey waits for each further byte of a key after its first:
/// the bytes of an arrow or function key come in one burst.
constexpr int kKeyBurstMilliseconds = 20;
/// Signals that end the program while AwaitKey has the terminal changed.
constexpr int kEndingSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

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

/// What `code` means above the seam.
OsError MapErrno(int code) {
  for (const ErrorMapping& mapping : kErrorTable) {
    if (mapping.code == code) return mapping.error;
  }
  return OsError::kOther;
}

/// The directory part of `path`: "." for a bare name, "/" at the root.
std::string ParentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

/// `name` inside `directory`.
std::string JoinName(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + "/" + name;
}

/// The length of `path` in characters: its code points when it is valid
/// UTF-8, its bytes otherwise.
std::size_t CharacterCount(std::string_view path) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < path.size(); ++characters) {
    const auto lead = static_cast<unsigned char>(path[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    char32_t smallest = 0;  // below it, the sequence is an overlong form
    if ((lead & 0xE0) == 0xC0) {
      length = 2;
      smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      smallest = 0x10000;
    } else {
      return path.size();
    }
    if (path.size() - i < length) return path.size();
    char32_t code = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(path[i + k]);
      if ((next & 0xC0) != 0x80) return path.size();
      code = (code << 6) | (next & 0x3F);
    }
    if (code < smallest || code > 0x10FFFF ||
        (code >= 0xD800 && code <= 0xDFFF)) {
      return path.size();
    }
    i += length;
  }
  return characters;
}

/// MapErrno for a call on `path`, telling a missing file (its directory
/// exists) from a missing directory on the way to it.
OsError MapPathErrno(int code, const std::string& path) {
  if (code != ENOENT) return MapErrno(code);
  struct stat parent;
  const bool directory_exists =
      stat(ParentOf(path).c_str(), &parent) == 0 && S_ISDIR(parent.st_mode);
  return directory_exists ? OsError::kNotFound : OsError::kPathNotFound;
}

/// MapPathErrno for a failed open(2) of `path`.
OsError MapOpenErrno(int code, const std::string& path) {
  // A FIFO without a reader, or a socket, refuses to open with ENXIO; they
  // are refused like every other thing that is not a file.
  struct stat entry;
  if (code == ENXIO && stat(path.c_str(), &entry) == 0 &&
      (S_ISFIFO(entry.st_mode) || S_ISSOCK(entry.st_mode))) {
    return OsError::kAccessDenied;
  }
  return MapPathErrno(code, path);
}

/// Owns a file descriptor and closes it on the way out.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }

  int fd() const { return fd_; }
  /// Hands the descriptor over; it is no longer closed here.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

/// The descriptor a seam handle stands for.
int Fd(Handle handle) { return static_cast<int>(handle); }

/// Whether a symbolic link owned by `owner` may be followed: only the
/// running user's own links and root's are. A link in the directory the
/// program works in may have been put there by whoever can write it, and
/// that account is not to be trusted with the rights of this run.
bool MayFollow(uid_t owner) { return owner == 0 || owner == geteuid(); }

/// What the symbolic link open as `link` (with O_PATH) holds.
OsError ReadLinkAt(int link, const std::string& path, std::size_t size_hint,
                   std::string* text) {
  // The size fstat reports may be 0 or stale, so grow until it fits.
  text->assign(size_hint + 64, '\0');
  for (;;) {
    const ssize_t length = readlinkat(link, "", text->data(), text->size());
    if (length < 0) return MapPathErrno(errno, path);
    if (static_cast<std::size_t>(length) < text->size()) {
      text->resize(static_cast<std::size_t>(length));
      return OsError::kNone;
    }
    text->resize(text->size() * 2);
  }
}

/// Looks at the entry `path` without following it. When it is a symbolic
/// link that MayFollow allows, `*next` becomes the name it stands for; when
/// it is none, or is missing, `*next` is left empty. Another account's link
/// is kAccessDenied. The link is opened itself and read through that
/// handle, so the link checked is the link read, whatever the directory's
/// owner moves about meanwhile.
OsError ReadTrustedLink(const std::string& path, std::string* next) {
  next->clear();
  const Descriptor entry(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (entry.fd() < 0) {
    return errno == ENOENT ? OsError::kNone : MapPathErrno(errno, path);
  }
  struct stat status;
  if (fstat(entry.fd(), &status) != 0) return MapErrno(errno);
  if (!S_ISLNK(status.st_mode)) return OsError::kNone;
  if (!MayFollow(status.st_uid)) return OsError::kAccessDenied;
  std::string link;
  if (const OsError error = ReadLinkAt(
          entry.fd(), path, static_cast<std::size_t>(status.st_size), &link);
      error != OsError::kNone) {
    return error;
  }
  *next = !link.empty() && link.front() == '/' ? link
                                               : JoinName(ParentOf(path), link);
  return OsError::kNone;
}

/// open(2) of `path` with `flags`, following symbolic links only where
/// MayFollow allows: each step opens without following, and a link met is
/// checked and read through a handle of its own before what it names is
/// opened the same way. Nothing is ever opened through another account's
/// link, so a refusal comes before anything is read or written.
OsError OpenTrusted(const std::string& path, int flags, int* fd) {
  std::string current = path;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    *fd = open(current.c_str(), flags | O_NOFOLLOW);
    if (*fd >= 0) return OsError::kNone;
    if (errno != ELOOP) return MapOpenErrno(errno, current);
    std::string next;
    if (const OsError error = ReadTrustedLink(current, &next);
        error != OsError::kNone) {
      return error;
    }
    // An entry that is no link any more was swapped meanwhile: open it again.
    if (!next.empty()) current = next;
  }
  return MapErrno(ELOOP);
}

/// The process's file-creation mask.
mode_t CurrentUmask() {
  // umask can only be read by setting it; the program is single-threaded,
  // so nothing creates a file in between.
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

/// The permissions of a new file: what the umask leaves, and its owner's
/// write bit always, since the program's own files are never read-only.
mode_t NormalMode() { return (0666 & ~CurrentUmask()) | S_IWUSR; }

/// The permission bits that a file's owner, group and others have.
constexpr mode_t kAccessBits = S_IRWXU | S_IRWXG | S_IRWXO;

/// Gives the regular file `fd`, whose status is `*status`, the owner and
/// group of `model` as far as the process may, then `mode`. A file left in
/// another group gets no group permissions: that group was never given the
/// bytes. Bits that only the file's owner may change stay as they are when
/// the process is not that owner.
OsError SetOwnerAndMode(int fd, struct stat* status, const struct stat& model,
                        mode_t mode) {
  // Owner and group first: a change of either clears set-id bits that
  // fchmod then puts back. Only the privileged may give a file away, and
  // others may still give it one of their groups.
  if (status->st_uid != model.st_uid &&
      fchown(fd, model.st_uid, model.st_gid) != 0 && errno != EPERM) {
    return MapErrno(errno);
  }
  if (fstat(fd, status) != 0) return MapErrno(errno);
  if (status->st_gid != model.st_gid && fchown(fd, -1, model.st_gid) != 0 &&
      errno != EPERM) {
    return MapErrno(errno);
  }
  if (fstat(fd, status) != 0) return MapErrno(errno);
  if (status->st_gid != model.st_gid) mode &= ~static_cast<mode_t>(S_IRWXG);
  if (fchmod(fd, mode) != 0 && errno != EPERM) return MapErrno(errno);
  return OsError::kNone;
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

/// Os::TakeAccess on descriptors.
OsError TakeAccessOf(int fd, int model_fd) {
  struct stat status;
  struct stat model;
  OsError error;
  if (!BothRegular(fd, model_fd, &status, &model, &error)) return error;
  return SetOwnerAndMode(fd, &status, model,
                         (model.st_mode & kAccessBits) | S_IWUSR);
}

/// Os::LimitAccess on descriptors.
OsError LimitAccessOf(int fd, int model_fd) {
  struct stat status;
  struct stat model;
  OsError error;
  if (!BothRegular(fd, model_fd, &status, &model, &error)) return error;
  const mode_t allowed = (model.st_mode & kAccessBits) | S_IWUSR | ~kAccessBits;
  return SetOwnerAndMode(fd, &status, model, status.st_mode & 07777 & allowed);
}

/// Os::GiveNormalAccess on a descriptor; devices are left alone.
OsError GiveNormalMode(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0) return MapErrno(errno);
  if (!S_ISREG(status.st_mode)) return OsError::kNone;
  if (fchmod(fd, NormalMode()) != 0) return MapErrno(errno);
  return OsError::kNone;
}

/// Refuses a just-opened `fd` unless it is a regular file or a character
/// device, and, when it is to be written, unless it has a write bit.
OsError CheckOpened(int fd, bool writing, struct stat* status) {
  if (fstat(fd, status) != 0) return MapErrno(errno);
  if (!S_ISREG(status->st_mode) && !S_ISCHR(status->st_mode)) {
    return OsError::kAccessDenied;
  }
  if (writing && (status->st_mode & kWriteBits) == 0) {
    return OsError::kAccessDenied;
  }
  return OsError::kNone;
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
  if (flock(fd, operation | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    return OsError::kSharingViolation;
  }
  return LockRecords(fd, operation == LOCK_SH ? F_RDLCK : F_WRLCK);
}

/// How an opened file is finished before it is handed out.
struct Finish {
  bool writing;  ///< refuse a file without write permission
  int lock;      ///< LOCK_SH or LOCK_EX
  bool empty;    ///< cut an existing regular file to length 0
};

/// The step that Open, Create and CreateNew share: checks the just-opened
/// `file` as `finish` asks, locks it, empties it only once it is this
/// handle's alone, and hands it out as `*handle`.
OsError FinishOpening(Descriptor& file, const Finish& finish, Handle* handle) {
  struct stat status;
  if (const OsError error = CheckOpened(file.fd(), finish.writing, &status);
      error != OsError::kNone) {
    return error;
  }
  if (const OsError error = LockForSharing(file.fd(), status, finish.lock);
      error != OsError::kNone) {
    return error;
  }
  // Devices have no length to cut.
  if (finish.empty && S_ISREG(status.st_mode) && ftruncate(file.fd(), 0) != 0) {
    return MapErrno(errno);
  }
  if (const OsError error = MakeBlocking(file.fd()); error != OsError::kNone) {
    return error;
  }
  *handle = file.Release();
  return OsError::kNone;
}

/// Flags of open(2) common to every file the seam opens.
constexpr int kOpenFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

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

/// Opens the existing `path` as Os::Open describes.
OsError OpenFile(const std::string& path, Access access, Handle* handle) {
  int fd = -1;
  if (const OsError error =
          OpenTrusted(path, kOpenFlags | AccessFlags(access), &fd);
      error != OsError::kNone) {
    return error;
  }
  Descriptor file(fd);
  const bool writing = access != Access::kRead;
  return FinishOpening(file, {writing, writing ? LOCK_EX : LOCK_SH, false},
                       handle);
}

/// Creates or empties `path` as Os::Create describes.
OsError CreateFile(const std::string& path, Handle* handle) {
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
      return OsError::kAccessDenied;
    }
    if (error != OsError::kNone) return error;
  }
  Descriptor file(fd);
  // A file made here is writable whatever the umask leaves of its bits;
  // only one that already exists is checked, and emptied only then.
  if (created) {
    if (const OsError error = GiveNormalMode(file.fd());
        error != OsError::kNone) {
      return error;
    }
  }
  return FinishOpening(file, {!created, LOCK_EX, !created}, handle);
}

/// Creates the new file `path` as Os::CreateNew describes; O_EXCL makes
/// the kernel refuse any existing entry, a symbolic link included. It is
/// its owner's alone until its access is given: a handle that someone else
/// opened on it meanwhile would let them read whatever it receives.
OsError CreateNewFile(const std::string& path, Handle* handle) {
  Descriptor file(
      open(path.c_str(), kOpenFlags | O_RDWR | O_CREAT | O_EXCL, 0600));
  if (file.fd() < 0) return MapOpenErrno(errno, path);
  return FinishOpening(file, {false, LOCK_EX, false}, handle);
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
    if (put == 0) return OsError::kDiskFull;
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
  const off_t position = lseek(fd, 0, SEEK_CUR);
  if (position < 0 || ftruncate(fd, position) != 0) return MapErrno(errno);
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

/// The current directory, or nothing when it cannot be told (it was
/// removed, or a directory above it is unreadable).
std::optional<std::string> CurrentDirectory() {
  std::vector<char> buffer(256);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
  return std::string(buffer.data());
}

/// The names in `directory` but "." and "..".
OsError ListEntries(const std::string& directory,
                    std::vector<std::string>* names) {
  DIR* stream = opendir(directory.c_str());
  if (stream == nullptr) return MapPathErrno(errno, directory);
  names->clear();
  while (const dirent* entry = readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names->emplace_back(name);
  }
  closedir(stream);
  return OsError::kNone;
}

/// The spelling of the entry of `directory` that equals `component` without
/// regard to ASCII case, the byte-wise smallest of several; `component`
/// itself when none does or the directory cannot be read.
std::string EntrySpelling(const std::string& directory,
                          const std::string& component) {
  std::vector<std::string> names;
  if (ListEntries(directory, &names) != OsError::kNone) return component;
  const std::string* best = nullptr;
  for (const std::string& name : names) {
    if (EqualIgnoringAsciiCase(name, component) && (!best || name < *best)) {
      best = &name;
    }
  }
  return best ? *best : component;
}

/// The full name `full_name` as given to the system, where `current` is the
/// full name of the current directory: that directory and the entries
/// directly in it by names relative to it, which reach the directory the
/// process is in whatever is moved or linked in its place above it
/// meanwhile; any other name as it is.
std::string SystemName(const std::string& full_name,
                       const std::optional<std::string>& current) {
  if (!current) return full_name;
  if (full_name == *current) return ".";
  if (ParentOf(full_name) != *current) return full_name;
  return "./" + full_name.substr(full_name.rfind('/') + 1);
}

/// "/" followed by `components` joined with "/".
std::string AbsoluteName(const std::vector<std::string>& components) {
  if (components.empty()) return "/";
  std::string name;
  for (const std::string& component : components) name += "/" + component;
  return name;
}

/// True for both separators of components.
bool IsSeparator(char c) { return c == '/' || c == '\\'; }

/// `name` with every '\\' turned into '/'.
std::string WithSlashes(std::string_view name) {
  std::string result(name);
  for (char& c : result) {
    if (c == '\\') c = '/';
  }
  return result;
}

/// Adds the components of `name` to the absolute `components`, taking
/// "." and ".." by their meaning and, when `resolve` is set, each new
/// component in the spelling of the entry it names, looked up as
/// SystemName gives its directory for `current`.
void AppendComponents(std::string_view name, bool resolve,
                      const std::optional<std::string>& current,
                      std::vector<std::string>* components) {
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !IsSeparator(name[end])) ++end;
    const std::string component(name.substr(start, end - start));
    start = end + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (!components->empty()) components->pop_back();
      continue;
    }
    components->push_back(
        resolve ? EntrySpelling(SystemName(AbsoluteName(*components), current),
                                component)
                : component);
  }
}

/// The full name of `name` as Os::FullName describes, where `current` is
/// the full name of the current directory.
std::string FullNameOf(std::string_view name,
                       const std::optional<std::string>& current) {
  std::vector<std::string> components;
  if (name.empty() || !IsSeparator(name.front())) {
    // Without a current directory no absolute name exists; the name as
    // given still reaches whatever the kernel can find from there.
    if (!current) return WithSlashes(name);
    AppendComponents(*current, /*resolve=*/false, current, &components);
  }
  AppendComponents(name, /*resolve=*/true, current, &components);
  return AbsoluteName(components);
}

/// Follows `path` through symbolic links, as far as MayFollow allows, to
/// the entry that is not one, which need not exist.
OsError FollowLinks(const std::string& path, std::string* resolved) {
  std::string current = path;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    std::string next;
    if (const OsError error = ReadTrustedLink(current, &next);
        error != OsError::kNone) {
      return error;
    }
    if (next.empty()) {
      *resolved = current;
      return OsError::kNone;
    }
    current = next;
  }
  return MapErrno(ELOOP);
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
      !S_ISREG(status.st_mode)) {
    return;
  }
  // A handle that grants no access changes its file only by its name in
  // /proc, which names that very file; a file without read permission
  // could not be opened otherwise.
  const std::string name = "/proc/self/fd/" + std::to_string(file.fd());
  chmod(name.c_str(), (status.st_mode & 07777) | S_IWUSR);
}

/// Refuses `fd` unless it is open on a regular file.
OsError CheckRegularFile(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0) return MapErrno(errno);
  return S_ISREG(status.st_mode) ? OsError::kNone : OsError::kAccessDenied;
}

/// Whether copy_file_range(2) refused with `code` because it cannot copy
/// between these two files, which read and write can.
bool CopyRangeUnsupported(int code) {
  return code == EXDEV || code == EINVAL || code == ENOSYS ||
         code == EOPNOTSUPP;
}

/// Copies up to `max` bytes from `from` to `to` as Os::CopyBlock describes,
/// inside the kernel where it can, else through `*buffer`, made on demand.
OsError CopySome(int from, int to, std::size_t max, std::size_t* copied,
                 std::unique_ptr<char[]>* buffer) {
  *copied = 0;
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

/// Gives `to` the owner, group and permission bits of `from`.
OsError CopyOwnerAndMode(int from, int to) {
  struct stat status;
  if (fstat(from, &status) != 0) return MapErrno(errno);
  // Owner first: a change of owner clears set-id bits that fchmod then
  // puts back. Only the privileged may give a file away.
  if (fchown(to, status.st_uid, status.st_gid) != 0 && errno != EPERM) {
    return MapErrno(errno);
  }
  if (fchmod(to, status.st_mode & 07777) != 0) return MapErrno(errno);
  return OsError::kNone;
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

/// Opens the existing regular file `path` for writing, which asks its own
/// permission (RenameOver, which replaces it, needs only the directory's), and
/// locks it exclusively, as Os::HoldTarget describes. A file that the name
/// no longer gives once it is locked was replaced by another run meanwhile,
/// and is refused as in use: its lock would guard nothing.
OsError HoldFile(int source, const std::string& path, int* hold) {
  Descriptor file(open(path.c_str(), kOpenFlags | O_WRONLY | O_NOFOLLOW));
  // A link where the resolved name had none was put there meanwhile.
  if (file.fd() < 0 && errno == ELOOP) return OsError::kSharingViolation;
  if (file.fd() < 0) return MapOpenErrno(errno, path);
  struct stat status;
  struct stat source_status;
  if (fstat(file.fd(), &status) != 0 || fstat(source, &source_status) != 0) {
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
  if (rename(from.c_str(), to.c_str()) != 0) return MapPathErrno(errno, to);
  return OsError::kNone;
}

/// Makes the entries of `directory` durable.
OsError SyncDirectoryAt(const std::string& directory) {
  const Descriptor handle(
      open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (handle.fd() < 0) return MapPathErrno(errno, directory);
  return SyncFd(handle.fd());
}

/// Takes the turn of this run in the current directory, as
/// Os::HoldRunLock describes; the descriptor, or -1.
int LockCurrentDirectory() {
  // The directory itself carries the lock: no file is left behind, and
  // the kernel lets go of it however the process ends.
  const int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fd;
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  return fd;
}

/// The signal that interrupted AwaitKey, or 0.
volatile sig_atomic_t caught_signal = 0;

/// Records an ending signal so that AwaitKey can restore the terminal first.
void NoteSignal(int signal_number) { caught_signal = signal_number; }

/// Takes the rest of a key whose first byte was just read: every byte that
/// follows within kKeyBurstMilliseconds of the one before, so that nothing
/// of the key is left for the next program to read.
void TakeRestOfKey() {
  pollfd input = {STDIN_FILENO, POLLIN, 0};
  char rest[64];
  while (caught_signal == 0 && poll(&input, 1, kKeyBurstMilliseconds) > 0 &&
         (input.revents & POLLIN) != 0 &&
         read(STDIN_FILENO, rest, sizeof rest) > 0) {
  }
}

/// The previous handling of each of kEndingSignals.
using SavedSignals = struct sigaction[std::size(kEndingSignals)];

/// Catches the ending signals that are not ignored, saving their handling.
void CatchEndingSignals(SavedSignals& previous) {
  struct sigaction catcher = {};
  catcher.sa_handler = NoteSignal;
  sigemptyset(&catcher.sa_mask);
  caught_signal = 0;
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    sigaction(kEndingSignals[i], nullptr, &previous[i]);
    if (previous[i].sa_handler != SIG_IGN) {
      sigaction(kEndingSignals[i], &catcher, nullptr);
    }
  }
}

/// Puts back what CatchEndingSignals saved, then raises a caught signal
/// again under its previous handling.
void RestoreEndingSignals(const SavedSignals& previous) {
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    sigaction(kEndingSignals[i], &previous[i], nullptr);
  }
  if (caught_signal != 0) raise(caught_signal);
}

/// Waits for one key on the terminal of standard input, as Os::AwaitKey
/// describes.
void AwaitKeyOnTerminal() {
  termios saved;
  if (tcgetattr(STDIN_FILENO, &saved) != 0) return;
  tcflush(STDIN_FILENO, TCIFLUSH);
  termios single_key = saved;
  single_key.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  single_key.c_cc[VMIN] = 1;
  single_key.c_cc[VTIME] = 0;

  // A signal that would end the program mid-wait must not leave the
  // terminal without echo: it is caught, the settings are restored, and
  // it is raised again under its previous handling. Ignored ones stay so.
  SavedSignals previous;
  CatchEndingSignals(previous);
  if (tcsetattr(STDIN_FILENO, TCSANOW, &single_key) == 0) {
    char key;
    ssize_t got = -1;
    while (caught_signal == 0 && (got = read(STDIN_FILENO, &key, 1)) < 0 &&
           errno == EINTR) {
    }
    if (got == 1) TakeRestOfKey();
  }
  tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  RestoreEndingSignals(previous);
}

/// The program's environment, as Os::Environment describes.
std::vector<std::string> EnvironmentEntries() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

/// Starts `interpreter` as Os::RunInterpreter describes and waits for it.
OsError StartAndWait(const std::string& interpreter,
                     const std::string& command) {
  std::string program = interpreter;
  std::string switch_c = "/C";
  std::string text = command;
  char* arguments[] = {program.data(), switch_c.data(), text.data(), nullptr};

  posix_spawnattr_t attributes;
  if (const int code = posix_spawnattr_init(&attributes); code != 0) {
    return MapErrno(code);
  }
  // The program ignores SIGPIPE for itself; the child gets the default.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  // glibc reports a failed exec through the result and reaps that child
  // itself, so a missing interpreter leaves nothing behind.
  pid_t child = 0;
  const int code = posix_spawn(&child, interpreter.c_str(), nullptr,
                               &attributes, arguments, environ);
  posix_spawnattr_destroy(&attributes);
  if (code != 0) return MapPathErrno(code, interpreter);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return OsError::kNone;
}

/// Sleeps for a fifth of a second, waiting out interruptions.
void SleepBriefly() {
  timespec remaining{0, 200'000'000};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

/// The operating system seam on Linux.
class PosixOs final : public Os {
 public:
  PosixOs()
      : stdout_is_console_(isatty(STDOUT_FILENO) == 1),
        stdin_is_console_(isatty(STDIN_FILENO) == 1) {}

  ~PosixOs() override {
    if (run_lock_ >= 0) close(run_lock_);
  }

  StartupCheck CheckStartup() override { return StartupCheck::kOk; }
  void HoldRunLock() override { run_lock_ = LockCurrentDirectory(); }
  void ReleaseRunLock() override {
    if (run_lock_ >= 0) close(std::exchange(run_lock_, -1));
  }

  std::string FullName(std::string_view name) override {
    // The directory is named once: the program never leaves it, and a
    // move above it during the run must not send its files elsewhere.
    if (!directory_) directory_ = CurrentDirectory();
    return FullNameOf(name, directory_);
  }

  std::size_t NameLength(const std::string& full_name) override {
    return CharacterCount(full_name);
  }

  OsError Open(const std::string& full_name, Access access,
               Handle* handle) override {
    return OpenFile(Local(full_name), access, handle);
  }
  OsError Create(const std::string& full_name, Handle* handle) override {
    return CreateFile(Local(full_name), handle);
  }
  OsError Read(Handle handle, char* buffer, std::size_t size,
               std::size_t* count) override {
    return ReadSome(Fd(handle), buffer, size, count);
  }
  OsError Write(Handle handle, const char* data, std::size_t size,
                std::size_t* count) override {
    return WriteAll(Fd(handle), data, size, count);
  }
  OsError Seek(Handle handle, std::int64_t offset, SeekOrigin origin,
               std::int64_t* position) override {
    return SeekTo(Fd(handle), offset, origin, position);
  }
  OsError Truncate(Handle handle) override { return TruncateHere(Fd(handle)); }
  OsError Close(Handle handle) override { return CloseFd(Fd(handle)); }
  bool IsReadOnly(const std::string& full_name) override {
    return IsReadOnlyFile(Local(full_name));
  }
  void ClearReadOnly(const std::string& full_name) override {
    MakeWritable(Local(full_name));
  }
  OsError Remove(const std::string& full_name) override {
    return RemoveFile(Local(full_name));
  }

  OsError TakeAccess(Handle file, Handle model) override {
    return TakeAccessOf(Fd(file), Fd(model));
  }
  OsError LimitAccess(Handle file, Handle model) override {
    return LimitAccessOf(Fd(file), Fd(model));
  }
  OsError GiveNormalAccess(Handle file) override {
    return GiveNormalMode(Fd(file));
  }

  std::string DirectoryOf(const std::string& full_name) override {
    return ParentOf(full_name);
  }
  std::string JoinName(const std::string& directory,
                       std::string_view name) override {
    return runtime::JoinName(directory, std::string(name));
  }
  OsError ListDirectory(const std::string& directory,
                        std::vector<std::string>* names) override {
    return ListEntries(Local(directory), names);
  }
  OsError ResolveLinks(const std::string& full_name,
                       std::string* resolved) override {
    const OsError error = FollowLinks(Local(full_name), resolved);
    if (error == OsError::kNone && resolved->starts_with("./")) {
      *resolved = runtime::JoinName(*directory_, resolved->substr(2));
    }
    return error;
  }
  OsError CheckRegular(Handle handle) override {
    return CheckRegularFile(Fd(handle));
  }
  OsError CreateNew(const std::string& full_name, Handle* handle) override {
    return CreateNewFile(Local(full_name), handle);
  }
  OsError CopyBlock(Handle from, Handle to, std::size_t max,
                    std::size_t* copied) override {
    return CopySome(Fd(from), Fd(to), max, copied, &copy_buffer_);
  }
  OsError Flush(Handle handle) override { return SyncFd(Fd(handle)); }
  OsError CopyAttributes(Handle from, Handle to) override {
    return CopyOwnerAndMode(Fd(from), Fd(to));
  }
  OsError HoldTarget(Handle source, const std::string& target,
                     Handle* hold) override {
    int fd = -1;
    const OsError error = HoldFile(Fd(source), Local(target), &fd);
    *hold = error == OsError::kNone ? fd : kNoHandle;
    return error;
  }
  OsError RenameOver(const std::string& from, const std::string& to,
                     Handle hold) override {
    return RenameAndRelease(Local(from), Local(to), hold);
  }
  OsError SyncDirectory(const std::string& directory) override {
    return SyncDirectoryAt(Local(directory));
  }

  bool StdoutIsConsole() override { return stdout_is_console_; }
  bool StdinIsConsole() override { return stdin_is_console_; }
  void WriteStdout(std::string_view bytes) override {
    std::size_t written = 0;
    WriteAll(STDOUT_FILENO, bytes.data(), bytes.size(), &written);
  }

  bool ConsoleClosesWithProgram() override { return false; }
  // A terminal is never this program's own.
  void TitleConsoleWindow(const std::string&) override {}

  // A terminal tells its cursor only in answer to a query on its input,
  // which would take keys typed meanwhile; the column is tracked instead.
  std::optional<int> CursorColumn() override { return std::nullopt; }
  void PauseBriefly() override { SleepBriefly(); }
  void AwaitKey() override {
    if (stdin_is_console_) AwaitKeyOnTerminal();
  }

  std::vector<std::string> Environment() override {
    return EnvironmentEntries();
  }
  std::optional<std::string> DefaultInterpreter() override {
    return std::nullopt;
  }
  OsError RunInterpreter(const std::string& interpreter,
                         const std::string& command) override {
    return StartAndWait(interpreter, command);
  }

 private:
  std::string Local(const std::string& full_name) const {
    return SystemName(full_name, directory_);
  }

  const bool stdout_is_console_;
  const bool stdin_is_console_;
  int run_lock_ = -1;
  /// The full name of the current directory as FullName first found it.
  std::optional<std::string> directory_;
  /// The buffer of copies that the kernel cannot make by itself.
  std::unique_ptr<char[]> copy_buffer_;
};

}  // namespace

std::unique_ptr<Os> MakeSystemOs() {
  // A closed pipe on standard output must not end the program; the write
  // just fails, and WriteStdout ignores that.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  return std::make_unique<PosixOs>();
}

}  // namespace runtime
