// An in-memory machine for unit tests: files, console and interpreter, and a
// disk that can lose power.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "runtime/os/os.h"

namespace fake {

using runtime::Access;
using runtime::Handle;
using runtime::OsError;
using runtime::SeekOrigin;
using runtime::StartupCheck;

/// What a loss of power takes from the disk.
enum class PowerLoss {
  /// Everything not made durable: file data not flushed, and directory
  /// changes (creates, renames, removes) in directories not synced.
  kAllNotDurable,
  /// File data not flushed only; every directory change was written.
  kUnflushedData,
};

/// When the changes to a directory's entries reach the disk.
enum class EntryDurability {
  /// As on Linux: once the directory is synced.
  kOnSync,
  /// As on Windows, whose rename writes through and which has no sync of a
  /// directory: a rename once it returns; a create or remove only when a
  /// later rename of that entry carries it.
  kRenameWritesThrough,
};

/// Files live in directories of full names; the current directory is
/// kCurrentDirectory. Names resolve without regard to ASCII case. Each file
/// has the bytes written to it and the bytes on the disk, which Sync makes
/// alike; each directory has its entries and the entries on the disk, which
/// SyncDirectory makes alike.
class FakeOs : public runtime::Os {
 public:
  static constexpr const char* kCurrentDirectory = "/game";

  FakeOs();

  /// Puts a file in the current directory, already on the disk.
  void Put(const std::string& name, const std::string& bytes,
           bool read_only = false);
  /// The bytes of a file in the current directory, or nothing.
  std::optional<std::string> Get(const std::string& name) const;
  /// Names of the files in the current directory, as stored.
  std::vector<std::string> Names() const;
  /// Another program saves the file `name` of the current directory in
  /// place: same file, new bytes.
  void Rewrite(const std::string& name, std::string bytes);
  /// Makes the file of the full name `full_name` read-only.
  void SetReadOnly(const std::string& full_name);
  /// The machine as it restarts after a loss of power now: the files hold
  /// what `loss` leaves of them, and no handle is open. A file at a mount
  /// point that was being written in place comes back cut: the first half
  /// of what was written.
  void LosePower(PowerLoss loss);
  std::size_t open_handles() const { return handles_.size(); }

  std::set<std::string> directories;
  EntryDurability durability = EntryDurability::kOnSync;
  std::string console_bytes;
  /// What went to standard error.
  std::string error_bytes;
  bool stdout_console = false;
  bool stdin_console = false;
  /// What CursorColumn reports.
  std::optional<int> cursor_column;
  int pauses = 0;
  int keys_awaited = 0;
  /// A console window made for the program alone, and its title.
  bool own_console_window = false;
  std::string console_title;
  /// Whether the run's turn in the directory is held, now and when a key
  /// was awaited.
  bool holds_turn = false;
  /// How many calls with patience find the turn still another run's.
  int turn_busy = 0;
  /// What every TakeTurn reports once the turn is not busy: kNone, or
  /// why the turn cannot be had.
  OsError turn_error = OsError::kNone;
  /// The patience of every TakeTurn, in order.
  std::vector<std::optional<std::chrono::milliseconds>> turn_waits;
  bool held_turn_at_key = false;
  std::vector<std::string> environment;
  std::optional<std::string> default_interpreter;
  /// The full name of the system's own interpreter, where it has one.
  std::optional<std::string> system_interpreter;
  /// Every interpreter run: the interpreter and the command.
  std::vector<std::pair<std::string, std::string>> interpreter_runs;
  OsError interpreter_error = OsError::kNone;
  /// What MayStartInterpreter answers.
  bool interpreter_trusted = true;
  /// What a started interpreter does with its command.
  std::function<void(const std::string& command)> interpreter_effect;
  StartupCheck startup = StartupCheck::kOk;
  /// Bytes that can still be written; unlimited when empty.
  std::optional<std::size_t> disk_space;
  /// Errors that Open (and HoldTarget), Read or Write report for a given
  /// full name; the name a handle's file has now.
  std::map<std::string, OsError> open_errors;
  std::map<std::string, OsError> read_errors;
  std::map<std::string, OsError> write_errors;
  /// Errors that Close reports for a given full name; the handle is let go
  /// all the same, as close does everywhere.
  std::map<std::string, OsError> close_errors;
  /// The most bytes one Write puts in a given full name, reporting no
  /// error: a short write.
  std::map<std::string, std::size_t> write_limits;
  /// Full names that are mount points of their own: RenameOver onto one
  /// is kMountPoint, and LosePower may cut it.
  std::set<std::string> mount_points;
  /// What happens when RenameOver meets a mount point, as another program
  /// could do it at that moment.
  std::function<void()> on_mount_point;
  /// Files that received bytes although they were made by Create, with
  /// normal access rather than that of the bytes' file.
  std::vector<std::string> filled_without_model;
  /// Files that existed before the program ran (Put) and that it wrote.
  std::vector<std::string> written_in_place;
  /// The file that an interruption would remove now, and how deep
  /// interruptions are held.
  std::string interrupt_file;
  int interrupts_held = 0;
  /// The size asked of every read and every write, in order.
  std::vector<std::size_t> read_sizes;
  std::vector<std::size_t> write_sizes;
  /// Full names of files whose access cannot be read, as a model.
  std::set<std::string> unreadable_access;
  /// Every CreateNew: the new file's full name, its model's and that of
  /// the file it takes its permissions like, or "" for none.
  struct Made {
    std::string name;
    std::string model;
    std::string like;
    bool operator==(const Made&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Made& made) {
      return out << "{" << made.name << ", model " << made.model << ", like "
                 << made.like << "}";
    }
  };
  std::vector<Made> created_like;

