// The one seam between the program and the operating system.
//
// Everything above this interface (file table, buffering, line rules, name
// checks, error numbers, the built-in command interpreter, the error stop)
// is the same on every platform. Each platform implements it in an adapter
// (os-posix.cpp, os-win32.cpp) and one file per concept beside it
// (access-, console-, environment-, errors-, files-, interpreter-,
// interrupts-, links-, names-, process-, replace- and turn-*.cpp), and
// reports failures as a neutral OsError; it never knows about the program's
// error numbers.
//
// Each contract says first what every platform promises, which is all the
// code above the seam may count on, then what one platform adds to it
// ("POSIX adds:", "Windows adds:"): the guards its system needs, such as
// the owners of links on POSIX, which another platform has no call for.
// Who may use a file the program makes is decided in access-*.cpp alone:
// a plan by the file's kind, given by one function per platform.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runtime {

/// Why an OS call failed, in terms every platform can report.
enum class OsError {
  kNone,
  kNotFound,           ///< the file does not exist (its directory does)
  kPathNotFound,       ///< a directory of the path does not exist
  kAccessDenied,       ///< refused: permissions, read-only file, a directory
  kSharingViolation,   ///< another open or lock conflicts with this one
  kNoHandles,          ///< no free file handles
  kDiskFull,           ///< no space left, or a short write
  kWriteProtected,     ///< the medium refuses writes
  kDeviceUnavailable,  ///< no such device or unit
  kNotReady,           ///< the drive is not ready
  kBadMedium,          ///< the medium is not recognised
  kWriteFault,         ///< the device failed to write
  kIoError,            ///< any other device I/O failure
  kOutOfMemory,        ///< the system lacks memory for the request
  kAlreadyExists,      ///< an exclusive create met an existing entry
  kMountPoint,         ///< the name is a mount point of its own: nothing can be
                       ///< renamed over it, though it can be written
  kModelUnreadable,    ///< the access of a file to copy it from is unknown
  kOther,              ///< anything else
};

/// What a request meets at a symbolic link that names nothing: no file is
/// ever made at its end, where whoever planted the link would choose where
/// it lands, and the request is refused as access is.
inline constexpr OsError kLinkToNothing = OsError::kAccessDenied;
/// What a write means that the file takes only in part: its medium has no
/// room left.
inline constexpr OsError kShortWrite = OsError::kDiskFull;
/// The most bytes that one CopyBlock is asked to move, and so the size of
/// the buffer a platform copies through where it must read and write
/// itself.
inline constexpr std::size_t kCopyBlockSize = 256 * 1024;

enum class Access { kRead, kWrite, kReadWrite };

/// What tells one version of a file from another: which file it is, its
/// size, and when its data and its status last changed, as the system
/// keeps those times.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  std::int64_t changed = 0;

  bool operator==(const FileIdentity&) const = default;
};
enum class SeekOrigin { kBegin, kCurrent, kEnd };

/// An open file of the platform; its value means nothing above the seam.
using Handle = std::intptr_t;
/// A handle that names no open file.
inline constexpr Handle kNoHandle = -1;

/// What the platform says about starting the program at all.
enum class StartupCheck {
  kOk,
  kSilentExit,           ///< end at once, printing nothing
  kRequiresNewerSystem,  ///< "Requires DOS 2.10 or later"
  kMemoryArenaError,     ///< "DOS memory-arena error"
  kFarHeapCorrupt,       ///< "Far heap corrupt"
  kOutOfMemory,          ///< "Out of memory"
};

class Os {
 public:
  virtual ~Os() = default;

