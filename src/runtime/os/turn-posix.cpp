// The run's turn in its directory on POSIX: a lock on a file there.
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "runtime/os/posix.h"
#include "runtime/os/temporary_name.h"

namespace runtime::posix {
namespace {

/// The file of the current directory whose lock is the turn. A lock on the
/// directory itself would be open to anyone who may read it.
constexpr char kTurnFile[] = "mw_inst3.lck";
/// How often a run that waits with patience asks for the turn again.
constexpr timespec kTurnRetry{0, 10'000'000};
/// How often a run looks at the turn file again while other runs change
/// it under its eyes, before it gives up.
constexpr int kMaxTurnLooks = 100;
/// How one O_PATH handle of the current directory's is opened anew.
constexpr int kTurnOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

/// Gives the turn file `fd`, just made, the owner and group of the
/// directory and read and write permission for just the classes of
/// accounts that may write the directory, so that nobody else may open it
/// and lock it; a default ACL of the directory adds nobody. `*status` is
/// the file's status, as far as the steps change it.
OsError GiveTurnAccess(int fd, struct stat* status) {
  struct stat directory;
  if (stat(".", &directory) != 0) return MapErrno(errno);
  mode_t mode = S_IRUSR | S_IWUSR;
  if ((directory.st_mode & S_IWGRP) != 0) mode |= S_IRGRP | S_IWGRP;
  if ((directory.st_mode & S_IWOTH) != 0) mode |= S_IROTH | S_IWOTH;
  if (const OsError error = RemoveAccessAcl(fd); error != OsError::kNone) {
    return error;
  }
  // Others keep the file, in the directory's group where they may give it
  // that.
  if (const OsError error =
          GiveOwner(fd, directory.st_uid, directory.st_gid, status);
      error != OsError::kNone) {
    return error;
  }
  // Left in another group, the file is open to no group.
  if (status->st_gid != directory.st_gid) {
    mode &= ~static_cast<mode_t>(S_IRWXG);
  }
  if (!HasMode(*status, mode) && fchmod(fd, mode) != 0) return MapErrno(errno);
  return OsError::kNone;
}

/// Whether this account may make and remove entries in the current
/// directory, and so change anything in it.
bool MayChangeDirectory() {
  return faccessat(AT_FDCWD, ".", W_OK | X_OK, AT_EACCESS) == 0;
}

/// Locks `fd`, waiting until `deadline` when given, else as long as it
/// takes; false when the deadline came first. A file system without
/// locks has no turn to wait for.
bool LockTurnFile(
    int fd, std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    if (flock(fd, deadline ? LOCK_EX | LOCK_NB : LOCK_EX) == 0) return true;
    if (errno != EINTR && errno != EWOULDBLOCK) return true;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      return false;
    }
    if (deadline) nanosleep(&kTurnRetry, nullptr);
  }
}

/// Whether the file of `held`, which this run holds open, is the one that
/// kTurnFile names now. The run before removes the name before it lets go
/// of the lock, so a run that gets the lock of a file without the name must
/// take the turn anew.
bool IsCurrentTurnFile(const struct stat& held) {
  struct stat named;
  return fstatat(AT_FDCWD, kTurnFile, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

/// Removes `name`, what a new turn file just took the place of, and keeps
/// it open as `*displaced` when it is a regular file, a turn file that
/// another run may hold, to wait for. A directory put there meanwhile
/// goes only where it is empty, and one with entries stays under that
/// name.
void TakeDisplaced(const std::string& name, Descriptor* displaced) {
  Place place;
  if (TrustedPlace(name, Last::kLook, &place) != OsError::kNone ||
      !place.exists) {
    return;
  }
  if (S_ISREG(place.status.st_mode)) {
    ReopenEntry(place, kTurnOpenFlags, displaced);
  }
  unlinkat(AT_FDCWD, name.c_str(),
           S_ISDIR(place.status.st_mode) ? AT_REMOVEDIR : 0);
}

/// A new turn file, made under a name of its own, given its access and
/// locked, so that no run can open it half made at the turn file's name.
struct NewTurnFile {
  Descriptor file;
  std::string name;
  struct stat status = {};
};

/// Removes the name that `made` was made under, whatever has it now.
void ForgetName(const NewTurnFile& made) {
  HoldInterruptSignals();
  unlinkat(AT_FDCWD, made.name.c_str(), 0);
  SetInterruptFile("");
  AllowInterruptSignals();
}

/// Makes `*made`; an interruption removes it until ForgetName.
OsError MakeNewTurnFile(NewTurnFile* made) {
  for (unsigned number = 0; number < kMaxTemporaryTries; ++number) {
    made->name = TemporaryName(number);
    HoldInterruptSignals();
    made->file.Reset(openat(AT_FDCWD, made->name.c_str(),
                            kTurnOpenFlags | O_CREAT | O_EXCL, 0600));
    const int code = errno;
    if (made->file.fd() >= 0) SetInterruptFile(made->name);
    AllowInterruptSignals();
    if (made->file.fd() >= 0) break;
    if (code != EEXIST) return MapErrno(code);
  }
  if (made->file.fd() < 0) return OsError::kAlreadyExists;
  OsError error = fstat(made->file.fd(), &made->status) == 0
                      ? GiveTurnAccess(made->file.fd(), &made->status)
                      : MapErrno(errno);
  // Nobody else knows of it yet.
  if (error == OsError::kNone && flock(made->file.fd(), LOCK_EX) != 0) {
    error = MapErrno(errno);
  }
  if (error != OsError::kNone) ForgetName(*made);
  return error;
}

/// Gives `made` the turn file's name as well: through its handle where
/// /proc has it, else through its own name; false, with errno set, where
/// it cannot.
bool LinkAsTurnFile(const NewTurnFile& made) {
  if (linkat(AT_FDCWD, ProcName(made.file.fd()).c_str(), AT_FDCWD, kTurnFile,
             AT_SYMLINK_FOLLOW) == 0) {
    return true;
  }
  return errno == ENOENT &&
         linkat(AT_FDCWD, made.name.c_str(), AT_FDCWD, kTurnFile, 0) == 0;
}

}  // namespace

Turn::~Turn() { End(); }

OsError Turn::Take(std::optional<std::chrono::milliseconds> patience) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (patience) deadline = std::chrono::steady_clock::now() + *patience;
  // An account that may not change the directory can change nothing in
  // it: every file the program fills is new there. It takes no turn.
  if (none_ || (file_.fd() < 0 && !MayChangeDirectory())) {
    none_ = true;
    return OsError::kNone;
  }
  for (;;) {
    if (file_.fd() < 0) {
      if (const OsError error = OpenTurnFile(); error != OsError::kNone) {
        return error;
      }
    }
    if (displaced_.fd() >= 0) {
      if (!LockTurnFile(displaced_.fd(), deadline)) {
        return OsError::kSharingViolation;
      }
      displaced_.Reset(-1);
    }
    if (!locked_ && !LockTurnFile(file_.fd(), deadline)) {
      return OsError::kSharingViolation;
    }
    if (IsCurrentTurnFile(status_)) {
      held_ = true;
      return OsError::kNone;
    }
    file_.Reset(-1);
    locked_ = false;
  }
}

