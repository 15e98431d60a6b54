// Replacing a file by a new one, safe against crashes and power loss and
// against other accounts' eyes, built from the small steps of the OS seam.
#pragma once

#include <string>

#include "runtime/files/read_versions.h"
#include "runtime/os/os.h"

namespace runtime {

/// Makes `target` a byte-exact copy of `source` such that, whatever happens,
/// a crash or a loss of power included, `target` is either wholly its old
/// self or wholly the copy. The copy is written to a new file beside the
/// target, made durable, and renamed over it. The new file has the access
/// it keeps before its first byte (Os::CreateNew): `source`'s owner, group
/// and access list, and the permissions of the target it replaces, or
/// normal ones for a new target, less those that `source`'s withhold. A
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
/// over, is overwritten in place instead, through the source's handle, once
/// the source is durable: only then can a crash cut the target, while its
/// source is whole on the device. A failure on the way may leave it cut as
/// well.
OsError ReplaceByCopy(Os& os, const std::string& source,
                      const std::string& target,
                      const ReadVersions* versions = nullptr);

/// Puts a new, empty file in the place of `target`, or makes it where it is
/// missing, as ReplaceByCopy puts its copy there, and opens it for writing
/// as `*handle`; the file it replaces is never written, so no handle that
/// was open on it sees a byte of the new one. The new file has, from the
/// start, the owner, group, access list and permissions of the file open
/// as `model`, and its owner's write bit (Os::CreateNew, made like its
/// model); without a model, normal ones. A target that is a mount point
/// of its own is kMountPoint.
OsError ReplaceByNewFile(Os& os, const std::string& target, Handle model,
                         Handle* handle);

/// Removes from `directory` the new files of copies that a crash cut short,
/// and gives an old file that a crash left at its aside name (AsideName)
/// its own name back where no file has that name, else removes it; nothing
/// else. Failures are ignored: what stays is tried again by a later run.
void RemoveStaleTemporaries(Os& os, const std::string& directory);

}  // namespace runtime