  /// Checks the platform can run the program; called once, first.
  virtual StartupCheck CheckStartup() = 0;
  /// Waits while another run of the program works in the current
  /// directory, at most `patience` when it is given; kNone once this run
  /// has its turn there: from then until EndTurn or the end of this
  /// process, runs that start there wait for this one. kSharingViolation
  /// when `patience` ran out first; a later call goes on waiting. The run
  /// never goes on without its turn, but where this account may make no
  /// entry in the directory, and so change nothing there, or the system
  /// keeps no turns (kNone at once). Every platform: the directory is the
  /// same however it is spelled; a run waits only while another holds the
  /// turn, never in a loop of its own, and fails where it cannot tell.
  /// POSIX adds: the turn is kept in a file of the directory, mw_inst3.lck,
  /// which only an account that may change the directory's entries can
  /// open, and so hold a run back; whatever such an account puts there
  /// either gives way or is an error; the turn's files have names that no
  /// other step of the program uses.
  virtual OsError TakeTurn(
      std::optional<std::chrono::milliseconds> patience) = 0;
  /// Lets the runs that wait for this one go on; nothing when none is held.
  virtual void EndTurn() = 0;

  // --- Names ---------------------------------------------------------------

  /// The absolute name of `name` relative to the current directory. Each
  /// component that names an existing entry without regard to ASCII letter
  /// case becomes that entry's own spelling (the byte-wise smallest where
  /// several match); a component that matches nothing stays as spelled.
  /// Both '/' and '\\' separate components. Never fails.
  virtual std::string FullName(std::string_view name) = 0;
  /// The length of the full name `full_name` in characters, as the system
  /// counts them in a path.
  virtual std::size_t NameLength(const std::string& full_name) = 0;

  // --- Files: byte semantics, no translation of any kind -------------------

  /// Opens an existing regular file at offset 0 without truncating it.
  /// Every platform: a file that is read-only (IsReadOnly) is refused for
  /// kWrite and kReadWrite with kAccessDenied, for every account, however
  /// privileged; anything that is not a regular file on a disk (a
  /// directory, a device, a FIFO, a socket) is kAccessDenied. The sharing
  /// rule holds for every file the seam opens or makes, Create's and
  /// CreateNew's included, as long as its handle is open: readers (kRead)
  /// share a file with other readers, and a writer has it alone: an open
  /// that conflicts with one of another run, or with another handle of
  /// this one, is kSharingViolation at once, without waiting; a file
  /// closed can be opened again at once, and no file stays held once the
  /// process that held it is gone.
  /// POSIX adds: the sharing rule is two advisory locks that end with the
  /// open file description, and so with the process: a flock(2) lock,
  /// shared or exclusive, and an open file description lock (F_OFD_SETLK)
  /// of the whole file, a read or a write lock, which the record locks of
  /// other programs (fcntl, lockf) conflict with; other programs keep to
  /// the rule only as far as they take such locks, and a file system
  /// without a kind of lock goes without it. Anything that is not a
  /// regular file is never opened, so no step waits on it. A file to be
  /// written must also have one name only (kAccessDenied). Each component
  /// of the name is looked up without following a symbolic link that an
  /// account other than the running one and root could make or change: a
  /// link is followed only when it belongs to one of them, and every
  /// directory it leads through may be changed by none but them; any other
  /// link on the way is kAccessDenied.
  /// Windows adds: the sharing rule is the file sharing mode of the open
  /// (readers share reading, a writer shares nothing), which the system
  /// holds against every program; CreateNew's file shares its deletion as
  /// well, so that an interruption may remove it while it is open.
  virtual OsError Open(const std::string& full_name, Access access,
                       Handle* handle) = 0;
  /// Creates `full_name` as a new, empty file with the access a file made
  /// there normally gets and opens it for reading and writing, as a writer
  /// under Open's sharing rule. An existing entry of that name, a symbolic
  /// link included, is never opened or followed: kAlreadyExists.
  /// POSIX adds: its permissions are those the umask leaves, and its
  /// owner's write bit always; it has none of the ACL entries that its
  /// directory passes on. Made by a process with root's rights in a
  /// directory of another account, it belongs to the directory's owner and
  /// group, who may then fill it as they may any file of theirs there.
  /// Windows adds: it has the normal attributes and the access list that
  /// its directory passes on.
  virtual OsError Create(const std::string& full_name, Handle* handle) = 0;
  /// Reads up to `size` bytes; `*count` is 0 only at the end of the file.
  virtual OsError Read(Handle handle, char* buffer, std::size_t size,
                       std::size_t* count) = 0;
  /// Writes `size` bytes; `*count` tells how many went out, also on error.
  /// A file that takes fewer is kShortWrite. POSIX adds: a process with
  /// the system's highest rights writes the bytes of another account's
  /// file within that account's limits (its quota; no blocks kept for the
  /// privileged), as CopyBlock does.
  virtual OsError Write(Handle handle, const char* data, std::size_t size,
                        std::size_t* count) = 0;
  /// Moves the position of `handle` to `offset` bytes from `origin` and
  /// tells the new position, counted from the start of the file.
  virtual OsError Seek(Handle handle, std::int64_t offset, SeekOrigin origin,
                       std::int64_t* position) = 0;
  /// Ends the file at its current position.
  virtual OsError Truncate(Handle handle) = 0;
  /// Closes `handle`. The handle is released even when this fails: it is
  /// never to be used or closed again.
  virtual OsError Close(Handle handle) = 0;