/// What has the turn file's name is looked at without being opened. A
/// regular file is opened as the turn file; where there is none, a new one
/// is linked in its place, which fails when another run was quicker; an
/// empty directory is removed; anything else trades places with a new one
/// in one step, so that a turn file that another run put there meanwhile
/// is never removed: one that comes back is waited for instead.
OsError Turn::OpenTurnFile() {
  for (int look = 0; look < kMaxTurnLooks; ++look) {
    Place entry;
    if (const OsError error = TrustedPlace(kTurnFile, Last::kLook, &entry);
        error != OsError::kNone) {
      return error;
    }
    const struct stat& status = entry.status;
    if (entry.exists && S_ISREG(status.st_mode)) {
      const OsError error = ReopenEntry(entry, kTurnOpenFlags, &file_);
      // Replaced between the look and the open: look again.
      if (error == OsError::kSharingViolation) continue;
      if (error != OsError::kNone) return error;
      status_ = status;
      return OsError::kNone;
    }
    // A directory goes only where it is empty, and the call removes no
    // file, so no turn file that another run just put there.
    if (entry.exists && S_ISDIR(status.st_mode)) {
      if (unlinkat(AT_FDCWD, kTurnFile, AT_REMOVEDIR) != 0 && errno != ENOENT &&
          errno != ENOTDIR) {
        return errno == ENOTEMPTY || errno == EEXIST ? OsError::kAccessDenied
                                                     : MapErrno(errno);
      }
      continue;
    }
    NewTurnFile made;
    if (const OsError error = MakeNewTurnFile(&made); error != OsError::kNone) {
      return error;
    }
    if (!entry.exists) {
      const bool linked = LinkAsTurnFile(made);
      const int code = errno;
      ForgetName(made);
      // Another run was quicker, or took the new file's name away.
      if (!linked && (code == EEXIST || code == ENOENT)) continue;
      if (!linked) return MapErrno(code);
    } else {
      if (renameat2(AT_FDCWD, made.name.c_str(), AT_FDCWD, kTurnFile,
                    RENAME_EXCHANGE) != 0) {
        const int code = errno;
        ForgetName(made);
        if (code == ENOENT) continue;
        return MapErrno(code);
      }
      TakeDisplaced(made.name, &displaced_);
      SetInterruptFile("");
    }
    file_ = std::move(made.file);
    status_ = made.status;
    locked_ = true;
    return OsError::kNone;
  }
  return OsError::kAccessDenied;
}

void Turn::End() {
  displaced_.Reset(-1);
  if (file_.fd() < 0) return;
  // The name goes first, so that a run that waits on this file takes the
  // turn anew instead of sharing it with one that makes the file again.
  if (held_ && IsCurrentTurnFile(status_)) unlinkat(AT_FDCWD, kTurnFile, 0);
  file_.Reset(-1);
  held_ = false;
  locked_ = false;
}

}  // namespace runtime::posix
