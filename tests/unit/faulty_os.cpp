/*
 * Passes OS calls on to os_ and counts them, but answers the chosen one, or that one and those
 * after it, with error_ instead. Each method asks Fails() once before it forwards, so a failing
 * call leaves the files below untouched. The kinds and names that failed are kept for a test to
 * compare with what the program reported.
 */
#include "faulty_os.h"

namespace fake {

bool FaultyOs::Fails(Operation operation) {
  ++operations_;
  // With fail_at_ at 3, a transient fault hits the third call alone, a persistent one the third
  // and every later call. The count goes up before the comparison, so a count that starts at 0
  // makes the first call number 1.
  const bool fails = persistence_ == Persistence::kPersistent
                         ? operations_ >= fail_at_
                         : operations_ == fail_at_;
  if (fails) failed_.insert(operation);
  return fails;
}

bool FaultyOs::Fails(Operation operation, const std::string& full_name) {
  // The other overload does the counting, so a call that has a name still counts once.
  if (!Fails(operation)) return false;
  failed_names_.insert(full_name);
  return true;
}

OsError FaultyOs::Open(const std::string& full_name, Access access,
                       Handle* handle) {
  if (Fails(Operation::kOpen, full_name)) return error_;
  return os_.Open(full_name, access, handle);
}

OsError FaultyOs::Create(const std::string& full_name, Handle* handle) {
  if (Fails(Operation::kCreate, full_name)) return error_;
  return os_.Create(full_name, handle);
}

OsError FaultyOs::Read(Handle handle, char* buffer, std::size_t size,
                       std::size_t* count) {
  if (Fails(Operation::kRead)) {
    *count = 0;
    return error_;
  }
  return os_.Read(handle, buffer, size, count);
}

OsError FaultyOs::Write(Handle handle, const char* data, std::size_t size,
                        std::size_t* count) {
  if (Fails(Operation::kWrite)) {
    *count = 0;
    return error_;
  }
  return os_.Write(handle, data, size, count);
}

OsError FaultyOs::Seek(Handle handle, std::int64_t offset, SeekOrigin origin,
                       std::int64_t* position) {
  if (Fails(Operation::kSeek)) return error_;
  return os_.Seek(handle, offset, origin, position);
}

OsError FaultyOs::Truncate(Handle handle) {
  if (Fails(Operation::kTruncate)) return error_;
  return os_.Truncate(handle);
}

OsError FaultyOs::Close(Handle handle) {
  if (Fails(Operation::kClose)) {
    // The handle is closed below although the caller is told of a failure; otherwise it would stay
    // open and be counted as a leak of the program.
    os_.Close(handle);
    return error_;
  }
  return os_.Close(handle);
}

OsError FaultyOs::Remove(const std::string& full_name) {
  if (Fails(Operation::kRemove, full_name)) return error_;
  return os_.Remove(full_name);
}

OsError FaultyOs::TakeAccess(Handle file, Handle model) {
  if (Fails(Operation::kTakeAccess)) return error_;
  return os_.TakeAccess(file, model);
}

OsError FaultyOs::LimitAccess(Handle file, Handle model) {
  if (Fails(Operation::kLimitAccess)) return error_;
  return os_.LimitAccess(file, model);
}

OsError FaultyOs::ReplaceByCopy(const std::string& source,
                                const std::string& target) {
  // Recorded under the target, the file that would have been replaced, not under the source.
  if (Fails(Operation::kReplaceByCopy, target)) return error_;
  return os_.ReplaceByCopy(source, target);
}

OsError FaultyOs::RunInterpreter(const std::string& interpreter,
                                 const std::string& command) {
  if (Fails(Operation::kRunInterpreter)) return error_;
  return os_.RunInterpreter(interpreter, command);
}

}  // namespace fake
