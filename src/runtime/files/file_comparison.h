// Comparing two files byte for byte: the check that a copy did its work.
#pragma once

#include <string_view>

#include "runtime/errors/error.h"
#include "runtime/files/read_versions.h"
#include "runtime/os/os.h"

namespace runtime {

/// Raises 75 unless the files `copy` and `original` both exist and hold
/// the same bytes, and `original` is the version `versions` holds of it,
/// if any. The names are checked as every file name is (52, 64).
void RequireSameBytes(Os& os, std::string_view copy, std::string_view original,
                      const Where& where,
                      const ReadVersions* versions = nullptr);

}  // namespace runtime
