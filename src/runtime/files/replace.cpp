#include "runtime/files/replace.h"

#include <cstddef>
#include <utility>
#include <vector>

namespace runtime {
namespace {

/// The most one step of the copy moves.
constexpr std::size_t kCopyBlock = 256 * 1024;
/// A new file's name is kTemporaryPrefix, kTemporaryDigits lower-case
/// hexadecimal digits and kTemporarySuffix.
constexpr std::string_view kTemporaryPrefix = "mw_inst3-";
constexpr std::size_t kTemporaryDigits = 8;
constexpr std::string_view kTemporarySuffix = ".tmp";
/// How many names a copy tries for its new file before it gives up.
constexpr unsigned kMaxTemporaryTries = 1000;

/// The name of the temporary file numbered `number`.
std::string TemporaryName(unsigned number) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string digits(kTemporaryDigits, '0');
  for (std::size_t i = kTemporaryDigits; i-- > 0; number >>= 4) {
    digits[i] = kDigits[number & 0xF];
  }
  return std::string(kTemporaryPrefix) + digits + std::string(kTemporarySuffix);
}

bool IsLowerHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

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

/// One replace in progress: what it holds open and the new file it made.
/// Whatever is still held when it ends is let go, and the new file, unless
/// it became the target, is removed.
class Replacement {
 public:
  Replacement(Os& os, const ReadVersions* versions)
      : os_(os), versions_(versions) {}
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement();

  OsError Run(const std::string& source, const std::string& target);

 private:
  OsError CreateTemporary(const std::string& directory);
  OsError CopyData();
  OsError Commit(const std::string& destination, const std::string& directory);
  OsError OverwriteInPlace(const std::string& destination);
  /// kNone when `handle`, open on `full_name`, is still the version read.
  OsError CheckUnchanged(const std::string& full_name, Handle handle) const;
  /// kNone when the source's name, after the copy, still gives the version
  /// read: a save meanwhile, in place or by a rename, is not copied.
  OsError CheckSourceStillRead();

