// What the POSIX files of the seam share: the descriptor they pass around
// and the steps one concept's file takes from another's. Only *-posix.cpp
// include it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/os/entry_index.h"
#include "runtime/os/os.h"

namespace runtime::posix {

/// A file with none of these bits is read-only for everybody.
inline constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;
/// The permission bits that a file's owner, group and others have; the
/// program gives a file no others (no set-id or sticky bits).
inline constexpr mode_t kAccessBits = S_IRWXU | S_IRWXG | S_IRWXO;
/// Whether the file of `status` has just the permission bits `mode`, no
/// set-id or sticky bit among them: an fchmod(2) to `mode` changes nothing.
inline bool HasMode(const struct stat& status, mode_t mode) {
  return (status.st_mode & (kAccessBits | S_ISUID | S_ISGID | S_ISVTX)) == mode;
}
/// Flags of open(2) common to every file the seam opens.
inline constexpr int kOpenFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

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
inline int Fd(Handle handle) { return static_cast<int>(handle); }

/// kAccessDenied for a regular file with more than one name: it is never
/// written, emptied, given away or changed in mode, since another name may
/// lie outside the directory, where whoever made the link chose the file.
inline OsError RefuseOtherNames(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_nlink > 1 ? OsError::kAccessDenied
                                                        : OsError::kNone;
}

// --- errors-posix.cpp: what errno means ------------------------------------

/// What `code` means above the seam.
OsError MapErrno(int code);
/// MapErrno for a call on `path`, telling a missing file from a missing
/// directory.
OsError MapPathErrno(int code, const std::string& path);
/// MapPathErrno for a failed open(2) of `path`.
OsError MapOpenErrno(int code, const std::string& path);

// --- names-posix.cpp: names and directories ---------------------------------

/// The directory part of `path`.
std::string ParentOf(const std::string& path);
/// `name` inside `directory`.
std::string JoinName(const std::string& directory, const std::string& name);
/// The length of `path` in characters.
std::size_t CharacterCount(std::string_view path);
/// The current directory, or nothing when it cannot be told.
std::optional<std::string> CurrentDirectory();
/// The names in `directory` but "." and "..".
OsError ListEntries(const std::string& directory,
                    std::vector<std::string>* names);
/// The full name `full_name` as given to the system, relative to the
/// current directory `current` where it is in it.
std::string SystemName(const std::string& full_name,
                       const std::optional<std::string>& current);
/// Makes `index` know the entries of the full name `directory`, listing it
/// as SystemName gives it for `current` when it does not yet.
OsError IndexedEntries(const std::string& directory,
                       const std::optional<std::string>& current,
                       EntryIndex* index);
/// Os::FullName, where `current` is the full name of the current directory;
/// each directory is listed once, into `index`.
std::string FullNameOf(std::string_view name,
                       const std::optional<std::string>& current,
                       EntryIndex* index);

// --- links-posix.cpp: symbolic links of trusted owners ----------------------

/// open(2) of `path`, following only trusted symbolic links.
OsError OpenTrusted(const std::string& path, int flags, int* fd);
/// Os::ResolveLinks on a name as the system takes it.
OsError FollowLinks(const std::string& path, std::string* resolved);

// --- files-posix.cpp: open, locks, byte I/O ---------------------------------

/// How an opened file is finished before it is handed out.
struct Finish {
  bool writing;  ///< refuse a file without write permission
  int lock;      ///< LOCK_SH or LOCK_EX
  bool empty;    ///< cut an existing regular file to length 0
};

/// The sharing locks of a reader (LOCK_SH) or writer (LOCK_EX) on `fd`.
OsError LockForSharing(int fd, const struct stat& status, int operation);
/// Checks, locks and empties a just-opened file as `finish` asks, and
/// hands it out; `*status` is its status as it was opened.
OsError FinishOpening(Descriptor& file, const Finish& finish, Handle* handle,
                      struct stat* status);
/// Locks the file that O_CREAT | O_EXCL just made, a regular one, as a
/// writer's, and hands it out: it is what it was made as, with nothing to
/// check or empty.
OsError FinishMaking(Descriptor& file, Handle* handle);
/// Os::Open; `*status` is the file's status as it was opened.
OsError OpenExistingFile(const std::string& path, Access access, Handle* handle,
                         struct stat* status);
/// Os::Create.
OsError CreateOrEmptyFile(const std::string& path, Handle* handle);
/// Os::Read.
OsError ReadSome(int fd, char* buffer, std::size_t size, std::size_t* count);
/// Os::Write.
OsError WriteAll(int fd, const char* data, std::size_t size,
                 std::size_t* count);
/// Os::Seek.
OsError SeekTo(int fd, std::int64_t offset, SeekOrigin origin,
               std::int64_t* position);
/// Os::Truncate.
OsError TruncateHere(int fd);
/// Os::Close.
OsError CloseFd(int fd);
/// Os::IsReadOnly.
bool IsReadOnlyFile(const std::string& path);
/// Os::Remove.
OsError RemoveFile(const std::string& path);
/// Os::ClearReadOnly.
void MakeWritable(const std::string& path);

// --- replace-posix.cpp: access and the steps of a replace -------------------

/// Gives the file `fd`, whose status is `*status`, the owner `owner` and
/// group `group` as far as the process may, and notes in `*status` what it
/// has then.
OsError GiveOwner(int fd, uid_t owner, gid_t group, struct stat* status);
/// Os::TakeAccess, where `unlisted` tells that `fd` has no access ACL
/// (CreateNew took it away).
OsError TakeAccessOf(int fd, int model_fd, bool unlisted);
/// Os::LimitAccess.
OsError LimitAccessOf(int fd, int model_fd);
/// Os::GiveNormalAccess.
OsError GiveNormalMode(int fd);
/// Os::CheckRegular, where `opened` is the status `fd` was opened with, or
/// null when it is not known: which kind of file a descriptor is open on
/// never changes.
OsError CheckRegularFile(int fd, const struct stat* opened);
/// Os::Identify.
OsError IdentifyFile(int fd, FileIdentity* identity);
/// Os::CreateNew, where `model` is -1 for none; `*listed` tells whether the
/// new file got an access ACL.
OsError CreateNewFile(const std::string& path, int model, Handle* handle,
                      bool* listed);
/// Os::CopyBlock, through `*buffer` where the kernel cannot copy.
OsError CopySome(int from, int to, std::size_t max, std::size_t* copied,
                 std::unique_ptr<char[]>* buffer);
/// Os::Sync.
OsError SyncFd(int fd);
/// Os::CopyAttributes.
OsError CopyOwnerAndMode(int from, int to);
/// Os::HoldTarget, where `opened` is the status `source` was opened with,
/// or null when it is not known.
OsError HoldFile(int source, const struct stat* opened, const std::string& path,
                 int* hold);
/// Os::RenameOver.
OsError RenameAndRelease(const std::string& from, const std::string& to,
                         Handle hold);
/// Os::SyncDirectory on a name as the system takes it; `*current` keeps a
/// descriptor of the current directory, -1 until its first sync.
OsError SyncDirectoryAt(const std::string& directory, int* current);

// --- interrupts-posix.cpp: signals that end the program ----------------------

/// Catches SIGINT, SIGTERM, SIGHUP and SIGXFSZ, those not ignored, so that
/// each removes the interrupt file before it ends the program.
void CatchInterrupts();
/// Os::RemoveOnInterrupt, on a name as the system takes it.
void SetInterruptFile(const std::string& path);
/// Os::HoldInterrupts.
void HoldInterruptSignals();
/// Os::AllowInterrupts.
void AllowInterruptSignals();

// --- acl-posix.cpp: access control lists ------------------------------------

/// Gives `fd` the access ACL of `model` exactly, or none where `model` has
/// none (where `unlisted` tells that `fd` has none, it is left as it is);
/// nothing where the file systems keep no ACLs. `*listed` tells whether
/// `fd` got a list, which sets its permission bits from it; taking one
/// away leaves them as they were.
OsError CopyAccessAcl(int model, int fd, bool unlisted, bool* listed);
/// Takes from `fd` any access ACL, such as one its directory passed on.
OsError RemoveAccessAcl(int fd);

// --- console-posix.cpp: the terminal ----------------------------------------

/// Os::AwaitKey when standard input is a terminal.
void AwaitKeyOnTerminal();
/// Os::PauseBriefly.
void SleepBriefly();

// --- process-posix.cpp: the turn, the environment, the interpreter ----------

/// The turn of a run in the current directory: a lock on the file
/// kTurnFile there, which only accounts that may write the directory may
/// open.
class RunTurn {
 public:
  RunTurn() = default;
  RunTurn(const RunTurn&) = delete;
  RunTurn& operator=(const RunTurn&) = delete;
  ~RunTurn();

  /// Os::HoldRunLock.
  bool Hold(std::optional<std::chrono::milliseconds> patience);
  /// Os::ReleaseRunLock.
  void Release();

 private:
  /// The turn file, open; -1 before it is opened and where none can be.
  int fd_ = -1;
  /// The status of `fd_` when opened: which file it is does not change.
  struct stat status_ = {};
  bool held_ = false;
};
/// Whether nobody but root may change what the absolute name `path` leads
/// to: every directory on the way, every link met and the file itself.
bool OnlyRootMayChange(const std::string& path);
/// Os::Environment.
std::vector<std::string> EnvironmentEntries();
/// Os::RunInterpreter.
OsError StartAndWait(const std::string& interpreter,
                     const std::string& command);
/// Makes a closed pipe on standard output fail the write instead of ending
/// the program.
void IgnoreBrokenPipes();

}  // namespace runtime::posix
