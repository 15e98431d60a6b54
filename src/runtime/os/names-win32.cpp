// Names on Windows: UTF-8 and UTF-16, full names and their spelling, and
// the entries of a directory.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/ascii.h"
#include "runtime/os/device_paths.h"
#include "runtime/os/win32.h"

namespace runtime::win32 {
namespace {

/// The length of the root of the absolute name `full` (a drive, as in C:\ ,
/// or a network share, as in \\server\share\ ), or 0 for a device name or
/// anything else without directories below a root.
std::size_t RootLength(const std::string& full) {
  if (full.size() >= 3 && full[1] == ':' && full[2] == '\\') return 3;
  if (full.rfind("\\\\", 0) != 0 || full.rfind("\\\\.\\", 0) == 0 ||
      full.rfind("\\\\?\\", 0) == 0) {
    return 0;
  }
  const std::size_t share = full.find('\\', 2);
  if (share == std::string::npos) return 0;
  const std::size_t below = full.find('\\', share + 1);
  return below == std::string::npos ? 0 : below + 1;
}

/// Gives each component of the absolute name `full` that names an existing
/// entry that entry's own spelling, up to the first that names none. The
/// file system ignores letter case, so at most one entry matches.
void AdoptSpelling(std::string* full) {
  std::size_t start = RootLength(*full);
  if (start == 3) (*full)[0] = UpperAsciiCase((*full)[0]);
  while (start != 0 && start < full->size()) {
    std::size_t end = full->find('\\', start);
    if (end == std::string::npos) end = full->size();
    const std::string_view component(full->data() + start, end - start);
    // Wildcards would make the search a pattern; no entry has them anyway.
    if (component.find_first_of("*?") != std::string_view::npos) return;
    WIN32_FIND_DATAW found;
    HANDLE search =
        FindFirstFileExW(Wide(full->substr(0, end)).c_str(), FindExInfoBasic,
                         &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return;
    FindClose(search);
    // A short name finds the entry under its long one, which is not a
    // spelling of the same letters and stays as given.
    const std::string spelling = Narrow(found.cFileName);
    if (EqualIgnoringAsciiCase(spelling, component)) {
      full->replace(start, component.size(), spelling);
    }
    start = end + 1;
  }
}

}  // namespace

/// `text`, UTF-8, in UTF-16.
std::wstring Wide(std::string_view text) {
  if (text.empty()) return std::wstring();
  const int size = static_cast<int>(text.size());
  std::wstring wide(
      MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(),
                      static_cast<int>(wide.size()));
  return wide;
}

/// `text`, UTF-16, in UTF-8.
std::string Narrow(std::wstring_view text) {
  if (text.empty()) return std::string();
  const int size = static_cast<int>(text.size());
  std::string narrow(WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr,
                                         0, nullptr, nullptr),
                     '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(),
                      static_cast<int>(narrow.size()), nullptr, nullptr);
  return narrow;
}

/// The current directory, or nothing when the system cannot tell it.
std::optional<std::wstring> CurrentDirectory() {
  return FilledText([](wchar_t* buffer, DWORD size) {
    return GetCurrentDirectoryW(size, buffer);
  });
}

/// Os::FullName.
std::string FullNameOf(std::string_view name) {
  const std::wstring relative = Wide(name);
  const std::optional<std::wstring> full =
      FilledText([&relative](wchar_t* buffer, DWORD size) {
        return GetFullPathNameW(relative.c_str(), size, buffer, nullptr);
      });
  // Only a name the system cannot parse at all fails; it stays as it is
  // and the open that follows reports it.
  if (!full) return std::string(name);
  // A file named through a namespace of devices (`\\?\C:\...`) is the file
  // of its Win32 name, and spelled as one.
  std::string spelled = WithoutDevicePrefix(Narrow(*full));
  AdoptSpelling(&spelled);
  return spelled;
}

/// The directory part of the absolute name `full`, its root kept whole.
std::string ParentOf(const std::string& full) {
  const std::size_t separator = full.find_last_of("\\/");
  if (separator == std::string::npos) return ".";
  const std::size_t root = RootLength(full);
  return full.substr(0, separator < root ? root : separator);
}

/// `name` inside `directory`.
std::string JoinName(const std::string& directory, std::string_view name) {
  const bool ends_in_separator =
      !directory.empty() &&
      (directory.back() == '\\' || directory.back() == '/');
  return directory + (ends_in_separator ? "" : "\\") + std::string(name);
}

/// The names in `directory` but "." and "..".
OsError ListEntries(const std::string& directory,
                    std::vector<std::string>* names) {
  names->clear();
  WIN32_FIND_DATAW found;
  HANDLE search =
      FindFirstFileExW(Wide(JoinName(directory, "*")).c_str(), FindExInfoBasic,
                       &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    // A root directory has no "." or "..", and so may have nothing at all.
    return GetLastError() == ERROR_FILE_NOT_FOUND ? OsError::kNone
                                                  : LastError();
  }
  do {
    std::string name = Narrow(found.cFileName);
    if (name != "." && name != "..") names->push_back(std::move(name));
  } while (FindNextFileW(search, &found));
  const DWORD code = GetLastError();
  FindClose(search);
  return code == ERROR_NO_MORE_FILES ? OsError::kNone : Translate(code);
}

}  // namespace runtime::win32