  Os& os_;
  const ReadVersions* versions_;
  std::string source_name_;
  /// The target as it was when held.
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

OsError Replacement::CheckUnchanged(const std::string& full_name,
                                    Handle handle) const {
  return versions_ ? versions_->Check(os_, full_name, handle) : OsError::kNone;
}

OsError Replacement::CheckSourceStillRead() {
  if (!versions_ || !versions_->Find(source_name_)) return OsError::kNone;
  Handle now = kNoHandle;
  if (const OsError error = os_.Open(source_name_, Access::kRead, &now);
      error != OsError::kNone) {
    return error;
  }
  const OsError error = versions_->Check(os_, source_name_, now);
  os_.Close(now);
  return error;
}

OsError Replacement::Run(const std::string& source, const std::string& target) {
  source_name_ = source;
  // The source is opened as a reader, so a file that another program is
  // still writing in place is never copied half written.
  if (const OsError error = os_.Open(source, Access::kRead, &source_);
      error != OsError::kNone) {
    return error;
  }
  // Only a regular file has an end to copy up to.
  if (const OsError error = os_.CheckRegular(source_);
      error != OsError::kNone) {
    return error;
  }
  if (const OsError error = CheckUnchanged(source, source_);
      error != OsError::kNone) {
    return error;
  }
  // A symbolic link stays as it is; the file it names is replaced.
  std::string destination;
  if (const OsError error = os_.ResolveLinks(target, &destination);
      error != OsError::kNone) {
    return error;
  }
  const OsError held = os_.HoldTarget(source_, destination, &hold_);
  if (held != OsError::kNone && held != OsError::kNotFound) return held;
  // A new file is never made at the end of a link.
  if (held == OsError::kNotFound && destination != target) {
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
  // Beside the target, the rename that puts the copy in place stays on one
  // file system and is a single step.
  const std::string directory = os_.DirectoryOf(destination);
  if (const OsError error = CreateTemporary(directory);
      error != OsError::kNone) {
    return error;
  }
  if (const OsError error = CopyData(); error != OsError::kNone) return error;
  if (const OsError error = CheckSourceStillRead(); error != OsError::kNone) {
    return error;
  }
  return Commit(destination, directory);
}

OsError Replacement::CreateTemporary(const std::string& directory) {
  for (unsigned number = 0; number < kMaxTemporaryTries; ++number) {
    const std::string name = os_.JoinName(directory, TemporaryName(number));
    const InterruptsHeld held(os_);
    const OsError error = os_.CreateNew(name, source_, &temporary_);
    if (error == OsError::kNone) {
      temporary_name_ = name;
      os_.RemoveOnInterrupt(name);
      return OsError::kNone;
    }
    // Another copy's file, in progress or left by a crash, keeps its name.
    if (error != OsError::kAlreadyExists) return error;
  }
  return OsError::kAlreadyExists;
}

OsError Replacement::CopyData() {
  for (;;) {
    std::size_t copied = 0;
    if (const OsError error =
            os_.CopyBlock(source_, temporary_, kCopyBlock, &copied);
        error != OsError::kNone) {
      return error;
    }
    if (copied == 0) return OsError::kNone;
  }
}

OsError Replacement::Commit(const std::string& destination,
                            const std::string& directory) {
  // The data must be on the device before the name is: a rename made
  // durable first would give the target an empty file after a power loss.
  if (const OsError error = os_.Sync(temporary_); error != OsError::kNone) {
    return error;
  }
  // The copy is never more accessible than its source: it starts from the
  // target's permissions, or normal ones for a new file, and loses what the
  // source's withhold. Until then it is its owner's alone.
  if (const OsError error = hold_ != kNoHandle
                                ? os_.CopyAttributes(hold_, temporary_)
                                : os_.GiveNormalAccess(temporary_);
      error != OsError::kNone) {
    return error;
  }
  if (const OsError error = os_.LimitAccess(temporary_, source_);
      error != OsError::kNone) {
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
  // file the source is open on, which some systems refuse while it is.
  os_.Close(std::exchange(source_, kNoHandle));
  {
    const InterruptsHeld held(os_);
    const OsError error = os_.RenameOver(temporary_name_, destination,
                                         std::exchange(hold_, kNoHandle));
    // An interruption then waits until the target is whole again.
    if (error == OsError::kMountPoint) return OverwriteInPlace(destination);
    if (error != OsError::kNone) return error;
    temporary_name_.clear();
    os_.RemoveOnInterrupt("");
  }
  // Until its directory is on the device, the rename can still be lost.
  return os_.SyncDirectory(directory);
}

OsError Replacement::OverwriteInPlace(const std::string& destination) {
  // While the target is written it holds neither version; first the
  // source, the whole new version, is made durable with its name.
  if (const OsError error = os_.Open(source_name_, Access::kRead, &source_);
      error != OsError::kNone) {
    return error;
  }
  if (const OsError error = os_.Sync(source_); error != OsError::kNone) {
    return error;
  }
  os_.Close(std::exchange(source_, kNoHandle));
  if (const OsError error = os_.SyncDirectory(os_.DirectoryOf(source_name_));
      error != OsError::kNone) {
    return error;
  }
  // The hold ended with the rename: the target is opened anew, and must
  // still be the file it was.
  if (const OsError error = os_.Open(destination, Access::kWrite, &hold_);
      error != OsError::kNone) {
    return error;
  }
  FileIdentity now;
  if (const OsError error = os_.Identify(hold_, &now);
      error != OsError::kNone) {
    return error;
  }
  if (now != target_identity_) return OsError::kSharingViolation;
  if (const OsError error =
          os_.Open(temporary_name_, Access::kRead, &temporary_);
      error != OsError::kNone) {
    return error;
  }
  for (;;) {
    std::size_t copied = 0;
    if (const OsError error =
            os_.CopyBlock(temporary_, hold_, kCopyBlock, &copied);
        error != OsError::kNone) {
      return error;
    }
    if (copied == 0) break;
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

}  // namespace

OsError ReplaceByCopy(Os& os, const std::string& source,
                      const std::string& target, const ReadVersions* versions) {
  return Replacement(os, versions).Run(source, target);
}

bool IsTemporaryName(std::string_view name) {
  if (name.size() != kTemporaryPrefix.size() + kTemporaryDigits +
                         kTemporarySuffix.size() ||
      !name.starts_with(kTemporaryPrefix) ||
      !name.ends_with(kTemporarySuffix)) {
    return false;
  }
  const std::string_view digits =
      name.substr(kTemporaryPrefix.size(), kTemporaryDigits);
  for (char c : digits) {
    if (!IsLowerHexDigit(c)) return false;
  }
  return true;
}

void RemoveStaleTemporaries(Os& os, const std::string& directory) {
  std::vector<std::string> names;
  if (os.ListDirectory(directory, &names) != OsError::kNone) return;
  for (const std::string& name : names) {
    if (IsTemporaryName(name)) os.Remove(os.JoinName(directory, name));
  }
}

}  // namespace runtime
