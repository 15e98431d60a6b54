// One run of the patcher, from the backup probe to removing the temporary
// file.
#pragma once

#include "runtime/runtime.h"

namespace patcher {

/// Registers the server package in Rune.ini in the current directory.
void Patch(runtime::Runtime& runtime);

}  // namespace patcher
