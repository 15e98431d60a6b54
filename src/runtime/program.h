// Program start and end around the program's own work.
#pragma once

#include <functional>

#include "runtime/os/os.h"
#include "runtime/runtime.h"

namespace runtime {

/// Checks the platform, runs `body`, closes every file and returns the
/// exit status, which is always 0. A run-time error raised anywhere ends
/// the run through the error stop.
int RunProgram(Os& os, const std::function<void(Runtime&)>& body);

}  // namespace runtime
