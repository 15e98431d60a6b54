#include "runtime/commands.h"

#include <optional>
#include <string>
#include <vector>

#include "runtime/builtin_interpreter.h"
#include "runtime/error.h"

namespace runtime {
namespace {

constexpr std::string_view kComspecPrefix = "COMSPEC=";
constexpr std::size_t kCompareBlockSize = 64 * 1024;

std::optional<std::string> InterpreterFromEnvironment(Os& os) {
  for (const std::string& entry : os.Environment()) {
    if (entry.starts_with(kComspecPrefix)) {
      return entry.substr(kComspecPrefix.size());
    }
  }
  return std::nullopt;
}

// Reads up to `size` bytes, short only at the end of the file.
std::optional<std::size_t> ReadFully(Os& os, Handle handle, char* buffer,
                                     std::size_t size) {
  std::size_t total = 0;
  while (total < size) {
    std::size_t count = 0;
    if (os.Read(handle, buffer + total, size - total, &count) !=
        OsError::kNone) {
      return std::nullopt;
    }
    if (count == 0) break;
    total += count;
  }
  return total;
}

bool SameBytes(Os& os, Handle a, Handle b) {
  std::vector<char> block_a(kCompareBlockSize);
  std::vector<char> block_b(kCompareBlockSize);
  for (;;) {
    auto count_a = ReadFully(os, a, block_a.data(), block_a.size());
    auto count_b = ReadFully(os, b, block_b.data(), block_b.size());
    if (!count_a || !count_b || *count_a != *count_b) return false;
    if (!std::equal(block_a.begin(), block_a.begin() + *count_a,
                    block_b.begin())) {
      return false;
    }
    if (*count_a < kCompareBlockSize) return true;
  }
}

}  // namespace

void RunCommand(Os& os, Console& console, std::string_view command,
                const std::source_location& where) {
  if (command.size() > kMaxCommandLength) {
    Raise(ErrorNumber::kIllegalFunctionCall, where);
  }
  std::optional<std::string> interpreter = InterpreterFromEnvironment(os);
  if (!interpreter) interpreter = os.DefaultInterpreter();
  if (!interpreter) {
    RunBuiltinCommand(os, console, command);
    return;
  }
  OsError error = os.RunInterpreter(*interpreter, std::string(command));
  if (error == OsError::kOutOfMemory) Raise(ErrorNumber::kOutOfMemory, where);
  if (error != OsError::kNone) {
    Raise(ErrorNumber::kIllegalFunctionCall, where);
  }
  console.FollowCursor();
}

void RequireSameBytes(Os& os, std::string_view copy, std::string_view original,
                      const std::source_location& where) {
  Handle copy_handle;
  if (os.Open(os.FullName(copy), Access::kRead, &copy_handle) !=
      OsError::kNone) {
    Raise(ErrorNumber::kPathFileAccessError, where);
  }
  Handle original_handle;
  if (os.Open(os.FullName(original), Access::kRead, &original_handle) !=
      OsError::kNone) {
    os.Close(copy_handle);
    Raise(ErrorNumber::kPathFileAccessError, where);
  }
  const bool same = SameBytes(os, copy_handle, original_handle);
  os.Close(copy_handle);
  os.Close(original_handle);
  if (!same) Raise(ErrorNumber::kPathFileAccessError, where);
}

}  // namespace runtime
