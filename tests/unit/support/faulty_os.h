// A machine that fails one chosen OS operation, or every one from it on:
// the tool of the fault sweep.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/os/os.h"
#include "support/forwarding_os.h"

namespace fake {

/// The operations of runtime::Os that report an OsError, and so can fail.
/// CheckStartup, EndTurn, the names made without asking
/// the system (FullName, DirectoryOf, JoinName), the read-only query and
/// clearing, the console and the environment queries report no error and
/// are never failed.
enum class Operation {
  kTakeTurn,
  kOpen,
  kCreate,
  kRead,
  kWrite,
  kSeek,
  kTruncate,
  kClose,
  kRemove,
  kListDirectory,
  kResolveLinks,
  kIdentify,
  kCreateNew,
  kCopyBlock,
  kSync,
  kHoldTarget,
  kRenameOver,
  kSyncDirectory,
  kRunInterpreter,
};

enum class Persistence {
  kTransient,   ///< only the chosen operation fails
  kPersistent,  ///< the chosen operation and every later one fail
};

/// Forwards every call to another machine, the fake or the system's own,
/// counting the failable operations from 1; the one numbered `fail_at`
/// (and with kPersistent each one after it) reports `error` instead. A failed
/// operation has no effect, except that a failed Close still releases its
/// handle, as close does on every system, and a failed RenameOver still ends
/// its hold, as its contract says.
class FaultyOs : public ForwardingOs {
 public:
  FaultyOs(runtime::Os& os, long fail_at, OsError error,
           Persistence persistence)
      : ForwardingOs(os),
        fail_at_(fail_at),
        error_(error),
        persistence_(persistence) {}

  /// The kinds of the operations that were made to fail; empty when the
  /// run never reached operation `fail_at`.
  const std::set<Operation>& failed() const { return failed_; }
  /// The full names given to the failed operations that take one.
  const std::set<std::string>& failed_names() const { return failed_names_; }

  OsError TakeTurn(std::optional<std::chrono::milliseconds> patience) override;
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
  OsError Remove(const std::string& full_name) override;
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
  OsError RunInterpreter(const std::string& interpreter,
                         const std::string& command) override;

 private:
  /// Counts one failable operation; true when it is to fail.
  bool Fails(Operation operation);
  bool Fails(Operation operation, const std::string& full_name);

  const long fail_at_;
  const OsError error_;
  const Persistence persistence_;
  long operations_ = 0;
  std::set<Operation> failed_;
  std::set<std::string> failed_names_;
};

}  // namespace fake
