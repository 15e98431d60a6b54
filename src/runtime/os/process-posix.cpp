// Processes on POSIX: the run's turn in its directory, the environment and
// starting the command interpreter.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "runtime/os/posix.h"

// POSIX leaves this declaration to the program; glibc's <unistd.h> also
// has it, but only with _GNU_SOURCE.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace runtime::posix {
namespace {

/// The file of the current directory whose lock is the turn. A lock on the
/// directory itself would be open to anyone who may read it.
constexpr char kTurnFile[] = "./mw_inst3.lck";
/// How often a run that waits with patience asks for the turn again.
constexpr timespec kTurnRetry{0, 10'000'000};
/// How many symbolic links OnlyRootMayChange follows before giving up.
constexpr int kMaxInterpreterLinks = 40;

/// Gives the turn file `fd`, just made, the owner and group of the
/// directory and read and write permission for just the classes of
/// accounts that may write the directory, so that nobody else may open it
/// and lock it; a default ACL of the directory adds nobody. `*status` is
/// the file's status, as far as the steps change it.
void GiveTurnAccess(int fd, struct stat* status) {
  struct stat directory;
  if (stat(".", &directory) != 0) return;
  mode_t mode = S_IRUSR | S_IWUSR;
  if ((directory.st_mode & S_IWGRP) != 0) mode |= S_IRGRP | S_IWGRP;
  if ((directory.st_mode & S_IWOTH) != 0) mode |= S_IROTH | S_IWOTH;
  RemoveAccessAcl(fd);
  // Others keep the file, in the directory's group where they may give it
  // that.
  GiveOwner(fd, directory.st_uid, directory.st_gid, status);
  // Left in another group, the file is open to no group.
  if (status->st_gid != directory.st_gid) {
    mode &= ~static_cast<mode_t>(S_IRWXG);
  }
  if (!HasMode(*status, mode)) fchmod(fd, mode);
}

/// The turn file of the current directory, open for reading, made when it
/// is missing, and its status in `*status`; -1 where none can be had: the
/// directory is not to be written, the file is not open to this account,
/// or what has the name is no file.
int OpenTurnFile(struct stat* status) {
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  for (;;) {
    int fd = open(kTurnFile, kFlags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      // A file whose status cannot be had is not taken for the current one.
      if (fstat(fd, status) == 0) {
        GiveTurnAccess(fd, status);
      } else {
        *status = {};
      }
      return fd;
    }
    if (errno != EEXIST) return -1;
    fd = open(kTurnFile, kFlags | O_NONBLOCK);
    // Gone in between: the run that had it let go.
    if (fd < 0 && errno == ENOENT) continue;
    if (fd < 0) return -1;
    if (fstat(fd, status) == 0 && S_ISREG(status->st_mode)) return fd;
    close(fd);
    return -1;
  }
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
  return lstat(kTurnFile, &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

/// Whether no account but root may change or replace the entry of
/// `status`: it is root's, and no other may write it, but a sticky
/// directory, where others may add entries but not replace root's.
bool IsRootsAlone(const struct stat& status) {
  if (status.st_uid != 0) return false;
  if (S_ISLNK(status.st_mode)) return true;
  const bool others_write = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return !others_write ||
         (S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX) != 0);
}

/// The components of `path` in order, empty ones and "." left out.
std::deque<std::string> Components(const std::string& path) {
  std::deque<std::string> components;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string component = path.substr(start, end - start);
    if (!component.empty() && component != ".") {
      components.push_back(std::move(component));
    }
    start = end + 1;
  }
  return components;
}

}  // namespace

RunTurn::~RunTurn() { Release(); }

bool RunTurn::Hold(std::optional<std::chrono::milliseconds> patience) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (patience) deadline = std::chrono::steady_clock::now() + *patience;
  for (;;) {
    if (fd_ < 0) fd_ = OpenTurnFile(&status_);
    if (fd_ < 0) return true;
    if (!LockTurnFile(fd_, deadline)) return false;
    if (IsCurrentTurnFile(status_)) {
      held_ = true;
      return true;
    }
    close(fd_);
    fd_ = -1;
  }
}

void RunTurn::Release() {
  if (fd_ < 0) return;
  // The name goes first, so that a run that waits on this file takes the
  // turn anew instead of sharing it with one that makes the file again.
  if (held_ && IsCurrentTurnFile(status_)) unlink(kTurnFile);
  close(fd_);
  fd_ = -1;
  held_ = false;
}

bool OnlyRootMayChange(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  std::deque<std::string> pending = Components(path);
  std::string current = "/";
  struct stat status;
  if (lstat("/", &status) != 0 || !IsRootsAlone(status)) return false;
  for (int links = 0; !pending.empty();) {
    const std::string component = std::move(pending.front());
    pending.pop_front();
    if (component == "..") {
      current = ParentOf(current);
      continue;
    }
    const std::string next = JoinName(current, component);
    if (lstat(next.c_str(), &status) != 0 || !IsRootsAlone(status)) {
      return false;
    }
    if (!S_ISLNK(status.st_mode)) {
      current = next;
      continue;
    }
    std::string text(static_cast<std::size_t>(status.st_size) + 1, '\0');
    const ssize_t length = readlink(next.c_str(), text.data(), text.size());
    if (length < 0 || static_cast<std::size_t>(length) >= text.size() ||
        ++links > kMaxInterpreterLinks) {
      return false;
    }
    text.resize(static_cast<std::size_t>(length));
    if (text.starts_with('/')) current = "/";
    std::deque<std::string> rest = Components(text);
    pending.insert(pending.begin(), rest.begin(), rest.end());
  }
  return lstat(current.c_str(), &status) == 0 && S_ISREG(status.st_mode);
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

void IgnoreBrokenPipes() {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace runtime::posix
