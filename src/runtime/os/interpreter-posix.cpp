// Whether root may start a command interpreter: nobody else may change
// the program, nor what it names as its own interpreter.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/os/posix.h"

namespace runtime::posix {
namespace {

/// How deep scripts may name their interpreters, as the kernel allows.
constexpr int kMaxScriptDepth = 4;
/// How much of a script the kernel reads for its interpreter line.
constexpr std::size_t kScriptHeadSize = 256;

/// Whether `head`, the start of a program's file, is a script's "#!" line,
/// and the interpreter it names in `*interpreter`, as the kernel reads it.
bool ScriptInterpreter(std::string_view head, std::string* interpreter) {
  if (!head.starts_with("#!")) return false;
  head.remove_prefix(2);
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!head.empty() && blank(head.front())) head.remove_prefix(1);
  std::size_t end = 0;
  while (end < head.size() && !blank(head[end]) && head[end] != '\n' &&
         head[end] != '\0') {
    ++end;
  }
  *interpreter = std::string(head.substr(0, end));
  return true;
}

/// OnlyRootMayChange for a program named `depth` scripts deep.
bool OnlyRootMayChangeAt(const std::string& path, int depth) {
  if (path.empty() || path.front() != '/') return false;
  Place place;
  if (TrustedPlace(path, Last::kFollow, &place) != OsError::kNone ||
      !place.exists || !S_ISREG(place.status.st_mode) ||
      !OnlyTrustedMayChange(place.status)) {
    return false;
  }
  Descriptor file;
  if (ReopenEntry(place, O_RDONLY | O_NOCTTY | O_NONBLOCK, &file) !=
      OsError::kNone) {
    return false;
  }
  char head[kScriptHeadSize];
  const ssize_t size = pread(file.fd(), head, sizeof head, 0);
  if (size < 0) return false;
  std::string interpreter;
  if (!ScriptInterpreter(std::string_view(head, size), &interpreter)) {
    return true;
  }
  return depth < kMaxScriptDepth && OnlyRootMayChangeAt(interpreter, depth + 1);
}

}  // namespace

bool OnlyRootMayChange(const std::string& path) {
  return OnlyRootMayChangeAt(path, 0);
}

}  // namespace runtime::posix
