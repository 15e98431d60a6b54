// The run's turn in its directory on POSIX: a lock on the file
// mw_inst3.lck there. A new turn file is born whole: unnamed, given its
// access and locked before it gets the name, so that no run ever opens one
// half made. It shares no name with anything else the program makes.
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

namespace runtime::posix {
namespace {

/// The file of the current directory whose lock is the turn.
constexpr char kTurnFile[] = "mw_inst3.lck";
/// How many times a run looks for the turn file before it gives up: each
/// new look follows a turn that another run ended meanwhile, or something
/// that an account that may change the directory put in its way.
constexpr int kMaxLooks = 1000;
/// How many names of its own a run tries for a new turn file.
constexpr unsigned kOwnNames = 100;
/// How often a run that waits with patience asks for a lock again.
constexpr timespec kRetry{0, 10'000'000};
constexpr int kTurnOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

/// Locks `fd`, waiting until `deadline` when given, else as long as it
/// takes; false when the deadline came first. A file system without
/// locks has no turn to wait for.
bool Lock(int fd,
          std::optional<std::chrono::steady_clock::time_point> deadline) {
  while (flock(fd, deadline ? LOCK_EX | LOCK_NB : LOCK_EX) != 0 &&
         (errno == EINTR || errno == EWOULDBLOCK)) {
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      return false;
    }
    if (deadline) nanosleep(&kRetry, nullptr);
  }
  return true;
}

/// Whether `name` gives the file of `file` now, never followed.
bool Names(const char* name, const struct stat& file) {
  struct stat named;
  return fstatat(AT_FDCWD, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         named.st_dev == file.st_dev && named.st_ino == file.st_ino;
}

/// What a failed link, make or exchange of a turn file's name means:
/// kAlreadyExists where the names changed meanwhile, to look again.
OsError NameError(int code) {
  return code == EEXIST || code == ENOENT ? OsError::kAlreadyExists
                                          : MapErrno(code);
}

}  // namespace

Turn::~Turn() { End(); }

OsError Turn::Take(std::optional<std::chrono::milliseconds> patience) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (patience) deadline = std::chrono::steady_clock::now() + *patience;
  // An account that may not change the directory can change nothing in
  // it: every file the program fills is new there. It takes no turn.
  if (none_ || (file_.fd() < 0 &&
                faccessat(AT_FDCWD, ".", W_OK | X_OK, AT_EACCESS) != 0)) {
    none_ = true;
    return OsError::kNone;
  }
  for (int look = 0; look < kMaxLooks; ++look) {
    if (file_.fd() < 0) {
      if (const OsError error = Look(); error != OsError::kNone) return error;
      if (file_.fd() < 0) continue;
    }
    // What this run's file took the place of may be another run's turn
    // file: its lock stands for that run's turn. This run's own lock stays
    // held meanwhile, for any run that took its place in turn.
    if ((displaced_.fd() >= 0 && !Lock(displaced_.fd(), deadline)) ||
        !Lock(file_.fd(), deadline)) {
      return OsError::kSharingViolation;
    }
    displaced_.Reset(-1);
    ForgetOwnName();
    // The run before removes the name before it lets go of the lock: a
    // lock of a file that has lost the name is no turn.
    if (Names(kTurnFile, status_)) {
      held_ = true;
      return OsError::kNone;
    }
    file_.Reset(-1);
  }
  return OsError::kAccessDenied;
}

/// Opens the regular file at the turn file's name as `file_`, or puts a
/// new one there, locked, in one step: by a link where there is nothing,
/// by an exchange of names with anything but a directory. An empty
/// directory is removed, which can never remove a file. `file_` stays
/// closed where the name changed meanwhile, to look again.
OsError Turn::Look() {
  Place entry;
  if (const OsError error = TrustedPlace(kTurnFile, Last::kLook, &entry);
      error != OsError::kNone) {
    return error;
  }
  const mode_t type = entry.exists ? entry.status.st_mode & S_IFMT : 0;
  if (type == S_IFREG) {
    status_ = entry.status;
    const OsError error = ReopenEntry(entry, kTurnOpenFlags, &file_);
    return error == OsError::kSharingViolation ? OsError::kNone : error;
  }
  if (type == S_IFDIR) {
    if (unlinkat(AT_FDCWD, kTurnFile, AT_REMOVEDIR) == 0 || errno == ENOENT ||
        errno == ENOTDIR) {
      return OsError::kNone;
    }
    return errno == ENOTEMPTY || errno == EEXIST ? OsError::kAccessDenied
                                                 : MapErrno(errno);
  }
  // What is in the way is exchanged with the new file, which takes a name
  // for that.
  Descriptor made;
  OsError error = MakeTurnFile(&made, entry.exists);
  if (error == OsError::kNone && entry.exists) {
    error = TradePlaces();
  } else if (error == OsError::kNone) {
    const int linked =
        own_.empty() ? linkat(AT_FDCWD, ProcName(made.fd()).c_str(), AT_FDCWD,
                              kTurnFile, AT_SYMLINK_FOLLOW)
                     : linkat(AT_FDCWD, own_.c_str(), AT_FDCWD, kTurnFile, 0);
    if (linked != 0) error = NameError(errno);
  }
  if (displaced_.fd() < 0) ForgetOwnName();
  if (error == OsError::kNone) file_ = std::move(made);
  return error == OsError::kAlreadyExists ? OsError::kNone : error;
}

