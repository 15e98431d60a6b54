#include "runtime/files/replace.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/ascii.h"
#include "runtime/os/temporary_name.h"

namespace runtime {
namespace {

/// Holds interruptions back while it lives: the step it covers and the
/// RemoveOnInterrupt that goes with it are never cut apart.
class InterruptsHeld {
 public:
  explicit InterruptsHeld(Os& os) : os_(os) { os_.HoldInterrupts(); }
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;
  ~InterruptsHeld() { os_.AllowInterrupts(); }

 private:
  Os& os_;
};

/// Copies everything from the position of `from` on to `to`.
OsError CopyRest(Os& os, Handle from, Handle to) {
  for (;;) {
    std::size_t copied = 0;
    if (const OsError error = os.CopyBlock(from, to, kCopyBlockSize, &copied);
        error != OsError::kNone) {
      return error;
    }
    if (copied == 0) return OsError::kNone;
  }
}

/// Whether `a` and `b` are one file, whatever its versions.
bool SameFile(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.file == b.file;
}

/// One replace in progress: what it holds open and the new file it made.
/// Whatever is still held when it ends is let go, and the new file, unless
/// it took the target's name, is removed.
class Replacement {
 public:
  Replacement(Os& os, const ReadVersions* versions)
      : os_(os), versions_(versions) {}
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement();

  OsError Copy(const std::string& source, const std::string& target);
  OsError PutNewFile(const std::string& target, Handle model, Handle* handle);

 private:
  /// Holds `target`, or finds it missing, and makes the new file beside the
  /// file it names, with the access it is to keep, from `model` and the
  /// file it replaces, or from `model` alone when `like_model`.
  OsError Prepare(const std::string& target, Handle model, bool like_model);
  OsError CreateTemporary(Handle model, Handle like);
  OsError Commit();
  OsError OverwriteInPlace();
  /// kNone when the source's name, after the copy, still gives the version
  /// read: a save meanwhile, in place or by a rename, is not copied.
  OsError CheckSourceStillRead();