  /// Whether `full_name` is an existing file that is read-only: without
  /// write permission, or with the read-only attribute.
  virtual bool IsReadOnly(const std::string& full_name) = 0;
  /// Makes the existing file `full_name` writable as a file the program
  /// creates is (its owner's write permission, no read-only attribute);
  /// where the system refuses, it stays as it is.
  virtual void ClearReadOnly(const std::string& full_name) = 0;
  /// Removes a file; a file without write permission is kAccessDenied.
  virtual OsError Remove(const std::string& full_name) = 0;

  // --- Replacing a file: the steps of a crash-safe copy --------------------

  /// The full name of the directory that holds the entry `full_name`.
  /// Never fails.
  virtual std::string DirectoryOf(const std::string& full_name) = 0;
  /// The full name of the entry `name` inside `directory`. Never fails.
  virtual std::string JoinName(const std::string& directory,
                               std::string_view name) = 0;
  /// The names of the entries of `directory`, in no particular order and
  /// without "." and "..".
  virtual OsError ListDirectory(const std::string& directory,
                                std::vector<std::string>* names) = 0;
  /// Follows `full_name` through symbolic links to the entry that is not
  /// one, which need not exist; an entry that is no link is its own answer.
  /// Every platform: renaming over the answer replaces the file that
  /// `full_name` stands for, never a link to it.
  /// POSIX adds: links are followed as Open follows them: another
  /// account's link, or one that leads through a directory that another
  /// account may change, is kAccessDenied. No component of the answer is a
  /// link.
  /// Windows adds: a name that is a link or other reparse point is
  /// answered by the final name of the file it stands for, as the system
  /// normalizes it.
  virtual OsError ResolveLinks(const std::string& full_name,
                               std::string* resolved) = 0;
  /// What the file open as `handle` is now; the first look at a hold may
  /// tell what it was when HoldTarget held it, so that a change since the
  /// hold is found by a later look.
  virtual OsError Identify(Handle handle, FileIdentity* identity) = 0;
  /// What the file `full_name` gives now is, reached as Open reaches it:
  /// kNotFound where there is none, and kAccessDenied where it is no
  /// regular file. It need not be opened; by default it is, for reading,
  /// and closed again.
  virtual OsError IdentifyName(const std::string& full_name,
                               FileIdentity* identity) {
    Handle handle = kNoHandle;
    if (const OsError error = Open(full_name, Access::kRead, &handle);
        error != OsError::kNone) {
      return error;
    }
    const OsError error = Identify(handle, identity);
    Close(handle);
    return error;
  }
  /// Creates `full_name` as a new, empty file and opens it for reading and
  /// writing. An existing entry of that name, a symbolic link included, is
  /// never opened or followed: kAlreadyExists. It is a writer's under
  /// Open's sharing rule. Every platform: when this returns, before any
  /// byte is written to it, the file has the access it is to keep, and at
  /// no moment before had it more; that access is taken from the file open
  /// as `model` and the file open as `like`, the one it is to replace or
  /// its model itself (either may be kNoHandle), never from what its
  /// directory passes on to new files; the running account may always
  /// write it. Where its access cannot be given, no file is left.
  /// POSIX adds:
  /// - the owner and group of `model`, as far as the process may give
  ///   them (its own without a model); a file left in another group than
  ///   the model's gets no group permissions;
  /// - the permissions of `like` (kNoHandle: those a file made there
  ///   normally gets), less every one that `model`'s withhold, never a
  ///   set-id or sticky bit, and its owner's write bit always;
  /// - `model`'s access control list, exactly, or none where `model` has
  ///   none, limited as the permissions are. Where the file system that
  ///   holds `full_name` keeps no such lists, `model`'s list is given as
  ///   permissions only where it says no more than they do (no entry for
  ///   a named account or group, a mask equal to the owning group's
  ///   entry); otherwise kAccessDenied.
  /// Windows adds: `like`'s list where it grants no more than `model`'s,
  /// else `model`'s, and the running account may also always remove the
  /// file; a model whose list cannot be read is kModelUnreadable; and
  /// `like`'s attributes (hidden, system) come with it.
  virtual OsError CreateNew(const std::string& full_name, Handle model,
                            Handle like, Handle* handle) = 0;
  /// Copies up to `max` bytes, at most kCopyBlockSize, from the position of
  /// `from` to the position of `to`, advancing both; `*copied` is 0 only
  /// at the end of `from`.
  virtual OsError CopyBlock(Handle from, Handle to, std::size_t max,
                            std::size_t* copied) = 0;
  /// Makes the data written to `handle` durable: on the device, not only in
  /// the system's memory, when it returns.
  virtual OsError Sync(Handle handle) = 0;
  /// Prepares replacing the existing file `target` by a new file, a copy of
  /// the file open as `source` (which may be `target` itself) or, with
  /// kNoHandle, one filled later. A file without write permission, a
  /// directory and anything else that is not a regular file are
  /// kAccessDenied; a file that another handle holds, or that the name
  /// stops giving meanwhile, is kSharingViolation; a missing `target` is
  /// kNotFound. `*hold` is a handle open on `target`, for CreateNew to take
  /// the new file's access `like`, that also keeps other programs from
  /// writing, removing or replacing it until the rename: by file sharing
  /// where the system has it (readers stay welcome, the copy's own source
  /// among them), else by the locks that programs keep to, which also keep
  /// their readers out. It ends with RenameOver or Close.
  virtual OsError HoldTarget(Handle source, const std::string& target,
                             Handle* hold) = 0;
  /// Gives the file `from` the name `to`, in one step that replaces the
  /// file of that name, and ends `hold` (kNoHandle for none): before the
  /// rename where an open handle would keep the old file in place, else
  /// after it. `hold` ends on failure too. A `to` that is a mount point of
  /// its own (a single file mounted there) is kMountPoint. Where `hold`
  /// holds the file that `to` named, only that very file, as it was when
  /// last seen (HoldTarget, Identify), is replaced: where the name gives
  /// another file by then (a program saved over it by a rename), or the
  /// held file was written since, `from` keeps its name, the other file
  /// stays, and the answer is kSharingViolation. Linux checks that in the
  /// same step, by exchanging the two names and taking them back where
  /// what came out is not the file held; a file system that cannot
  /// exchange names renames over what the name gives.
  virtual OsError RenameOver(const std::string& from, const std::string& to,
                             Handle hold) = 0;
  /// Makes every change to the entries of `directory` so far (creates,
  /// renames, removes) durable: on the device when it returns.
  virtual OsError SyncDirectory(const std::string& directory) = 0;

