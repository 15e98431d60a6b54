// The command interpreter used where the system has none: just the
// commands this program runs, with the messages users know from DOS.
#pragma once

#include <string_view>

#include "runtime/console.h"
#include "runtime/files/read_versions.h"
#include "runtime/os/os.h"

namespace runtime {

/// Carries out "copy SOURCE TARGET" and "del NAME", optionally followed by
/// "> nul" (or ">nul"), which discards the command's messages. Any other
/// command prints "Bad command or file name". Never raises: returns what
/// the command met, kNone when it did its work and kOther for a command
/// it does not know. A copy keeps to `versions` as ReplaceByCopy does,
/// and a file it replaces is no longer the version read.
OsError RunBuiltinCommand(Os& os, Console& console, std::string_view command,
                          ReadVersions* versions = nullptr);

}  // namespace runtime