  Os& os_;
  const ReadVersions* versions_;
  std::string source_name_;
  /// What the target's name leads to, through the links it may be.
  std::string destination_;
  /// The source as it was opened, and the target as it was when held.
  FileIdentity source_identity_;
  FileIdentity target_identity_;
  Handle source_ = kNoHandle;
  Handle hold_ = kNoHandle;
  Handle temporary_ = kNoHandle;
  std::string temporary_name_;
};

Replacement::~Replacement() {
  for (Handle handle : {source_, hold_, temporary_}) {
    if (handle != kNoHandle) os_.Close(handle);
  }
  if (temporary_name_.empty()) return;
  const InterruptsHeld held(os_);
  os_.Remove(temporary_name_);
  os_.RemoveOnInterrupt("");
}

OsError Replacement::CheckSourceStillRead() {
  if (!versions_ || !versions_->Find(source_name_)) return OsError::kNone;
  // The source stays open as a reader, so the name giving that very file
  // in that version is enough: nothing writes it meanwhile that keeps to
  // the sharing rule, and a write that keeps to none changes its version.
  FileIdentity now;
  if (const OsError error = os_.IdentifyName(source_name_, &now);
      error != OsError::kNone) {
    return error;
  }
  return versions_->Check(source_name_, now);
}

OsError Replacement::Prepare(const std::string& target, Handle model,
                             bool like_model) {
  // A symbolic link stays as it is; the file it names is replaced.
  if (const OsError error = os_.ResolveLinks(target, &destination_);
      error != OsError::kNone) {
    return error;
  }
  const OsError held = os_.HoldTarget(source_, destination_, &hold_);
  if (held != OsError::kNone && held != OsError::kNotFound) return held;
  // A new file is never made at the end of a link.
  if (held == OsError::kNotFound && destination_ != target) {
    return kLinkToNothing;
  }
  if (held == OsError::kNone) {
    if (const OsError error = os_.Identify(hold_, &target_identity_);
        error != OsError::kNone) {
      return error;
    }
    if (const FileIdentity* read =
            versions_ ? versions_->Find(target) : nullptr;
        read && *read != target_identity_) {
      return OsError::kSharingViolation;
    }
  }
  return CreateTemporary(model, like_model ? model : hold_);
}

OsError Replacement::CreateTemporary(Handle model, Handle like) {
  // Beside the target, the rename that puts the new file in place stays on
  // one file system and is a single step.
  const std::string directory = os_.DirectoryOf(destination_);
  for (unsigned number = 0; number < kMaxTemporaryTries; ++number) {
    const std::string name = os_.JoinName(directory, TemporaryName(number));
    const InterruptsHeld held(os_);
    const OsError error = os_.CreateNew(name, model, like, &temporary_);
    if (error == OsError::kNone) {
      temporary_name_ = name;
      os_.RemoveOnInterrupt(name);
      return OsError::kNone;
    }
    if (error != OsError::kAlreadyExists) return error;
  }
  return OsError::kAlreadyExists;
}

OsError Replacement::Copy(const std::string& source,
                          const std::string& target) {
  source_name_ = source;
  // The source is opened as a reader, so a file that another program is
  // still writing in place is never copied half written.
  if (const OsError error = os_.Open(source, Access::kRead, &source_);
      error != OsError::kNone) {
    return error;
  }
  if (const OsError error = os_.Identify(source_, &source_identity_);
      error != OsError::kNone) {
    return error;
  }
  if (versions_) {
    if (const OsError error = versions_->Check(source, source_identity_);
        error != OsError::kNone) {
      return error;
    }
  }
  if (const OsError error = Prepare(target, source_, false);
      error != OsError::kNone) {
    return error;
  }
  if (const OsError error = CopyRest(os_, source_, temporary_);
      error != OsError::kNone) {
    return error;
  }
  if (const OsError error = CheckSourceStillRead(); error != OsError::kNone) {
    return error;
  }
  return Commit();
}

OsError Replacement::Commit() {
  // The data must be on the device before the name is: a rename made
  // durable first would give the target an empty file after a power loss.
  if (const OsError error = os_.Sync(temporary_); error != OsError::kNone) {
    return error;
  }
  if (const OsError error = os_.Close(std::exchange(temporary_, kNoHandle));
      error != OsError::kNone) {
    return error;
  }
  // A target written in place since it was held (by a program that keeps
  // to no lock) holds what the rename would lose.
  if (hold_ != kNoHandle) {
    FileIdentity now;
    if (const OsError error = os_.Identify(hold_, &now);
        error != OsError::kNone) {
      return error;
    }
    if (now != target_identity_) return OsError::kSharingViolation;
  }
  // Everything has been read. A copy onto itself renames over the very
  // file the source is open on, which some systems refuse while it is;
  // any other source stays open for a target that must be written in place.
  if (hold_ != kNoHandle && SameFile(source_identity_, target_identity_)) {
    os_.Close(std::exchange(source_, kNoHandle));
  }
  {
    const InterruptsHeld held(os_);
    const OsError error = os_.RenameOver(temporary_name_, destination_,
                                         std::exchange(hold_, kNoHandle));
    // An interruption then waits until the target is whole again.
    if (error == OsError::kMountPoint) return OverwriteInPlace();
    if (error != OsError::kNone) return error;
    temporary_name_.clear();
    os_.RemoveOnInterrupt("");
  }
  // Until its directory is on the device, the rename can still be lost.
  return os_.SyncDirectory(os_.DirectoryOf(destination_));
}

OsError Replacement::OverwriteInPlace() {
  // A copy onto itself leaves the target as it is.
  if (source_ == kNoHandle) return OsError::kNone;
  // While the target is written it holds neither version; first the
  // source, the whole new version, is made durable with its name.
  if (const OsError error = os_.Sync(source_); error != OsError::kNone) {
    return error;
  }
  if (const OsError error = os_.SyncDirectory(os_.DirectoryOf(source_name_));
      error != OsError::kNone) {
    return error;
  }
  // The hold ended with the rename: the target is opened anew, and must
  // still be the file it was.
  if (const OsError error = os_.Open(destination_, Access::kWrite, &hold_);
      error != OsError::kNone) {
    return error;
  }
  FileIdentity now;
  if (const OsError error = os_.Identify(hold_, &now);
      error != OsError::kNone) {
    return error;
  }
  if (now != target_identity_) return OsError::kSharingViolation;
  std::int64_t start = 0;
  if (const OsError error = os_.Seek(source_, 0, SeekOrigin::kBegin, &start);
      error != OsError::kNone) {
    return error;
  }
  if (const OsError error = CopyRest(os_, source_, hold_);
      error != OsError::kNone) {
    return error;
  }
  // A longer old version loses its tail; then the whole is made durable.
  if (const OsError error = os_.Truncate(hold_); error != OsError::kNone) {
    return error;
  }
  if (const OsError error = os_.Sync(hold_); error != OsError::kNone) {
    return error;
  }
  return os_.Close(std::exchange(hold_, kNoHandle));
}

OsError Replacement::PutNewFile(const std::string& target, Handle model,
                                Handle* handle) {
  if (const OsError error = Prepare(target, model, model != kNoHandle);
      error != OsError::kNone) {
    return error;
  }
  const InterruptsHeld held(os_);
  if (const OsError error = os_.RenameOver(temporary_name_, destination_,
                                           std::exchange(hold_, kNoHandle));
      error != OsError::kNone) {
    return error;
  }
  temporary_name_.clear();
  os_.RemoveOnInterrupt("");
  *handle = std::exchange(temporary_, kNoHandle);
  return OsError::kNone;
}

}  // namespace

OsError ReplaceByCopy(Os& os, const std::string& source,
                      const std::string& target, const ReadVersions* versions) {
  return Replacement(os, versions).Copy(source, target);
}

OsError ReplaceByNewFile(Os& os, const std::string& target, Handle model,
                         Handle* handle) {
  return Replacement(os, nullptr).PutNewFile(target, model, handle);
}

void RemoveStaleTemporaries(Os& os, const std::string& directory) {
  std::vector<std::string> names;
  if (os.ListDirectory(directory, &names) != OsError::kNone) return;
  for (const std::string& name : names) {
    if (IsTemporaryName(name)) os.Remove(os.JoinName(directory, name));
  }
  // An old file moved aside for its replacement, which a crash kept from
  // taking its name: it gets the name back where no file has it, in any
  // letter case, since a later save there is newer.
  for (const std::string& name : names) {
    const std::optional<std::string> target = AsideTarget(name);
    if (!target) continue;
    const std::string aside = os.JoinName(directory, name);
    const bool taken =
        std::any_of(names.begin(), names.end(), [&](const std::string& other) {
          return EqualIgnoringAsciiCase(other, *target);
        });
    if (taken) {
      os.Remove(aside);
    } else if (os.RenameOver(aside, os.JoinName(directory, *target),
                             kNoHandle) == OsError::kNone) {
      os.SyncDirectory(directory);
    }
  }
}

}  // namespace runtime
