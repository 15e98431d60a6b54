// Running a command line through the command interpreter.
#pragma once

#include <string_view>

#include "runtime/console.h"
#include "runtime/errors/error.h"
#include "runtime/files/read_versions.h"
#include "runtime/os/os.h"

namespace runtime {

/// Longest command text the interpreter takes.
inline constexpr std::size_t kMaxCommandLength = 124;

/// Runs `command` through the interpreter that the environment's first
/// "COMSPEC=" entry names, the system's default one, or the built-in one
/// where the system has none or where the name is that of the system's
/// own interpreter, and waits for it. Raises 5 for a command that is too
/// long or an interpreter that cannot be started (7 for lack of memory);
/// what the command itself achieves is not examined. Returns what the
/// built-in interpreter's command met (RunBuiltinCommand); kNone after
/// another interpreter, whose result is not known. The built-in
/// interpreter keeps to `versions` (ReplaceByCopy).
OsError RunCommand(Os& os, Console& console, std::string_view command,
                   const Where& where, ReadVersions* versions = nullptr);

/// RunCommand for a copy command that makes the file `target`. A copy may
/// carry its source's read-only attribute over to the file it makes
/// (cmd.exe's does); the program's own files are never read-only, so that
/// is cleared. A target that was read-only before stays so.
OsError RunCopyCommand(Os& os, Console& console, std::string_view command,
                       std::string_view target, const Where& where,
                       ReadVersions* versions = nullptr);

}  // namespace runtime