  StartupCheck CheckStartup() override { return startup; }
  OsError TakeTurn(std::optional<std::chrono::milliseconds> patience) override;
  void EndTurn() override { holds_turn = false; }
  std::string FullName(std::string_view name) override;
  std::size_t NameLength(const std::string& full_name) override {
    return full_name.size();
  }
  OsError Open(const std::string& full_name, Access access,
               Handle* handle) override;
  OsError Create(const std::string& full_name, Handle* handle) override;
  OsError Read(Handle handle, char* buffer, std::size_t size,
               std::size_t* count) override;
  OsError Write(Handle handle, const char* data, std::size_t size,
                std::size_t* count) override;
  OsError Seek(Handle handle, std::int64_t offset, SeekOrigin origin,
               std::int64_t* position) override;
  OsError Truncate(Handle handle) override;
  OsError Close(Handle handle) override;
  bool IsReadOnly(const std::string& full_name) override;
  void ClearReadOnly(const std::string& full_name) override;
  OsError Remove(const std::string& full_name) override;
  std::string DirectoryOf(const std::string& full_name) override;
  std::string JoinName(const std::string& directory,
                       std::string_view name) override;
  OsError ListDirectory(const std::string& directory,
                        std::vector<std::string>* names) override;
  OsError ResolveLinks(const std::string& full_name,
                       std::string* resolved) override;
  OsError Identify(Handle handle, runtime::FileIdentity* identity) override;
  OsError CreateNew(const std::string& full_name, Handle model, Handle like,
                    Handle* handle) override;
  OsError CopyBlock(Handle from, Handle to, std::size_t max,
                    std::size_t* copied) override;
  OsError Sync(Handle handle) override;
  OsError HoldTarget(Handle source, const std::string& target,
                     Handle* hold) override;
  OsError RenameOver(const std::string& from, const std::string& to,
                     Handle hold) override;
  OsError SyncDirectory(const std::string& directory) override;
  void RemoveOnInterrupt(const std::string& full_name) override {
    interrupt_file = full_name;
  }
  void HoldInterrupts() override { ++interrupts_held; }
  void AllowInterrupts() override { --interrupts_held; }
  bool StdoutIsConsole() override { return stdout_console; }
  bool StdinIsConsole() override { return stdin_console; }
  void WriteStdout(std::string_view bytes) override {
    console_bytes.append(bytes);
  }
  void WriteStderr(std::string_view bytes) override {
    error_bytes.append(bytes);
  }
  std::optional<int> CursorColumn() override { return cursor_column; }
  void PauseBriefly() override { ++pauses; }
  void AwaitKey() override {
    ++keys_awaited;
    held_turn_at_key = holds_turn;
  }
  bool ConsoleClosesWithProgram() override { return own_console_window; }
  void TitleConsoleWindow(const std::string& title) override {
    console_title = title;
  }
  std::vector<std::string> Environment() override { return environment; }
  std::optional<std::string> DefaultInterpreter() override {
    return default_interpreter;
  }
  std::optional<std::string> SystemInterpreter() override {
    return system_interpreter;
  }
  bool MayStartInterpreter(const std::string&) override {
    return interpreter_trusted;
  }
  OsError RunInterpreter(const std::string& interpreter,
                         const std::string& command) override;

 private:
  /// A file, whatever names it.
  struct Inode {
    std::string bytes;    ///< as written
    std::string durable;  ///< as on the disk
    bool read_only = false;
    /// Counts the changes of its bytes, as a modification time would.
    std::uint64_t version = 0;
    /// Made by Create, with normal access.
    bool made_readable = false;
    /// There before the program ran.
    bool put = false;
  };
  struct OpenHandle {
    std::string name;
    int inode;
    Access access;
    std::size_t position = 0;
    /// The version of its file when last seen: held or identified.
    std::uint64_t seen_version = 0;
  };

  OsError Missing(const std::string& full_name) const;
  std::string Full(const std::string& name) const;
  /// A new, empty file named `full_name`, open for reading and writing.
  Handle MakeFile(const std::string& full_name);
  Handle OpenHandleOn(const std::string& full_name, Access access);
  Inode& InodeOf(Handle handle) {
    return inodes_.at(handles_.at(handle).inode);
  }

  /// Full names and the files they name, as the directories hold them now
  /// and as their disk does.
  std::map<std::string, int> entries_;
  std::map<std::string, int> durable_entries_;
  std::map<int, Inode> inodes_;
  int next_inode_ = 1;
  std::map<Handle, OpenHandle> handles_;
  Handle next_handle_ = 100;
};

}  // namespace fake
