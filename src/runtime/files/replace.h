// Replacing a file by a copy of another, safe against crashes and power
// loss, built from the small steps of the OS seam.
#pragma once

#include <string>
#include <string_view>

#include "runtime/os/os.h"

namespace runtime {

/// Makes `target` a byte-exact copy of `source` such that, whatever happens,
/// a crash or a loss of power included, `target` is either wholly its old
/// self or wholly the copy. The copy is written to a new file beside the
/// target, made durable, and renamed over it. The copy is never more
/// accessible than `source`: an existing target keeps its permissions, a
/// new one gets normal ones, and either loses those the source withholds
/// and takes its owner and group where allowed (Os::LimitAccess). A
/// symbolic link keeps its place and the file it names is replaced, where
/// Os::ResolveLinks follows it; a link that names nothing is refused, so
/// that no new file is made at its end. A target without
/// write permission, a source or target that is not a regular file, and a
/// target that another handle holds are refused; a missing source is
/// kNotFound. On failure the target is as it was and no new file is left.
OsError ReplaceByCopy(Os& os, const std::string& source,
                      const std::string& target);

/// Whether `name` is one that only ReplaceByCopy gives its new files.
bool IsTemporaryName(std::string_view name);

/// Removes from `directory` the new files of copies that a crash cut short,
/// and nothing else. Failures are ignored: what stays is tried again by a
/// later run.
void RemoveStaleTemporaries(Os& os, const std::string& directory);

}  // namespace runtime
