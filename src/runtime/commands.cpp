#include "runtime/commands.h"

#include <optional>
#include <string>

#include "runtime/ascii.h"
#include "runtime/builtin_interpreter.h"
#include "runtime/errors/error_table.h"

namespace runtime {
namespace {

constexpr std::string_view kComspecPrefix = "COMSPEC=";

std::optional<std::string> InterpreterFromEnvironment(Os& os) {
  for (const std::string& entry : os.Environment()) {
    if (entry.starts_with(kComspecPrefix)) {
      return entry.substr(kComspecPrefix.size());
    }
  }
  return std::nullopt;
}

// Whether `interpreter` names the system's own interpreter, in any
// spelling of its full name.
bool IsSystemInterpreter(Os& os, const std::string& interpreter) {
  const std::optional<std::string> system = os.SystemInterpreter();
  return system &&
         EqualIgnoringAsciiCase(os.FullName(interpreter), os.FullName(*system));
}

// The interpreter that a command is started in, or nothing where the
// built-in one does it. The system's own interpreter is the one a normal
// run meets; the built-in one does its commands the same on every system,
// with the crash-safe replace and the copies as private as their source.
// Only an interpreter named on purpose is started.
std::optional<std::string> NamedInterpreter(Os& os) {
  std::optional<std::string> interpreter = InterpreterFromEnvironment(os);
  if (!interpreter) interpreter = os.DefaultInterpreter();
  if (interpreter && IsSystemInterpreter(os, *interpreter)) return std::nullopt;
  return interpreter;
}

}  // namespace

OsError RunCommand(Os& os, Console& console, std::string_view command,
                   const Where& where, ReadVersions* versions) {
  if (command.size() > kMaxCommandLength) {
    Raise(ErrorNumber::kIllegalFunctionCall, where);
  }
  const std::optional<std::string> interpreter = NamedInterpreter(os);
  if (!interpreter) return RunBuiltinCommand(os, console, command, versions);
  // Run as root, a program that another account may change would run
  // with root's rights; it is refused as one that cannot be started.
  OsError error = os.MayStartInterpreter(*interpreter)
                      ? os.RunInterpreter(*interpreter, std::string(command))
                      : OsError::kAccessDenied;
  if (error != OsError::kNone) {
    Raise(ErrorFor(Operation::kStartInterpreter, error), where);
  }
  console.FollowCursor();
  return OsError::kNone;
}

OsError RunCopyCommand(Os& os, Console& console, std::string_view command,
                       std::string_view target, const Where& where,
                       ReadVersions* versions) {
  // The built-in interpreter's copies are new files, its owner's to write;
  // a named one may make a read-only file where there was none.
  if (!NamedInterpreter(os)) {
    return RunCommand(os, console, command, where, versions);
  }
  const bool was_read_only = os.IsReadOnly(os.FullName(target));
  const OsError failure = RunCommand(os, console, command, where, versions);
  // Named anew: a file made by the copy may be spelled otherwise.
  const std::string made = os.FullName(target);
  if (!was_read_only && os.IsReadOnly(made)) os.ClearReadOnly(made);
  return failure;
}

}  // namespace runtime
