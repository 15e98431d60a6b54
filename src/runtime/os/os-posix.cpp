// The operating-system seam for Linux: the adapter from Os to the POSIX
// steps, one file per concept beside it (names-, links-, files-, access-,
// replace-, interrupts-, console- and process-posix.cpp, errno in
// errors-posix.cpp).
//
// Names are case-sensitive here, so FullName finds each component's own
// spelling by scanning its directory. Root ignores permission bits, so the
// read-only rule is checked on the file's mode rather than left to the
// kernel. Only the *-posix.cpp files include POSIX headers.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/os/os.h"
#include "runtime/os/posix.h"

namespace runtime::posix {
namespace {

/// The operating system seam on Linux.
class PosixOs final : public Os {
 public:
  PosixOs()
      : stdout_is_console_(isatty(STDOUT_FILENO) == 1),
        stdin_is_console_(isatty(STDIN_FILENO) == 1),
        umask_(ReadUmask()) {}
  PosixOs(const PosixOs&) = delete;
  PosixOs& operator=(const PosixOs&) = delete;
  ~PosixOs() override {
    if (current_directory_ >= 0) close(current_directory_);
  }

  StartupCheck CheckStartup() override { return StartupCheck::kOk; }
  OsError TakeTurn(std::optional<std::chrono::milliseconds> patience) override {
    return turn_.Take(patience);
  }
  void EndTurn() override { turn_.End(); }

  std::string FullName(std::string_view name) override {
    // The directory is named once: the program never leaves it, and a
    // move above it during the run must not send its files elsewhere.
    if (!directory_) directory_ = CurrentDirectory();
    return FullNameOf(name, directory_, &index_);
  }

  std::size_t NameLength(const std::string& full_name) override {
    return CharacterCount(full_name);
  }

  OsError Open(const std::string& full_name, Access access,
               Handle* handle) override {
    struct stat status;
    const OsError error =
        OpenExistingFile(Local(full_name), access, handle, &status);
    if (error == OsError::kNone) known_[*handle] = status;
    if (error == OsError::kNone && access != Access::kRead) {
      overwritten_[*handle] = status.st_size;
    }
    return error;
  }
  OsError Create(const std::string& full_name, Handle* handle) override {
    missing_.reset();
    return Made(full_name, Handed(handle, CreateEmptyFile(Local(full_name),
                                                          umask_, handle)));
  }
  OsError Read(Handle handle, char* buffer, std::size_t size,
               std::size_t* count) override {
    return ReadSome(Fd(handle), buffer, size, count);
  }
  OsError Write(Handle handle, const char* data, std::size_t size,
                std::size_t* count) override {
    return AsOwner(handle,
                   [&] { return WriteAll(Fd(handle), data, size, count); });
  }
  OsError Seek(Handle handle, std::int64_t offset, SeekOrigin origin,
               std::int64_t* position) override {
    return SeekTo(Fd(handle), offset, origin, position);
  }
  OsError Truncate(Handle handle) override { return TruncateHere(Fd(handle)); }
  OsError Close(Handle handle) override {
    Forget(handle);
    return CloseFd(Fd(handle));
  }
  bool IsReadOnly(const std::string& full_name) override {
    return IsReadOnlyFile(Local(full_name));
  }
  void ClearReadOnly(const std::string& full_name) override {
    MakeWritable(Local(full_name));
  }
  OsError Remove(const std::string& full_name) override {
    const OsError error = RemoveFile(Local(full_name));
    if (error == OsError::kNone)
      index_.Removed(ParentOf(full_name), Base(full_name));
    return error;
  }