  // --- Interruptions --------------------------------------------------------
  // What ends the program from outside while it works: SIGINT, SIGTERM,
  // SIGHUP and SIGXFSZ on POSIX (those not ignored when it started), Ctrl-C,
  // Ctrl-Break and the console's close on Windows.

  /// Names the one file that an interruption removes before it ends the
  /// program as it would have ended it (the same exit status); an empty
  /// name removes none.
  virtual void RemoveOnInterrupt(const std::string& full_name) = 0;
  /// Holds interruptions back until the AllowInterrupts that matches it,
  /// so that a step and the RemoveOnInterrupt that goes with it happen
  /// together or not at all.
  virtual void HoldInterrupts() = 0;
  /// Lets interruptions through again; one that came meanwhile ends the
  /// program now.
  virtual void AllowInterrupts() = 0;

  // --- Console ---------------------------------------------------------------

  /// Whether standard output is the console (a terminal on Linux) rather
  /// than a file, a pipe or a device.
  virtual bool StdoutIsConsole() = 0;
  /// Whether standard input is the console, which has keys to wait for.
  virtual bool StdinIsConsole() = 0;
  /// Writes to standard output at once; failures are ignored.
  virtual void WriteStdout(std::string_view bytes) = 0;
  /// Writes to standard error at once; failures are ignored.
  virtual void WriteStderr(std::string_view bytes) = 0;
  /// The column of the console's cursor, counted from 0, when standard
  /// output is the console and the system can tell it without reading
  /// input; nothing otherwise.
  virtual std::optional<int> CursorColumn() = 0;
  /// A short pause before the key prompt waits.
  virtual void PauseBriefly() = 0;
  /// Discards keys already typed, then waits for one key and takes it
  /// whole (all the bytes an arrow or function key sends) without echo;
  /// the console's settings are as before afterwards.
  virtual void AwaitKey() = 0;
  /// Whether the console's window was made for this program alone and
  /// closes the moment it ends (no other process attached, as when started
  /// from Explorer). Never so on Linux, where no window is the program's.
  virtual bool ConsoleClosesWithProgram() = 0;
  /// Titles the console's window; called only when it closes with the
  /// program.
  virtual void TitleConsoleWindow(const std::string& title) = 0;

