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
#include <functional>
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

struct NewFileAccess;

/// Owns a file descriptor and closes it on the way out. AT_FDCWD, which
/// stands for the current directory, is never closed.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&& other) noexcept : fd_(other.Release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  ~Descriptor() { Reset(-1); }

  int fd() const { return fd_; }
  /// Hands the descriptor over; it is no longer closed here.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  /// Closes the descriptor held, if any, and holds `fd` instead.
  void Reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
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

// --- links-posix.cpp: names resolved through trusted links alone ------------

/// Whether nobody but root and the running user may change or replace the
/// entry of `status`: it is theirs, and nobody else may write it, but a
/// sticky directory, where others may add entries but not replace theirs.
/// A symbolic link must also have one name only: a second name of a
/// trusted link may be anyone's doing.
bool OnlyTrustedMayChange(const struct stat& status);

/// Whether the current directory is one that OnlyTrustedMayChange allows:
/// only there are links followed, and commands given to a program that
/// would follow them.
bool OnlyTrustedMayChangeHere();

/// Where a name is, as the walk of TrustedPlace found it: the directory
/// that holds its last component, open, and that component.
struct Place {
  /// AT_FDCWD for the current directory.
  Descriptor directory = Descriptor(AT_FDCWD);
  /// The directory as a name to give the system: "." for the current one.
  std::string directory_name = ".";
  std::string name;
  /// Whether the entry exists, and when it does, the entry itself, opened
  /// with O_PATH and not followed (but for Last::kStatus), and its status.
  bool exists = false;
  Descriptor entry;
  struct stat status = {};

  /// The whole name, as a name to give the system.
  std::string FullName() const { return JoinName(directory_name, name); }
};

/// What TrustedPlace does with the last component of a name.
enum class Last {
  kFollow,  ///< follows it where it is a link, and opens what it finds
  kStatus,  ///< the same, but only tells the status of what it finds
  kLook,    ///< opens it, a link as a link
  kName,    ///< only names it: the caller makes or renames the entry
};
/// Finds `path`, a name as the system takes it, one component at a time
/// and never through a link that OnlyTrustedMayChange does not allow:
/// each directory on the way must be one that only root and the running
/// user may change, and each link on the way one of theirs, in such a
/// directory, which is read through a handle of its own and followed; a
/// missing directory is kPathNotFound, anything else on the way
/// kAccessDenied. The current directory, where a relative name starts,
/// may be anyone's; but no link in it is followed then, whoever owns it,
/// since whoever may change the directory may rename a link into it. The last
/// component is treated as `last` says; its entry, opened, is the
/// place's where it exists.
OsError TrustedPlace(const std::string& path, Last last, Place* place);
/// Opens the existing regular file `path` with `flags` as Os::Open
/// describes; `*status` is its status. Anything else is kAccessDenied,
/// and is never opened.
OsError OpenTrusted(const std::string& path, int flags, Descriptor* file,
                    struct stat* status);
/// The name in /proc of the handle `fd`, which reaches the very file it
/// is open on.
std::string ProcName(int fd);
/// Opens `place`'s entry anew with `flags`: through its handle's name in
/// /proc, which opens the very file looked at; where /proc is missing,
/// through its name while that still gives the file, else
/// kSharingViolation.
OsError ReopenEntry(const Place& place, int flags, Descriptor* file);
/// Os::ResolveLinks on a name as the system takes it.
OsError FollowLinks(const std::string& path, std::string* resolved,
                    bool* exists);

// --- files-posix.cpp: open, locks, byte I/O ---------------------------------

/// The locks of Os::Open's sharing rule for a reader (LOCK_SH) or writer
/// (LOCK_EX) on the regular file `fd`.
OsError LockForSharing(int fd, int operation);
/// Locks the file that O_CREAT | O_EXCL just made, a regular one, as a
/// writer's, and hands it out: it is what it was made as, with nothing to
/// check.
OsError FinishMaking(Descriptor& file, Handle* handle);
/// Makes `path` a new, empty file that only this process may open: O_EXCL
/// never opens or follows an entry that exists. `plan` says, once the
/// directory is open as `directory`, what access the file is to have,
/// which GiveNewFileAccess gives it before it is handed out as `*handle`;
/// where either fails, it is removed again.
OsError MakeExclusive(
    const std::string& path,
    const std::function<OsError(int directory, NewFileAccess* plan)>& plan,
    Handle* handle);