  std::string DirectoryOf(const std::string& full_name) override {
    return ParentOf(full_name);
  }
  std::string JoinName(const std::string& directory,
                       std::string_view name) override {
    return posix::JoinName(directory, std::string(name));
  }
  OsError ListDirectory(const std::string& directory,
                        std::vector<std::string>* names) override {
    if (const OsError error = IndexedEntries(directory, directory_, &index_);
        error != OsError::kNone) {
      return error;
    }
    *names = index_.Names(directory);
    return OsError::kNone;
  }
  OsError ResolveLinks(const std::string& full_name,
                       std::string* resolved) override {
    bool exists = false;
    const OsError error = FollowLinks(Local(full_name), resolved, &exists);
    // A name comes back relative only from a directory that was named.
    if (error == OsError::kNone && directory_ && resolved->starts_with("./")) {
      *resolved = posix::JoinName(*directory_, resolved->substr(2));
    }
    missing_ = error == OsError::kNone && !exists
                   ? std::optional<std::string>(*resolved)
                   : std::nullopt;
    return error;
  }
  OsError Identify(Handle handle, FileIdentity* identity) override {
    if (fresh_.erase(handle) != 0) {
      *identity = IdentityOf(known_[handle]);
      return OsError::kNone;
    }
    return IdentifyFile(Fd(handle), identity, &known_[handle]);
  }
  OsError IdentifyName(const std::string& full_name,
                       FileIdentity* identity) override {
    return posix::IdentifyName(Local(full_name), identity);
  }
  OsError CreateNew(const std::string& full_name, Handle model, Handle like,
                    Handle* handle) override {
    missing_.reset();
    return Made(full_name,
                Handed(handle, CreateNewFile(
                                   Local(full_name), {Fd(model), Known(model)},
                                   {Fd(like), Known(like)}, umask_, handle)));
  }
  OsError CopyBlock(Handle from, Handle to, std::size_t max,
                    std::size_t* copied) override {
    // A change of the source since it was seen, its holes included, is
    // found by the check of its version.
    struct stat status;
    const struct stat* known = Known(from);
    if (known == nullptr && fstat(Fd(from), &status) != 0) {
      return MapErrno(errno);
    }
    const struct stat& source = known ? *known : status;
    return AsOwner(to, [&] {
      if (const OsError error = ReserveOnce(to, source);
          error != OsError::kNone) {
        return error;
      }
      return CopySome(Fd(from), source, Fd(to), max, copied, &copy_buffer_);
    });
  }
  OsError Sync(Handle handle) override { return SyncFd(Fd(handle)); }
  OsError HoldTarget(Handle source, const std::string& target,
                     Handle* hold) override {
    // The look that just found the name missing answers for the hold.
    if (std::exchange(missing_, std::nullopt) == target) {
      *hold = kNoHandle;
      return OsError::kNotFound;
    }
    int fd = -1;
    struct stat status;
    const OsError error =
        HoldFile(Fd(source), Known(source), Local(target), &fd, &status);
    *hold = error == OsError::kNone ? fd : kNoHandle;
    Handed(hold, error);
    if (error == OsError::kNone) {
      known_[*hold] = status;
      fresh_.insert(*hold);
    }
    return error;
  }
  OsError RenameOver(const std::string& from, const std::string& to,
                     Handle hold) override {
    missing_.reset();
    std::optional<struct stat> held;
    if (const struct stat* known = Known(hold)) held = *known;
    Forget(hold);
    const OsError error =
        RenameAndRelease(Local(from), Local(to), hold, held ? &*held : nullptr);
    if (error == OsError::kNone) {
      index_.Removed(ParentOf(from), Base(from));
      index_.Added(ParentOf(to), Base(to));
    }
    return error;
  }
  OsError SyncDirectory(const std::string& directory) override {
    return SyncDirectoryAt(Local(directory), &current_directory_);
  }

  void RemoveOnInterrupt(const std::string& full_name) override {
    SetInterruptFile(full_name.empty() ? full_name : Local(full_name));
  }
  void HoldInterrupts() override { HoldInterruptSignals(); }
  void AllowInterrupts() override { AllowInterruptSignals(); }