  // --- Commands ------------------------------------------------------------

  /// The program's environment, "NAME=value" entries in their order. Where
  /// the system ignores the letter case of names, they are in capitals.
  virtual std::vector<std::string> Environment() = 0;
  /// The interpreter to run when the environment names none, or nothing
  /// when the platform has none and the built-in interpreter serves.
  virtual std::optional<std::string> DefaultInterpreter() = 0;
  /// The full name of the system's own command interpreter, for which the
  /// built-in one stands in when the environment names it, or nothing
  /// where the system has none.
  virtual std::optional<std::string> SystemInterpreter() = 0;
  /// False when the current directory is one that another account may
  /// change (the interpreter would follow the links there and read what
  /// the run wrote by its name), or when this process runs with the
  /// system's highest rights and `interpreter` is a relative name, or
  /// names a program that another account may change or replace (it, a
  /// directory on the way to it, or a link that leads to it), or a script
  /// whose interpreter line names such a program, or a relative one, at
  /// any depth, or a program whose loader or run path is relative or lies
  /// where another account may change or add files; true otherwise, and
  /// where the system makes no such check.
  virtual bool MayStartInterpreter(const std::string& interpreter) = 0;
  /// Starts `interpreter` with the arguments "/C" and `command`, never
  /// through a shell, and waits for it to end; its exit code is not read.
  /// Fails only when it cannot be started (kOutOfMemory for lack of memory).
  virtual OsError RunInterpreter(const std::string& interpreter,
                                 const std::string& command) = 0;
};

/// The operating system this program was built for.
std::unique_ptr<Os> MakeSystemOs();

}  // namespace runtime