/// Os::Open; `*status` is the file's status as it was opened.
OsError OpenExistingFile(const std::string& path, Access access, Handle* handle,
                         struct stat* status);
/// Os::Create, where `umask` is the process's file-creation mask.
OsError CreateEmptyFile(const std::string& path, mode_t umask, Handle* handle);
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

// --- access-posix.cpp: who may use a file -----------------------------------

/// The process's file-creation mask. It can only be read by setting it, so
/// the adapter reads it once, at its start, before any file is made.
mode_t ReadUmask();
/// The permissions of a new file: what `umask` leaves, and its owner's
/// write bit always, since the program's own files are never read-only.
mode_t NormalMode(mode_t umask);
/// Gives the file `fd`, whose status is `*status`, the owner `owner` and
/// group `group` as far as the process may, and notes in `*status` what it
/// has then.
OsError GiveOwner(int fd, uid_t owner, gid_t group, struct stat* status);
/// What a new file of the program's is given before anybody else may open
/// it: the plans below build it by the file's kind, and GiveNewFileAccess
/// alone gives it, so that who may use a new file is decided here only.
struct NewFileAccess {
  /// Whether there is an owner and group to give it.
  bool modelled = false;
  uid_t owner = 0;
  gid_t group = 0;
  /// Its permission bits, before a group it could not be given loses its.
  mode_t mode = 0;
  /// Whether its group bits go where its group could not be given, as for
  /// a file that receives bytes that group was never given.
  bool group_bits_need_group = true;
  /// The model's access ACL, as its extended attribute holds it; empty
  /// when it has none.
  std::vector<char> acl;
};
/// A file open as `fd` (-1 for none) and its status where it is known
/// (null where it is not).
struct SeenFile {
  int fd = -1;
  const struct stat* status = nullptr;
};
/// The access of Os::Create's new, empty file (the probe) in the
/// directory open as `directory`, where `umask` is the process's mask: the
/// mask's permissions and the owner's write bit, no ACL, and, where the
/// process has root's rights and the directory is another account's, that
/// directory's owner and group.
OsError PlanProbeAccess(int directory, mode_t umask, NewFileAccess* plan);
/// The access of Os::CreateNew's file (a copy, or a file made new) with the
/// model `model` and the permissions of `like`, where `umask` is the
/// process's mask.
OsError PlanNewFileAccess(SeenFile model, SeenFile like, mode_t umask,
                          NewFileAccess* plan);
/// Gives the new file `fd`, whose status is `*status` and which nobody
/// but the process may open yet, the access `plan`; at no step has it
/// more than `plan` gives. Every file the program makes gets its access
/// here: through MakeExclusive, or as the turn file.
OsError GiveNewFileAccess(int fd, const NewFileAccess& plan,
                          struct stat* status);
/// Takes from `fd` any access ACL, such as one its directory passed on.
OsError RemoveAccessAcl(int fd);
/// The access of a new turn file in the current directory: its owner and
/// group, and read and write permission for just the classes of accounts
/// that may change the directory's entries (the owning group as its own
/// entry of the directory's ACL says, not its mask), so that nobody else
/// may open it and hold it locked.
OsError PlanTurnAccess(NewFileAccess* plan);
/// Gives up CAP_SYS_RESOURCE, which lets a process write past quotas and
/// into the blocks a file system keeps for root, for this process and
/// every program it starts; the program never needs it.
void DropResourceRights();
/// While it lives, the process, which has root's rights, writes as the
/// owner and group of the file of `file` where that is another account's
/// (the file-system identity, setfsuid(2)): that account's quota and the
/// blocks a file system keeps for root hold for what goes out. Otherwise
/// it changes nothing.
class OwnersLimits {
 public:
  explicit OwnersLimits(const struct stat& file);
  OwnersLimits(const OwnersLimits&) = delete;
  OwnersLimits& operator=(const OwnersLimits&) = delete;
  ~OwnersLimits();

