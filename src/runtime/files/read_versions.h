// The versions of the files a run has read, so that a copy or replace of
// one goes ahead only while it is still the file that was read: a change
// another program makes meanwhile (a game saving its settings) is never
// overwritten.
#pragma once

#include <map>
#include <string>

#include "runtime/os/os.h"

namespace runtime {

class ReadVersions {
 public:
  /// Takes the file `full_name`, open as `handle`, as the version read.
  OsError Note(Os& os, const std::string& full_name, Handle handle);
  /// The version noted for `full_name`, or none.
  const FileIdentity* Find(const std::string& full_name) const;
  /// kNone when `handle`, open on `full_name`, is the version noted or
  /// none was noted; kSharingViolation when the file changed since.
  OsError Check(Os& os, const std::string& full_name, Handle handle) const;
  /// Check, where `now` is what the file is now.
  OsError Check(const std::string& full_name, const FileIdentity& now) const;
  /// The program itself replaced `full_name`, which is no longer the file
  /// read.
  void Forget(const std::string& full_name) { versions_.erase(full_name); }

 private:
  std::map<std::string, FileIdentity> versions_;
};

}  // namespace runtime
