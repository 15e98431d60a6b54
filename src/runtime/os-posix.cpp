// The operating-system seam for Linux, straight on POSIX calls.
//
// Names are case-sensitive here, so FullName finds each component's own
// spelling by scanning its directory. Root ignores permission bits, so the
// read-only rule is checked on the file's mode rather than left to the
// kernel. This is the only file that includes POSIX headers.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <ctime>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/ascii.h"
#include "runtime/os.h"

extern char** environ;

namespace runtime {
namespace {

/// The block size of the copy made by ReplaceByCopy.
constexpr std::size_t kCopyBlock = 256 * 1024;
/// A file with none of these bits is read-only for everybody.
constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;
/// How many symbolic links ReplaceByCopy follows before giving up.
constexpr int kMaxLinkHops = 40;
/// The longest part of the target's name put into a temporary file's name,
/// so that the temporary name stays within the file system's limit.
constexpr std::size_t kMaxTemporaryStem = 200;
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

/// The last component of `path`.
std::string BaseNameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

/// `name` inside `directory`.
std::string JoinName(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + "/" + name;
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

/// Applies the DOS file-sharing rule to the just-opened `fd`, whose status is
/// `status`: `operation` is LOCK_SH for a reader, who shares the file with
/// other readers, and LOCK_EX for a writer, who has it to itself (as in the
/// Win32 layer). A conflicting open of another process, or of another
/// handle of this one, is refused without waiting. The rule is an advisory
/// flock(2) lock held as long as the handle is open:
/// - it belongs to the open file description, so each handle has its own
///   and its close frees it, and a file closed can be opened again at once;
///   fcntl locks belong to the process, would never conflict between two of
///   its handles, and the close of any one descriptor drops them all;
/// - it locks a read-only descriptor exclusively too, where an fcntl write
///   lock needs write access;
/// - the kernel drops it when the process dies, so a killed run leaves no
///   file locked.
/// Devices are shared by all, as on DOS. Where a file system has no locks
/// (flock fails for any other reason) the file is used unlocked.
OsError LockForSharing(int fd, const struct stat& status, int operation) {
  if (!S_ISREG(status.st_mode)) return OsError::kNone;
  if (flock(fd, operation | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    return OsError::kSharingViolation;
  }
  return OsError::kNone;
}

/// Opens the existing regular file `path` for writing, which asks its own
/// permission (the rename that replaces it needs only the directory's), and
/// locks it exclusively; `*status` becomes the locked file's. A file that
/// the name no longer gives once it is locked was replaced by another run
/// meanwhile, and is refused as in use: its lock would guard nothing.
OsError HoldTarget(const std::string& path, int* fd, struct stat* status) {
  Descriptor file(
      open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.fd() < 0) return MapOpenErrno(errno, path);
  if (fstat(file.fd(), status) != 0) return MapErrno(errno);
  if (const OsError error = LockForSharing(file.fd(), *status, LOCK_EX);
      error != OsError::kNone) {
    return error;
  }
  struct stat named;
  if (lstat(path.c_str(), &named) != 0 || named.st_dev != status->st_dev ||
      named.st_ino != status->st_ino) {
    return OsError::kSharingViolation;
  }
  *fd = file.Release();
  return OsError::kNone;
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

/// The spelling of the entry of `directory` that equals `component` without
/// regard to ASCII case, the byte-wise smallest of several; `component`
/// itself when none does or the directory cannot be read.
std::string EntrySpelling(const std::string& directory,
                          const std::string& component) {
  DIR* stream = opendir(directory.c_str());
  if (stream == nullptr) return component;
  std::string best;
  bool found = false;
  while (const dirent* entry = readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (EqualIgnoringAsciiCase(name, component) && (!found || name < best)) {
      best = name;
      found = true;
    }
  }
  closedir(stream);
  return found ? best : component;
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
/// component in the spelling of the entry it names.
void AppendComponents(std::string_view name, bool resolve,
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
        resolve ? EntrySpelling(AbsoluteName(*components), component)
                : component);
  }
}

/// Follows `path` through symbolic links to the entry that is not one, which
/// need not exist. `*exists` tells whether it does, and `*status` is then
/// its status.
OsError ResolveLinks(const std::string& path, std::string* resolved,
                     struct stat* status, bool* exists) {
  std::string current = path;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    if (lstat(current.c_str(), status) != 0) {
      if (errno != ENOENT) return MapPathErrno(errno, current);
      *resolved = current;
      *exists = false;
      return OsError::kNone;
    }
    if (!S_ISLNK(status->st_mode)) {
      *resolved = current;
      *exists = true;
      return OsError::kNone;
    }
    // The size lstat reports may be 0 or stale, so grow until it fits.
    std::string link(static_cast<std::size_t>(status->st_size) + 64, '\0');
    for (;;) {
      const ssize_t length =
          readlink(current.c_str(), link.data(), link.size());
      if (length < 0) return MapPathErrno(errno, current);
      if (static_cast<std::size_t>(length) < link.size()) {
        link.resize(static_cast<std::size_t>(length));
        break;
      }
      link.resize(link.size() * 2);
    }
    current = !link.empty() && link.front() == '/'
                  ? link
                  : JoinName(ParentOf(current), link);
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

/// Makes a completed rename in `directory` durable; a failure here cannot
/// undo it, so it is not reported.
void SyncDirectory(const std::string& directory) {
  const Descriptor handle(
      open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (handle.fd() >= 0) fsync(handle.fd());
}

/// The signal that interrupted AwaitKey, or 0.
volatile sig_atomic_t caught_signal = 0;

/// Records an ending signal so that AwaitKey can restore the terminal first.
void NoteSignal(int signal_number) { caught_signal = signal_number; }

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

  void HoldRunLock() override {
    // The directory itself carries the lock: no file is left behind, and
    // the kernel lets go of it however the process ends.
    run_lock_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (run_lock_ < 0) return;
    while (flock(run_lock_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }

  std::string FullName(std::string_view name) override {
    std::vector<std::string> components;
    if (name.empty() || !IsSeparator(name.front())) {
      const std::optional<std::string> current = CurrentDirectory();
      // Without a current directory no absolute name exists; the name as
      // given still reaches whatever the kernel can find from there.
      if (!current) return WithSlashes(name);
      AppendComponents(*current, /*resolve=*/false, &components);
    }
    AppendComponents(name, /*resolve=*/true, &components);
    return AbsoluteName(components);
  }

  OsError Open(const std::string& full_name, Access access,
               Handle* handle) override {
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    switch (access) {
      case Access::kRead:
        flags |= O_RDONLY;
        break;
      case Access::kWrite:
        flags |= O_WRONLY;
        break;
      case Access::kReadWrite:
        flags |= O_RDWR;
        break;
    }
    Descriptor file(open(full_name.c_str(), flags));
    if (file.fd() < 0) return MapOpenErrno(errno, full_name);
    struct stat status;
    if (const OsError error =
            CheckOpened(file.fd(), access != Access::kRead, &status);
        error != OsError::kNone) {
      return error;
    }
    if (const OsError error = LockForSharing(
            file.fd(), status, access == Access::kRead ? LOCK_SH : LOCK_EX);
        error != OsError::kNone) {
      return error;
    }
    if (const OsError error = MakeBlocking(file.fd());
        error != OsError::kNone) {
      return error;
    }
    *handle = file.Release();
    return OsError::kNone;
  }

  OsError Create(const std::string& full_name, Handle* handle) override {
    constexpr int kFlags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    // A file made here is writable whatever the umask leaves of its bits;
    // only one that already exists is checked, and emptied only then.
    bool created = true;
    int fd = open(full_name.c_str(), kFlags | O_EXCL, 0666);
    if (fd < 0 && errno == EEXIST) {
      created = false;
      fd = open(full_name.c_str(), kFlags, 0666);
    }
    Descriptor file(fd);
    if (file.fd() < 0) return MapOpenErrno(errno, full_name);
    struct stat status;
    if (const OsError error = CheckOpened(file.fd(), !created, &status);
        error != OsError::kNone) {
      return error;
    }
    // An existing file is emptied only once it is this handle's alone.
    if (const OsError error = LockForSharing(file.fd(), status, LOCK_EX);
        error != OsError::kNone) {
      return error;
    }
    // Devices have no length to cut.
    if (!created && S_ISREG(status.st_mode) && ftruncate(file.fd(), 0) != 0) {
      return MapErrno(errno);
    }
    if (const OsError error = MakeBlocking(file.fd());
        error != OsError::kNone) {
      return error;
    }
    *handle = file.Release();
    return OsError::kNone;
  }

  OsError Read(Handle handle, char* buffer, std::size_t size,
               std::size_t* count) override {
    return ReadSome(static_cast<int>(handle), buffer, size, count);
  }

  OsError Write(Handle handle, const char* data, std::size_t size,
                std::size_t* count) override {
    return WriteAll(static_cast<int>(handle), data, size, count);
  }

  OsError Seek(Handle handle, std::int64_t offset, SeekOrigin origin,
               std::int64_t* position) override {
    int whence = SEEK_SET;
    switch (origin) {
      case SeekOrigin::kBegin:
        whence = SEEK_SET;
        break;
      case SeekOrigin::kCurrent:
        whence = SEEK_CUR;
        break;
      case SeekOrigin::kEnd:
        whence = SEEK_END;
        break;
    }
    const off_t reached =
        lseek(static_cast<int>(handle), static_cast<off_t>(offset), whence);
    if (reached < 0) return MapErrno(errno);
    *position = reached;
    return OsError::kNone;
  }

  OsError Truncate(Handle handle) override {
    const int fd = static_cast<int>(handle);
    struct stat status;
    if (fstat(fd, &status) != 0) return MapErrno(errno);
    // Devices have no length to cut; the request is met as it stands.
    if (!S_ISREG(status.st_mode)) return OsError::kNone;
    const off_t position = lseek(fd, 0, SEEK_CUR);
    if (position < 0 || ftruncate(fd, position) != 0) return MapErrno(errno);
    return OsError::kNone;
  }

  OsError Close(Handle handle) override {
    // Linux frees the descriptor even when close reports EINTR.
    if (close(static_cast<int>(handle)) != 0 && errno != EINTR) {
      return MapErrno(errno);
    }
    return OsError::kNone;
  }

  OsError Remove(const std::string& full_name) override {
    struct stat status;
    if (lstat(full_name.c_str(), &status) != 0) {
      return MapPathErrno(errno, full_name);
    }
    // Removing a link leaves the file it names alone, so only the link's
    // own entry is judged.
    if (S_ISDIR(status.st_mode) ||
        (!S_ISLNK(status.st_mode) && (status.st_mode & kWriteBits) == 0)) {
      return OsError::kAccessDenied;
    }
    if (unlink(full_name.c_str()) != 0) return MapPathErrno(errno, full_name);
    return OsError::kNone;
  }

  OsError ReplaceByCopy(const std::string& source,
                        const std::string& target) override {
    const Descriptor input(
        open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (input.fd() < 0) return MapOpenErrno(errno, source);
    struct stat source_status;
    if (fstat(input.fd(), &source_status) != 0) return MapErrno(errno);
    // Only a regular file has an end to copy up to.
    if (!S_ISREG(source_status.st_mode)) return OsError::kAccessDenied;
    // Read as a reader, so that a file another run is still writing in
    // place is never copied half written.
    if (const OsError error =
            LockForSharing(input.fd(), source_status, LOCK_SH);
        error != OsError::kNone) {
      return error;
    }

    std::string destination;
    struct stat target_status;
    bool target_exists = false;
    if (const OsError error =
            ResolveLinks(target, &destination, &target_status, &target_exists);
        error != OsError::kNone) {
      return error;
    }
    // The existing target is held as by a writer from here until the copy
    // has been renamed over it: while another run reads it or replaces it,
    // the copy is refused. The lock stays with the old file and the copy
    // comes in unlocked, which is enough: the copy is whole before it gets
    // the name, and nobody writes a renamed file in place, so a reader that
    // opened the old file meets the lock and one that opens the name later
    // reads the whole copy. A missing target needs no lock; of two copies
    // made at once, the later rename wins with a whole file too.
    int held_target = -1;
    if (target_exists) {
      if (!S_ISREG(target_status.st_mode) ||
          (target_status.st_mode & kWriteBits) == 0) {
        return OsError::kAccessDenied;
      }
      // A copy onto itself holds the one file through its source handle.
      const OsError error =
          target_status.st_dev == source_status.st_dev &&
                  target_status.st_ino == source_status.st_ino
              ? LockForSharing(input.fd(), source_status, LOCK_EX)
              : HoldTarget(destination, &held_target, &target_status);
      if (error != OsError::kNone) return error;
    }
    const Descriptor target_handle(held_target);

    const std::unique_ptr<char[]> buffer(new (std::nothrow) char[kCopyBlock]);
    if (!buffer) return OsError::kOutOfMemory;

    // The copy is made beside the target, so that the rename that puts it
    // in place stays on one file system and is atomic.
    const std::string directory = ParentOf(destination);
    std::string temporary = JoinName(
        directory,
        "." + BaseNameOf(destination).substr(0, kMaxTemporaryStem) + ".XXXXXX");
    Descriptor output(mkostemp(temporary.data(), O_CLOEXEC));
    if (output.fd() < 0) return MapPathErrno(errno, destination);
    const auto fail = [&temporary](OsError error) {
      unlink(temporary.c_str());
      return error;
    };

    for (;;) {
      std::size_t got = 0;
      if (const OsError error =
              ReadSome(input.fd(), buffer.get(), kCopyBlock, &got);
          error != OsError::kNone) {
        return fail(error);
      }
      if (got == 0) break;
      std::size_t put = 0;
      if (const OsError error = WriteAll(output.fd(), buffer.get(), got, &put);
          error != OsError::kNone) {
        return fail(error);
      }
    }

    mode_t mode = 0666 & ~CurrentUmask();
    if (target_exists) {
      // Owner first: a change of owner clears set-id bits that fchmod then
      // puts back. Only the privileged may give a file away.
      if (fchown(output.fd(), target_status.st_uid, target_status.st_gid) !=
              0 &&
          errno != EPERM) {
        return fail(MapErrno(errno));
      }
      mode = target_status.st_mode & 07777;
    }
    if (fchmod(output.fd(), mode) != 0) return fail(MapErrno(errno));
    // EINVAL: the file system has nothing to flush.
    if (fsync(output.fd()) != 0 && errno != EINVAL) {
      return fail(MapErrno(errno));
    }
    if (close(output.Release()) != 0 && errno != EINTR) {
      return fail(MapErrno(errno));
    }
    if (rename(temporary.c_str(), destination.c_str()) != 0) {
      return fail(MapPathErrno(errno, destination));
    }
    SyncDirectory(directory);
    return OsError::kNone;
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

  void PauseBriefly() override {
    timespec remaining{0, 200'000'000};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
  }

  void AwaitKey() override {
    if (!stdin_is_console_) return;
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
    struct sigaction catcher = {};
    catcher.sa_handler = NoteSignal;
    sigemptyset(&catcher.sa_mask);
    struct sigaction previous[std::size(kEndingSignals)];
    caught_signal = 0;
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      sigaction(kEndingSignals[i], nullptr, &previous[i]);
      if (previous[i].sa_handler != SIG_IGN) {
        sigaction(kEndingSignals[i], &catcher, nullptr);
      }
    }

    if (tcsetattr(STDIN_FILENO, TCSANOW, &single_key) == 0) {
      char key;
      while (caught_signal == 0 && read(STDIN_FILENO, &key, 1) < 0 &&
             errno == EINTR) {
      }
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);

    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      sigaction(kEndingSignals[i], &previous[i], nullptr);
    }
    if (caught_signal != 0) raise(caught_signal);
  }

  std::vector<std::string> Environment() override {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      entries.emplace_back(*entry);
    }
    return entries;
  }

  std::optional<std::string> DefaultInterpreter() override {
    return std::nullopt;
  }

  OsError RunInterpreter(const std::string& interpreter,
                         const std::string& command) override {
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

 private:
  const bool stdout_is_console_;
  const bool stdin_is_console_;
  int run_lock_ = -1;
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
