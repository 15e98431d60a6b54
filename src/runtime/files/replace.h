// Replacing a file by a copy of another, safe against crashes and power
// loss, built from the small steps of the OS seam.
#pragma once

#include <string>
#include <string_view>

#include "runtime/files/read_versions.h"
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
/// Os::ResolveLinks follows it; a link that names nothing is
/// kLinkToNothing, and no new file is made at its end. A target without
/// write permission, a source or target that is not a regular file, and a
/// target that another handle holds are refused; a missing source is
/// kNotFound. On failure the target is as it was and no new file is left.
/// An interruption (Os::RemoveOnInterrupt) removes the new file too.
///
/// A source or target of which `versions` holds the version read is copied
/// or replaced only while it is still that version: kSharingViolation,
/// with nothing written, when another program changed it meanwhile.
///
/// A target that is a mount point of its own, which nothing can be renamed
/// over, is overwritten in place instead, once the source is durable: only
/// then can a crash cut the target, while its source is whole on the
/// device. A failure on the way may leave it cut as well.
OsError ReplaceByCopy(Os& os, const std::string& source,
                      const std::string& target,
                      const ReadVersions* versions = nullptr);

/// Whether `name` is one that only ReplaceByCopy gives its new files.
bool IsTemporaryName(std::string_view name);

/// Removes from `directory` the new files of copies that a crash cut short,
/// and nothing else. Failures are ignored: what stays is tried again by a
/// later run.
void RemoveStaleTemporaries(Os& os, const std::string& directory);

}  // namespace runtime
