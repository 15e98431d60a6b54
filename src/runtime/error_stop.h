// How the program ends after a run-time error or a failed start.
#pragma once

#include <string_view>

#include "runtime/errors/error.h"
#include "runtime/runtime.h"

namespace runtime {

/// The module name printed in every error report, always 8 bytes.
inline constexpr std::string_view kModuleName = "MW_INST3";

/// Reports `error`, closes all files of `runtime` (reporting again for
/// each one whose buffer cannot be written out), and, when both standard
/// input and output are the console, shows the key prompt and waits for
/// one key on `os`, the machine `runtime` runs on.
void StopOnError(Os& os, Runtime& runtime, RunTimeError error);

/// Reports a failure to start: CR LF, the text, CR LF; nothing else.
void StopOnStartupFailure(Os& os, std::string_view text);

}  // namespace runtime
