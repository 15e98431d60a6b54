/*
 * Each override asks Fails first, and only on false does the call go on, through the ForwardingOs
 * method of the same name, to the wrapped machine. One counter serves operations of all kinds, so
 * which call fails depends on the exact order in which the code under test makes them. An override
 * has to call Fails exactly once, or the numbers of all later operations shift.
 */
#include "support/faulty_os.h"

namespace fake {

using runtime::OsError;

// The count rises before the comparison, so the first call is number 1. With fail_at_ 3, calls 1
// and 2 pass and 3 fails; call 4 passes again under kTransient but fails under kPersistent.
bool FaultyOs::Fails(Operation operation) {
  ++operations_;
  const bool fails = persistence_ == Persistence::kPersistent
                         ? operations_ >= fail_at_
                         : operations_ == fail_at_;
  if (fails) failed_.insert(operation);
  return fails;
}

// Counts through the other overload, so an operation calls one of the two, never both.
bool FaultyOs::Fails(Operation operation, const std::string& full_name) {
  if (!Fails(operation)) return false;
  failed_names_.insert(full_name);
  return true;
}

OsError FaultyOs::TakeTurn(std::optional<std::chrono::milliseconds> patience) {
  if (Fails(Operation::kTakeTurn)) return error_;
  return ForwardingOs::TakeTurn(patience);
}

OsError FaultyOs::Open(const std::string& full_name, Access access,
                       Handle* handle) {
  if (Fails(Operation::kOpen, full_name)) return error_;
  return ForwardingOs::Open(full_name, access, handle);
}

OsError FaultyOs::Create(const std::string& full_name, Handle* handle) {
  if (Fails(Operation::kCreate, full_name)) return error_;
  return ForwardingOs::Create(full_name, handle);
}

OsError FaultyOs::Read(Handle handle, char* buffer, std::size_t size,
                       std::size_t* count) {
  // The wrapped machine is not reached and cannot set the count, so it is zeroed here: the caller
  // sees that nothing was transferred.
  if (Fails(Operation::kRead)) {
    *count = 0;
    return error_;
  }
  return ForwardingOs::Read(handle, buffer, size, count);
}

OsError FaultyOs::Write(Handle handle, const char* data, std::size_t size,
                        std::size_t* count) {
  if (Fails(Operation::kWrite)) {
    *count = 0;
    return error_;
  }
  return ForwardingOs::Write(handle, data, size, count);
}

OsError FaultyOs::Seek(Handle handle, std::int64_t offset, SeekOrigin origin,
                       std::int64_t* position) {
  if (Fails(Operation::kSeek)) return error_;
  return ForwardingOs::Seek(handle, offset, origin, position);
}

OsError FaultyOs::Truncate(Handle handle) {
  if (Fails(Operation::kTruncate)) return error_;
  return ForwardingOs::Truncate(handle);
}

OsError FaultyOs::Close(Handle handle) {
  if (Fails(Operation::kClose)) {
    // The qualified call goes straight to the base, so this close is not counted as a second
    // operation. Its own result is dropped in favour of error_.
    ForwardingOs::Close(handle);
    return error_;
  }
  return ForwardingOs::Close(handle);
}

OsError FaultyOs::Remove(const std::string& full_name) {
  if (Fails(Operation::kRemove, full_name)) return error_;
  return ForwardingOs::Remove(full_name);
}

OsError FaultyOs::ListDirectory(const std::string& directory,
                                std::vector<std::string>* names) {
  if (Fails(Operation::kListDirectory, directory)) return error_;
  return ForwardingOs::ListDirectory(directory, names);
}

OsError FaultyOs::ResolveLinks(const std::string& full_name,
                               std::string* resolved) {
  if (Fails(Operation::kResolveLinks, full_name)) return error_;
  return ForwardingOs::ResolveLinks(full_name, resolved);
}

OsError FaultyOs::Identify(Handle handle, runtime::FileIdentity* identity) {
  if (Fails(Operation::kIdentify)) return error_;
  return ForwardingOs::Identify(handle, identity);
}

OsError FaultyOs::CreateNew(const std::string& full_name, Handle model,
                            Handle like, Handle* handle) {
  if (Fails(Operation::kCreateNew, full_name)) return error_;
  return ForwardingOs::CreateNew(full_name, model, like, handle);
}

OsError FaultyOs::CopyBlock(Handle from, Handle to, std::size_t max,
                            std::size_t* copied) {
  if (Fails(Operation::kCopyBlock)) {
    *copied = 0;
    return error_;
  }
  return ForwardingOs::CopyBlock(from, to, max, copied);
}

OsError FaultyOs::Sync(Handle handle) {
  if (Fails(Operation::kSync)) return error_;
  return ForwardingOs::Sync(handle);
}

OsError FaultyOs::HoldTarget(Handle source, const std::string& target,
                             Handle* hold) {
  // The caller gets kNoHandle, which RenameOver below takes to mean that there is no hold to
  // close.
  if (Fails(Operation::kHoldTarget, target)) {
    *hold = runtime::kNoHandle;
    return error_;
  }
  return ForwardingOs::HoldTarget(source, target, hold);
}

OsError FaultyOs::RenameOver(const std::string& from, const std::string& to,
                             Handle hold) {
  // Of the two names only the target is recorded in failed_names_.
  if (Fails(Operation::kRenameOver, to)) {
    if (hold != runtime::kNoHandle) ForwardingOs::Close(hold);
    return error_;
  }
  return ForwardingOs::RenameOver(from, to, hold);
}

OsError FaultyOs::SyncDirectory(const std::string& directory) {
  if (Fails(Operation::kSyncDirectory, directory)) return error_;
  return ForwardingOs::SyncDirectory(directory);
}

OsError FaultyOs::RunInterpreter(const std::string& interpreter,
                                 const std::string& command) {
  // Neither the interpreter nor the command is a full name to record, so only the kind is kept.
  if (Fails(Operation::kRunInterpreter)) return error_;
  return ForwardingOs::RunInterpreter(interpreter, command);
}

}  // namespace fake