  /// Whether the writes may go out: the identity is the owner's where it
  /// is to change.
  bool Taken() const { return taken_; }

 private:
  bool changed_ = false;
  bool taken_ = true;
  int user_ = 0;
  int group_ = 0;
};

// --- replace-posix.cpp: the steps of a replace -------------------------------

/// The identity of the file whose status is `status`.
FileIdentity IdentityOf(const struct stat& status);
/// Os::Identify; `*status` is the file's status now.
OsError IdentifyFile(int fd, FileIdentity* identity, struct stat* status);
/// Os::IdentifyName for the system's name `path`.
OsError IdentifyName(const std::string& path, FileIdentity* identity);
/// Os::CreateNew, where `umask` is the process's mask.
OsError CreateNewFile(const std::string& path, SeenFile model, SeenFile like,
                      mode_t umask, Handle* handle);
/// Os::CopyBlock from `from`, whose status is `status`, through `*buffer`
/// where the kernel cannot copy.
OsError CopySome(int from, const struct stat& status, int to, std::size_t max,
                 std::size_t* copied, std::unique_ptr<char[]>* buffer);
/// Sets aside, for the file `fd` of `size` bytes, the blocks that a copy
/// of `length` bytes over it needs beyond its end, so that a full disk
/// stops the copy before its first byte; its length stays.
OsError ReserveGrowth(int fd, off_t size, off_t length);
/// Os::Sync.
OsError SyncFd(int fd);
/// Os::HoldTarget, where `source` is -1 for none and `opened` the status
/// `source` was opened with, or null when it is not known; `*held` is the
/// held file's status, as looked at to hold it.
OsError HoldFile(int source, const struct stat* opened, const std::string& path,
                 int* hold, struct stat* held);
/// Os::RenameOver, where `held` is the status of the file `hold` was when
/// it was last seen, or null with no hold.
OsError RenameAndRelease(const std::string& from, const std::string& to,
                         Handle hold, const struct stat* held);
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

// --- console-posix.cpp: the terminal ----------------------------------------

/// Os::AwaitKey when standard input is a terminal.
void AwaitKeyOnTerminal();
/// Os::PauseBriefly.
void SleepBriefly();

// --- turn-posix.cpp: the run's turn in its directory
// --------------------------

/// The turn of a run in the current directory: a lock on the file
/// mw_inst3.lck there, which only accounts that may write the directory
/// may open.
class Turn {
 public:
  Turn() = default;
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn();

  /// Os::TakeTurn.
  OsError Take(std::optional<std::chrono::milliseconds> patience);
  /// Os::EndTurn.
  void End();

 private:
  OsError Look();
  OsError MakeTurnFile(Descriptor* made, bool named);
  OsError NameOwn(Descriptor* made);
  OsError TradePlaces();
  void ForgetOwnName();

  /// The turn file, open; -1 before it is opened and where none can be.
  Descriptor file_;
  /// The status of `file_` when opened: which file it is does not change.
  struct stat status_ = {};
  /// What this run's new turn file took the place of, where that may be
  /// another run's turn file: waited for before the turn begins.
  Descriptor displaced_;
  /// This run's own name for its new turn file or, after the exchange, for
  /// what it displaced; empty while there is none.
  std::string own_;
  bool held_ = false;
  /// Whether no turn can be had: this account may make no entry in the
  /// directory.
  bool none_ = false;
};

// --- interpreter-posix.cpp: whether root may start an interpreter ------------

/// Whether nobody but root may change what the absolute name `path` leads
/// to, nor what a script there names as its interpreter, at any depth.
bool OnlyRootMayChange(const std::string& path);

// --- environment-posix.cpp: the program's environment ------------------------

/// Os::Environment.
std::vector<std::string> EnvironmentEntries();

// --- process-posix.cpp: starting the interpreter
// ------------------------------

/// Os::RunInterpreter.
OsError StartAndWait(const std::string& interpreter,
                     const std::string& command);
/// Makes a closed pipe on standard output fail the write instead of ending
/// the program.
void IgnoreBrokenPipes();

}  // namespace runtime::posix