/// Makes `*made`, unnamed unless `named` or the file system cannot, else
/// under a name of its own; it has its access and its lock before anybody
/// may open it.
OsError Turn::MakeTurnFile(Descriptor* made, bool named) {
  if (!named) {
    made->Reset(openat(AT_FDCWD, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  }
  // Without /proc, an unnamed file cannot be linked.
  if (made->fd() >= 0 && access(ProcName(made->fd()).c_str(), F_OK) != 0) {
    made->Reset(-1);
  }
  NewFileAccess plan;
  OsError error = made->fd() >= 0 ? OsError::kNone : NameOwn(made);
  if (error == OsError::kNone) error = PlanTurnAccess(&plan);
  if (error == OsError::kNone && fstat(made->fd(), &status_) != 0) {
    error = MapErrno(errno);
  }
  if (error == OsError::kNone) {
    error = GiveNewFileAccess(made->fd(), plan, &status_);
  }
  // Nobody else knows of it yet.
  if (error == OsError::kNone && flock(made->fd(), LOCK_EX) != 0) {
    error = MapErrno(errno);
  }
  return error;
}

/// Makes the new turn file `*made` under `own_`, a name of this run's
/// that no other run and no other step of the program uses.
OsError Turn::NameOwn(Descriptor* made) {
  for (unsigned number = 0; number < kOwnNames; ++number) {
    HoldInterruptSignals();
    own_ = "mw_inst3-" + std::to_string(getpid()) + "-" +
           std::to_string(number) + ".lck";
    made->Reset(openat(AT_FDCWD, own_.c_str(),
                       O_RDWR | O_CLOEXEC | O_CREAT | O_EXCL | O_NOFOLLOW,
                       0600));
    const int code = errno;
    SetInterruptFile(made->fd() >= 0 ? own_ : "");
    AllowInterruptSignals();
    if (made->fd() >= 0) return OsError::kNone;
    own_.clear();
    if (code != EEXIST) return MapErrno(code);
  }
  return OsError::kAlreadyExists;
}

/// Puts the new turn file, named `own_`, where something else is, by an
/// exchange of names. A regular file that comes out that way may be
/// another run's turn file, put there meanwhile: it is kept open as
/// `displaced_`, to wait for.
OsError Turn::TradePlaces() {
  if (renameat2(AT_FDCWD, own_.c_str(), AT_FDCWD, kTurnFile, RENAME_EXCHANGE) !=
      0) {
    return NameError(errno);
  }
  Place out;
  if (TrustedPlace(own_, Last::kLook, &out) == OsError::kNone && out.exists &&
      S_ISREG(out.status.st_mode)) {
    ReopenEntry(out, kTurnOpenFlags, &displaced_);
  }
  return OsError::kNone;
}

/// Removes what `own_` names, this run's new turn file or what it took the
/// place of, which nothing else names.
void Turn::ForgetOwnName() {
  if (own_.empty()) return;
  HoldInterruptSignals();
  if (unlinkat(AT_FDCWD, own_.c_str(), 0) != 0 && errno == EISDIR) {
    unlinkat(AT_FDCWD, own_.c_str(), AT_REMOVEDIR);
  }
  SetInterruptFile("");
  AllowInterruptSignals();
  own_.clear();
}

void Turn::End() {
  displaced_.Reset(-1);
  ForgetOwnName();
  if (file_.fd() < 0) return;
  // The name goes first, so that a run that waits on this file takes the
  // turn anew instead of sharing it with one that makes the file again.
  if (held_ && Names(kTurnFile, status_)) unlinkat(AT_FDCWD, kTurnFile, 0);
  file_.Reset(-1);
  held_ = false;
}

}  // namespace runtime::posix
