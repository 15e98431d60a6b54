/*
 * Remembers one file identity per full name and compares it with the file's present one; a name
 * without a note passes.
 */
#include "runtime/files/read_versions.h"

namespace runtime {

OsError ReadVersions::Note(Os& os, const std::string& full_name,
                           Handle handle) {
  FileIdentity identity;
  if (const OsError error = os.Identify(handle, &identity);
      error != OsError::kNone) {
    return error;
  }
  // A later note replaces the earlier one, which stays when Identify fails.
  versions_[full_name] = identity;
  return OsError::kNone;
}

// The pointer lasts until the name is forgotten; noting the name again changes what it points to.
const FileIdentity* ReadVersions::Find(const std::string& full_name) const {
  const auto found = versions_.find(full_name);
  return found == versions_.end() ? nullptr : &found->second;
}

OsError ReadVersions::Check(Os& os, const std::string& full_name,
                            Handle handle) const {
  // Without a note, the file need not be identified, so no error can come from that.
  if (Find(full_name) == nullptr) return OsError::kNone;
  FileIdentity now;
  if (const OsError error = os.Identify(handle, &now);
      error != OsError::kNone) {
    return error;
  }
  return Check(full_name, now);
}

OsError ReadVersions::Check(const std::string& full_name,
                            const FileIdentity& now) const {
  const FileIdentity* noted = Find(full_name);
  return noted == nullptr || now == *noted ? OsError::kNone
                                           : OsError::kSharingViolation;
}

}  // namespace runtime
