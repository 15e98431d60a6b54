// Comparing two files byte for byte: the check that a copy did its work.
#pragma once

#include <string_view>

#include "runtime/errors/error.h"
#include "runtime/files/read_versions.h"
#include "runtime/os/os.h"

namespace runtime {

/// Raises 75 unless the files `copy` and `original` both exist and hold
/// the same bytes, and `original` is the version `versions` holds of it,
/// if any. Where the copy before the check failed for a reason that the
/// built-in interpreter told, `copy_failure`, that reason names the error
/// instead (Operation::kFailedCopy): 61 for no room left. The names are
/// checked as every file name is (52, 64).
void RequireSameBytes(Os& os, std::string_view copy, std::string_view original,
                      const Where& where,
                      const ReadVersions* versions = nullptr,
                      OsError copy_failure = OsError::kNone);

/// RequireSameBytes for a copy that has nothing to hold where `original`
/// holds nothing: passes when `original` cannot be opened or holds no
/// byte, and leaves what keeps it from being read to its own open.
void RequireSameBytesIfAny(Os& os, std::string_view copy,
                           std::string_view original, const Where& where,
                           OsError copy_failure = OsError::kNone);

}  // namespace runtime