  bool StdoutIsConsole() override { return stdout_is_console_; }
  bool StdinIsConsole() override { return stdin_is_console_; }
  void WriteStdout(std::string_view bytes) override {
    std::size_t written = 0;
    WriteAll(STDOUT_FILENO, bytes.data(), bytes.size(), &written);
  }
  void WriteStderr(std::string_view bytes) override {
    std::size_t written = 0;
    WriteAll(STDERR_FILENO, bytes.data(), bytes.size(), &written);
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
  // Linux has no interpreter of its own; COMSPEC names only what the user
  // chose.
  std::optional<std::string> SystemInterpreter() override {
    return std::nullopt;
  }
  bool MayStartInterpreter(const std::string& interpreter) override {
    // Another program follows the links of a directory that another
    // account may change, and reads what the run wrote by its name there.
    return OnlyTrustedMayChangeHere() &&
           (geteuid() != 0 || OnlyRootMayChange(interpreter));
  }
  OsError RunInterpreter(const std::string& interpreter,
                         const std::string& command) override {
    // Whatever the interpreter did in the directories is unknown here.
    index_.Forget();
    missing_.reset();
    return StartAndWait(interpreter, command);
  }

 private:
  std::string Local(const std::string& full_name) const {
    return SystemName(full_name, directory_);
  }
  static std::string_view Base(const std::string& full_name) {
    return std::string_view(full_name).substr(full_name.rfind('/') + 1);
  }
  /// The status last seen of `handle`, or null where none was.
  const struct stat* Known(Handle handle) const {
    const auto found = known_.find(handle);
    return found == known_.end() ? nullptr : &found->second;
  }
  /// `error`, after forgetting what was known of `*handle` when it is
  /// kNone: a new handle has no status here until it is seen.
  OsError Handed(const Handle* handle, OsError error) {
    if (error == OsError::kNone) Forget(*handle);
    return error;
  }
  /// Forgets what was known of `handle`, which ends or is new.
  void Forget(Handle handle) {
    known_.erase(handle);
    fresh_.erase(handle);
    owners_.erase(handle);
    overwritten_.erase(handle);
  }
  /// Before the first copy into the existing file `handle`, sets aside
  /// what the copy of `source` needs beyond its end: a full disk then
  /// stops the copy before it has changed a byte of it.
  OsError ReserveOnce(Handle handle, const struct stat& source) {
    const auto found = overwritten_.find(handle);
    if (found == overwritten_.end()) return OsError::kNone;
    const off_t size = found->second;
    overwritten_.erase(found);
    return ReserveGrowth(Fd(handle), size, source.st_size);
  }
  /// `write`'s answer, the bytes it writes to `handle` gone out within the
  /// limits of the account that owns the file (OwnersLimits).
  template <typename Write>
  OsError AsOwner(Handle handle, const Write& write) {
    if (!root_) return write();
    auto found = owners_.find(handle);
    if (found == owners_.end()) {
      struct stat status;
      if (const struct stat* known = Known(handle); known != nullptr) {
        status = *known;
      } else if (fstat(Fd(handle), &status) != 0) {
        return MapErrno(errno);
      }
      found = owners_.emplace(handle, status).first;
    }
    const OwnersLimits limits(found->second);
    return limits.Taken() ? write() : OsError::kAccessDenied;
  }
  /// `error`, after noting the file `full_name` as made when it is kNone.
  OsError Made(const std::string& full_name, OsError error) {
    if (error == OsError::kNone)
      index_.Added(ParentOf(full_name), Base(full_name));
    return error;
  }

  const bool stdout_is_console_;
  const bool stdin_is_console_;
  /// The process's file-creation mask, which the program never changes.
  const mode_t umask_;
  Turn turn_;
  /// The full name of the current directory as FullName first found it.
  std::optional<std::string> directory_;
  /// The entries of the directories names were looked up in.
  EntryIndex index_;
  /// The status last seen of each handle, by Open, HoldTarget or Identify,
  /// until it is closed: which file it is and its kind do not change
  /// meanwhile, and whatever else changed since is found by the checks of
  /// the files' versions.
  std::map<Handle, struct stat> known_;
  /// The holds that nothing has been done with since HoldTarget looked at
  /// them: the first Identify of each reads their status from there. A
  /// change since that look is found by the next, before the rename.
  std::set<Handle> fresh_;
  /// The name that the last ResolveLinks found missing, until the program
  /// makes or renames a file, or a HoldTarget takes that look as its own.
  std::optional<std::string> missing_;
  /// Whether the process has root's rights, which it writes within the
  /// limits of each file's owner.
  const bool root_ = geteuid() == 0;
  /// The owner and group of each file written to as root, as first seen.
  std::map<Handle, struct stat> owners_;
  /// The length, when opened, of each existing file opened for writing
  /// that no copy has gone into yet.
  std::map<Handle, off_t> overwritten_;
  /// The current directory, open once it has been synced; -1 before.
  int current_directory_ = -1;
  /// The buffer of copies that the kernel cannot make by itself.
  std::unique_ptr<char[]> copy_buffer_;
};

}  // namespace
}  // namespace runtime::posix

namespace runtime {

std::unique_ptr<Os> MakeSystemOs() {
  // A closed pipe on standard output must not end the program; the write
  // just fails, and WriteStdout ignores that.
  posix::IgnoreBrokenPipes();
  posix::CatchInterrupts();
  posix::DropResourceRights();
  return std::make_unique<posix::PosixOs>();
}

}  // namespace runtime
