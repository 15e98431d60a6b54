// Symbolic links and other reparse points on Windows.
#include <optional>
#include <string>

#include "runtime/os/win32.h"

namespace runtime::win32 {
namespace {

/// The name of the file that `target`, a symbolic link or other reparse
/// point, finally stands for.
OsError ResolveLink(const std::string& target, std::string* resolved) {
  HANDLE link =
      CreateFileW(Wide(target).c_str(), 0,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (link == INVALID_HANDLE_VALUE) return LastError();
  const std::optional<std::wstring> name = FilledText([link](wchar_t* buffer,
                                                             DWORD size) {
    return GetFinalPathNameByHandleW(link, buffer, size, FILE_NAME_NORMALIZED);
  });
  const OsError error = name ? OsError::kNone : LastError();
  CloseHandle(link);
  if (name) *resolved = Narrow(*name);
  return error;
}

}  // namespace

/// Follows `target` to the file it stands for, as Os::ResolveLinks
/// describes: renaming over a link would replace the link.
OsError FollowLinks(const std::string& target, std::string* resolved) {
  const DWORD attributes = GetFileAttributesW(Wide(target).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    *resolved = target;
    return OsError::kNone;
  }
  return ResolveLink(target, resolved);
}

}  // namespace runtime::win32
