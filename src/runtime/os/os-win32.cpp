// The operating-system seam for 64-bit Windows, straight on the Win32 API.
//
// Names are case-insensitive and the read-only attribute is native here, so
// most calls go to the system as they are and only the error codes need
// translating. Names are UTF-8 above the seam and go to the system in
// UTF-16, through the wide-character calls, so that a path outside the
// ANSI code page names what it says. This is the only file that includes
// <windows.h>.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/ascii.h"
#include "runtime/os/os.h"

namespace runtime {
namespace {

/// The most one ReadFile or WriteFile call is asked to move.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;
/// The most one CopyBlock moves.
constexpr std::size_t kCopyBuffer = 256 * 1024;
/// The target attributes a replacing copy carries over; read-only targets
/// are refused, so that one never needs carrying.
constexpr DWORD kKeptAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
    FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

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

/// The text that `fill(buffer, size)` puts in a buffer, for the calls that
/// answer the length written, the size needed (NUL included) when the
/// buffer is too small, or 0 on failure; nothing on failure.
template <typename Fill>
std::optional<std::wstring> FilledText(Fill fill) {
  std::wstring text(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = fill(text.data(), static_cast<DWORD>(text.size()));
    if (length == 0) return std::nullopt;
    const bool fits = length < text.size();
    text.resize(length);
    if (fits) return text;
  }
}

/// The current directory, or nothing when the system cannot tell it.
std::optional<std::wstring> CurrentDirectory() {
  return FilledText([](wchar_t* buffer, DWORD size) {
    return GetCurrentDirectoryW(size, buffer);
  });
}

/// One Win32 error code and what it means above the seam.
struct ErrorMapping {
  DWORD code;
  OsError error;
};

/// Every Win32 error code with a meaning of its own; the rest are kOther.
constexpr ErrorMapping kErrorTable[] = {
    {ERROR_FILE_NOT_FOUND, OsError::kNotFound},
    {ERROR_PATH_NOT_FOUND, OsError::kPathNotFound},
    {ERROR_INVALID_NAME, OsError::kPathNotFound},
    {ERROR_BAD_PATHNAME, OsError::kPathNotFound},
    {ERROR_FILENAME_EXCED_RANGE, OsError::kPathNotFound},
    {ERROR_ACCESS_DENIED, OsError::kAccessDenied},
    {ERROR_SHARING_VIOLATION, OsError::kSharingViolation},
    {ERROR_LOCK_VIOLATION, OsError::kSharingViolation},
    {ERROR_TOO_MANY_OPEN_FILES, OsError::kNoHandles},
    {ERROR_DISK_FULL, OsError::kDiskFull},
    {ERROR_HANDLE_DISK_FULL, OsError::kDiskFull},
    {ERROR_WRITE_PROTECT, OsError::kWriteProtected},
    {ERROR_INVALID_DRIVE, OsError::kDeviceUnavailable},
    {ERROR_BAD_UNIT, OsError::kDeviceUnavailable},
    {ERROR_DEV_NOT_EXIST, OsError::kDeviceUnavailable},
    {ERROR_NOT_READY, OsError::kNotReady},
    {ERROR_NOT_DOS_DISK, OsError::kBadMedium},
    {ERROR_SECTOR_NOT_FOUND, OsError::kBadMedium},
    {ERROR_UNRECOGNIZED_MEDIA, OsError::kBadMedium},
    {ERROR_WRITE_FAULT, OsError::kWriteFault},
    {ERROR_CRC, OsError::kIoError},
    {ERROR_READ_FAULT, OsError::kIoError},
    {ERROR_GEN_FAILURE, OsError::kIoError},
    {ERROR_NOT_ENOUGH_MEMORY, OsError::kOutOfMemory},
    {ERROR_OUTOFMEMORY, OsError::kOutOfMemory},
    {ERROR_FILE_EXISTS, OsError::kAlreadyExists},
    {ERROR_ALREADY_EXISTS, OsError::kAlreadyExists},
};

/// What a failed call's Win32 error code means; never kNone.
OsError Translate(DWORD code) {
  for (const ErrorMapping& mapping : kErrorTable) {
    if (mapping.code == code) return mapping.error;
  }
  return OsError::kOther;
}

/// What the calling thread's last Win32 error means; never kNone.
OsError LastError() { return Translate(GetLastError()); }

/// Closes the handle it holds when it goes.
struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

HANDLE ToWin32(Handle handle) { return reinterpret_cast<HANDLE>(handle); }

/// The size of the next transfer of at most `remaining` bytes.
DWORD TransferSize(std::size_t remaining) {
  return static_cast<DWORD>(std::min(remaining, kMaxTransfer));
}

/// Writes all `size` bytes; `*count` tells how many went out, also on error.
OsError WriteAll(HANDLE handle, const char* data, std::size_t size,
                 std::size_t* count) {
  *count = 0;
  while (*count < size) {
    const DWORD wanted = TransferSize(size - *count);
    DWORD written = 0;
    if (!WriteFile(handle, data + *count, wanted, &written, nullptr)) {
      return LastError();
    }
    *count += written;
    // A disk file takes fewer bytes than offered only when it has no room.
    if (written < wanted) return OsError::kDiskFull;
  }
  return OsError::kNone;
}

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
  if (start == 3 && (*full)[0] >= 'a' && (*full)[0] <= 'z') {
    (*full)[0] = static_cast<char>((*full)[0] - 'a' + 'A');
  }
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

/// Whether `name` is an existing file with the read-only attribute. The
/// system refuses to write or remove such a file by itself, except under
/// Wine run by root, where the attribute is a permission bit that root
/// passes; asking first gives the same answer everywhere.
bool IsReadOnlyFile(const std::string& name) {
  const DWORD attributes = GetFileAttributesW(Wide(name).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) ==
             FILE_ATTRIBUTE_READONLY;
}

char UpperAsciiCase(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

/// Whether the standard handle `which` is a console rather than a file or
/// pipe: only a console has a console mode.
bool IsConsole(DWORD which) {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

/// Whether a key press is a lone shift, lock or Windows key, which gives no
/// key of its own to a program waiting for one.
bool IsModifierKey(WORD virtual_key) {
  switch (virtual_key) {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL:
    case VK_LWIN:
    case VK_RWIN:
      return true;
    default:
      return false;
  }
}

wchar_t UpperAsciiWide(wchar_t c) {
  return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

/// The name of the environment entry `entry`; the name of an entry such
/// as "=C:=C:\GAMES" begins with its '='.
std::wstring_view EntryName(std::wstring_view entry) {
  return entry.substr(0, entry.find(L'=', 1));
}

/// Compares the names `a` and `b` as the system orders its environment,
/// without regard to ASCII letter case.
int CompareNames(std::wstring_view a, std::wstring_view b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const wchar_t upper_a = UpperAsciiWide(a[i]);
    const wchar_t upper_b = UpperAsciiWide(b[i]);
    if (upper_a != upper_b) return upper_a < upper_b ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

/// The environment block for the command interpreter: the program's own,
/// in its order, with COPYCMD=/Y in place of any COPYCMD entry. cmd.exe's
/// copy then never asks before it overwrites a file, a question that
/// nobody would see behind "> nul" and that would keep the run waiting.
std::wstring InterpreterEnvironment() {
  constexpr std::wstring_view kCopyCmd = L"COPYCMD";
  constexpr std::wstring_view kOverwrite = L"COPYCMD=/Y";
  std::wstring block;
  bool placed = false;
  const auto place_overwrite = [&] {
    block.append(kOverwrite).push_back(L'\0');
    placed = true;
  };
  if (wchar_t* strings = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = strings; *entry != L'\0';
         entry += std::wcslen(entry) + 1) {
      const std::wstring_view name = EntryName(entry);
      const int order = CompareNames(name, kCopyCmd);
      if (order == 0) continue;
      if (order > 0 && !placed) place_overwrite();
      block.append(entry).push_back(L'\0');
    }
    FreeEnvironmentStringsW(strings);
  }
  if (!placed) place_overwrite();
  block.push_back(L'\0');
  return block;
}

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

/// Creates the new file `name` as Os::CreateNew describes. WRITE_DAC lets
/// CopyAttributes give it the access control list of the file it replaces.
OsError CreateNewFile(const std::string& name, Handle* handle) {
  HANDLE created =
      CreateFileW(Wide(name).c_str(), GENERIC_READ | GENERIC_WRITE | WRITE_DAC,
                  0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (created == INVALID_HANDLE_VALUE) return LastError();
  *handle = reinterpret_cast<Handle>(created);
  return OsError::kNone;
}

/// Refuses `handle` unless it is open on a file on a disk.
OsError CheckDiskFile(HANDLE handle) {
  const DWORD type = GetFileType(handle);
  if (type == FILE_TYPE_DISK) return OsError::kNone;
  return type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR
             ? LastError()
             : OsError::kAccessDenied;
}

/// Copies up to `max` bytes from `from` to `to` through `*buffer`, made on
/// demand, as Os::CopyBlock describes.
OsError CopySome(HANDLE from, HANDLE to, std::size_t max, std::size_t* copied,
                 std::unique_ptr<char[]>* buffer) {
  *copied = 0;
  if (!*buffer) buffer->reset(new (std::nothrow) char[kCopyBuffer]);
  if (!*buffer) return OsError::kOutOfMemory;
  DWORD got = 0;
  if (!ReadFile(from, buffer->get(),
                static_cast<DWORD>(std::min<std::size_t>(max, kCopyBuffer)),
                &got, nullptr)) {
    return LastError();
  }
  return WriteAll(to, buffer->get(), got, copied);
}

/// Whether a failure to keep an access control list was only the volume
/// having none.
OsError UnlessUnsupported(DWORD code) {
  return code == ERROR_NOT_SUPPORTED ? OsError::kNone : Translate(code);
}

/// Gives the file `to` the access control list of the file `from`, so a
/// replaced file keeps who may use it.
OsError CopyAccessControl(HANDLE from, HANDLE to) {
  DWORD needed = 0;
  GetKernelObjectSecurity(from, DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
  if (needed == 0) return UnlessUnsupported(GetLastError());
  std::vector<char> descriptor(needed);
  if (!GetKernelObjectSecurity(from, DACL_SECURITY_INFORMATION,
                               descriptor.data(), needed, &needed) ||
      !SetKernelObjectSecurity(to, DACL_SECURITY_INFORMATION,
                               descriptor.data())) {
    return UnlessUnsupported(GetLastError());
  }
  return OsError::kNone;
}

/// Gives `to` the kept attributes and the access control list of `from`.
OsError CopyFileAttributes(HANDLE from, HANDLE to) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(from, &information)) return LastError();
  // Times left 0 stay as they are.
  FILE_BASIC_INFO basic = {};
  basic.FileAttributes = information.dwFileAttributes & kKeptAttributes;
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(to, FileBasicInfo, &basic, sizeof basic)) {
    return LastError();
  }
  return CopyAccessControl(from, to);
}

/// Opens the existing file `target` as Os::HoldTarget describes. The hold
/// reads only attributes and the access control list, which share with
/// every other open, so it keeps nobody out: a file held open here could
/// not be replaced by RenameOver.
OsError HoldFile(const std::string& target, Handle* hold) {
  const std::wstring name = Wide(target);
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return LastError();
  if ((attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) !=
      0) {
    return OsError::kAccessDenied;
  }
  HANDLE opened =
      CreateFileW(name.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return LastError();
  if (const OsError error = CheckDiskFile(opened); error != OsError::kNone) {
    CloseHandle(opened);
    return error;
  }
  *hold = reinterpret_cast<Handle>(opened);
  return OsError::kNone;
}

/// Lets go of `hold`, then gives `from` the name `to`; the write-through
/// flag returns only once the new name is on the disk.
OsError RenameAndRelease(const std::string& from, const std::string& to,
                         Handle hold) {
  if (hold != kNoHandle) CloseHandle(ToWin32(hold));
  if (!MoveFileExW(Wide(from).c_str(), Wide(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return LastError();
  }
  return OsError::kNone;
}

class Win32Os final : public Os {
 public:
  Win32Os()
      : stdout_is_console_(IsConsole(STD_OUTPUT_HANDLE)),
        stdin_is_console_(IsConsole(STD_INPUT_HANDLE)) {}

  ~Win32Os() override {
    if (run_lock_ != nullptr) CloseHandle(run_lock_);
  }

  StartupCheck CheckStartup() override { return StartupCheck::kOk; }

  void HoldRunLock() override {
    // A mutex named after the current directory, spelled in any case; the
    // system hands it on when its holder ends, however it ends.
    const std::optional<std::wstring> directory = CurrentDirectory();
    if (!directory) return;
    std::uint64_t hash = 14695981039346656037u;  // FNV-1a
    for (const char c : Narrow(*directory)) {
      hash = (hash ^ static_cast<unsigned char>(FoldAsciiCase(c))) *
             1099511628211u;
    }
    wchar_t name[64];
    std::swprintf(name, std::size(name), L"mw_inst3-run-%016llx",
                  static_cast<unsigned long long>(hash));
    run_lock_ = CreateMutexW(nullptr, FALSE, name);
    if (run_lock_ != nullptr) WaitForSingleObject(run_lock_, INFINITE);
  }

  void ReleaseRunLock() override {
    if (run_lock_ == nullptr) return;
    ReleaseMutex(run_lock_);
    CloseHandle(run_lock_);
    run_lock_ = nullptr;
  }

  std::string FullName(std::string_view name) override {
    const std::wstring relative = Wide(name);
    const std::optional<std::wstring> full =
        FilledText([&relative](wchar_t* buffer, DWORD size) {
          return GetFullPathNameW(relative.c_str(), size, buffer, nullptr);
        });
    // Only a name the system cannot parse at all fails; it stays as it is
    // and the open that follows reports it.
    if (!full) return std::string(name);
    std::string spelled = Narrow(*full);
    AdoptSpelling(&spelled);
    return spelled;
  }

  // The system counts a path in UTF-16 code units.
  std::size_t NameLength(const std::string& full_name) override {
    return Wide(full_name).size();
  }

  OsError Open(const std::string& full_name, Access access,
               Handle* handle) override {
    DWORD desired = 0;
    DWORD share = 0;
    switch (access) {
      case Access::kRead:
        desired = GENERIC_READ;
        share = FILE_SHARE_READ;
        break;
      case Access::kWrite:
        desired = GENERIC_WRITE;
        break;
      case Access::kReadWrite:
        desired = GENERIC_READ | GENERIC_WRITE;
        break;
    }
    if (access != Access::kRead && IsReadOnlyFile(full_name)) {
      return OsError::kAccessDenied;
    }
    // Like a compatibility-mode open under file sharing: readers may share a
    // file with other readers, and a writer has it to itself, so another
    // process's conflicting open fails with a sharing violation. The same
    // holds between two handles of this program, unlike in that mode; a file
    // closed can be opened again at once, which is all the program needs.
    HANDLE opened =
        CreateFileW(Wide(full_name).c_str(), desired, share, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return LastError();
    *handle = reinterpret_cast<Handle>(opened);
    return OsError::kNone;
  }

  OsError Create(const std::string& full_name, Handle* handle) override {
    if (IsReadOnlyFile(full_name)) return OsError::kAccessDenied;
    HANDLE created =
        CreateFileW(Wide(full_name).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (created == INVALID_HANDLE_VALUE) return LastError();
    *handle = reinterpret_cast<Handle>(created);
    return OsError::kNone;
  }

  OsError Read(Handle handle, char* buffer, std::size_t size,
               std::size_t* count) override {
    *count = 0;
    DWORD got = 0;
    // A disk file fills the whole request except at its end.
    if (!ReadFile(ToWin32(handle), buffer, TransferSize(size), &got, nullptr)) {
      return LastError();
    }
    *count = got;
    return OsError::kNone;
  }

  OsError Write(Handle handle, const char* data, std::size_t size,
                std::size_t* count) override {
    return WriteAll(ToWin32(handle), data, size, count);
  }

  OsError Seek(Handle handle, std::int64_t offset, SeekOrigin origin,
               std::int64_t* position) override {
    DWORD method = FILE_BEGIN;
    switch (origin) {
      case SeekOrigin::kBegin:
        method = FILE_BEGIN;
        break;
      case SeekOrigin::kCurrent:
        method = FILE_CURRENT;
        break;
      case SeekOrigin::kEnd:
        method = FILE_END;
        break;
    }
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    LARGE_INTEGER reached;
    if (!SetFilePointerEx(ToWin32(handle), distance, &reached, method)) {
      return LastError();
    }
    *position = reached.QuadPart;
    return OsError::kNone;
  }

  OsError Truncate(Handle handle) override {
    return SetEndOfFile(ToWin32(handle)) ? OsError::kNone : LastError();
  }

  OsError Close(Handle handle) override {
    return CloseHandle(ToWin32(handle)) ? OsError::kNone : LastError();
  }

  bool IsReadOnly(const std::string& full_name) override {
    return IsReadOnlyFile(full_name);
  }

  void ClearReadOnly(const std::string& full_name) override {
    const std::wstring name = Wide(full_name);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    const DWORD cleared = attributes & ~FILE_ATTRIBUTE_READONLY;
    SetFileAttributesW(name.c_str(),
                       cleared != 0 ? cleared : FILE_ATTRIBUTE_NORMAL);
  }

  OsError Remove(const std::string& full_name) override {
    if (IsReadOnlyFile(full_name)) return OsError::kAccessDenied;
    return DeleteFileW(Wide(full_name).c_str()) ? OsError::kNone : LastError();
  }

  // A new file inherits its directory's access control list, as a copy by
  // cmd.exe does; there are no permission bits to give or take.
  OsError TakeAccess(Handle, Handle) override { return OsError::kNone; }
  OsError LimitAccess(Handle, Handle) override { return OsError::kNone; }
  OsError GiveNormalAccess(Handle) override { return OsError::kNone; }

  std::string DirectoryOf(const std::string& full_name) override {
    return ParentOf(full_name);
  }
  std::string JoinName(const std::string& directory,
                       std::string_view name) override {
    return runtime::JoinName(directory, name);
  }
  OsError ListDirectory(const std::string& directory,
                        std::vector<std::string>* names) override {
    return ListEntries(directory, names);
  }
  OsError ResolveLinks(const std::string& full_name,
                       std::string* resolved) override {
    return FollowLinks(full_name, resolved);
  }
  OsError CheckRegular(Handle handle) override {
    return CheckDiskFile(ToWin32(handle));
  }
  OsError CreateNew(const std::string& full_name, Handle* handle) override {
    return CreateNewFile(full_name, handle);
  }
  OsError CopyBlock(Handle from, Handle to, std::size_t max,
                    std::size_t* copied) override {
    return CopySome(ToWin32(from), ToWin32(to), max, copied, &copy_buffer_);
  }
  OsError Flush(Handle handle) override {
    return FlushFileBuffers(ToWin32(handle)) ? OsError::kNone : LastError();
  }
  OsError CopyAttributes(Handle from, Handle to) override {
    return CopyFileAttributes(ToWin32(from), ToWin32(to));
  }
  OsError HoldTarget(Handle /*source*/, const std::string& target,
                     Handle* hold) override {
    *hold = kNoHandle;
    return HoldFile(target, hold);
  }
  OsError RenameOver(const std::string& from, const std::string& to,
                     Handle hold) override {
    return RenameAndRelease(from, to, hold);
  }
  // MoveFileEx with MOVEFILE_WRITE_THROUGH has already put the new name
  // on the disk, and the system offers no flush of a directory.
  OsError SyncDirectory(const std::string&) override { return OsError::kNone; }

  bool StdoutIsConsole() override { return stdout_is_console_; }
  bool StdinIsConsole() override { return stdin_is_console_; }

  void WriteStdout(std::string_view bytes) override {
    std::size_t written = 0;
    WriteAll(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), bytes.size(),
             &written);
  }

  std::optional<int> CursorColumn() override {
    CONSOLE_SCREEN_BUFFER_INFO screen;
    if (!stdout_is_console_ ||
        !GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &screen)) {
      return std::nullopt;
    }
    return screen.dwCursorPosition.X;
  }

  void PauseBriefly() override { Sleep(200); }

  bool ConsoleClosesWithProgram() override {
    // Room for two: a second process attached is all this needs to know.
    DWORD attached[2];
    return GetConsoleProcessList(attached, 2) == 1;
  }

  void TitleConsoleWindow(const std::string& title) override {
    SetConsoleTitleW(Wide(title).c_str());
  }

  void AwaitKey() override {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    // Input that is not a console has no keys to wait for.
    if (!GetConsoleMode(input, &mode)) return;
    // Key events arrive whatever the mode; leaving out mouse and window
    // events only spares the loop below.
    SetConsoleMode(input, mode & ~(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
                                   ENABLE_MOUSE_INPUT | ENABLE_WINDOW_INPUT));
    FlushConsoleInputBuffer(input);
    INPUT_RECORD record;
    DWORD got = 0;
    while (ReadConsoleInputW(input, &record, 1, &got)) {
      if (got == 1 && record.EventType == KEY_EVENT &&
          record.Event.KeyEvent.bKeyDown &&
          !IsModifierKey(record.Event.KeyEvent.wVirtualKeyCode)) {
        break;
      }
    }
    SetConsoleMode(input, mode);
  }

  std::vector<std::string> Environment() override {
    std::vector<std::string> entries;
    wchar_t* block = GetEnvironmentStringsW();
    if (block == nullptr) return entries;
    for (const wchar_t* entry = block; *entry != L'\0';
         entry += std::wcslen(entry) + 1) {
      // Entries such as "=C:=C:\GAMES" are the command processor's record of
      // each drive's current directory, with no name: not variables.
      if (entry[0] == L'=') continue;
      // Names ignore letter case here, and the system spells the
      // interpreter's "ComSpec"; in capitals, as the DOS SET command wrote
      // every name, it is found as COMSPEC.
      std::string variable = Narrow(entry);
      const auto name_end =
          variable.begin() + std::min(variable.find('='), variable.size());
      std::transform(variable.begin(), name_end, variable.begin(),
                     UpperAsciiCase);
      entries.push_back(std::move(variable));
    }
    FreeEnvironmentStringsW(block);
    return entries;
  }

  std::optional<std::string> DefaultInterpreter() override {
    const std::optional<std::wstring> directory = CurrentDirectory();
    // A network path as current directory has no current drive to name.
    if (!directory || directory->size() < 2 || (*directory)[1] != L':') {
      return std::nullopt;
    }
    return Narrow(directory->substr(0, 2)) + "\\COMMAND.COM";
  }

  OsError RunInterpreter(const std::string& interpreter,
                         const std::string& command) override {
    // The program name is quoted so that a space in it does not split it;
    // the command goes on the line exactly as given.
    const std::wstring program = Wide(interpreter);
    std::wstring line = L"\"" + program + L"\" /C " + Wide(command);
    std::wstring environment = InterpreterEnvironment();
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr,
                        &startup, &process)) {
      return LastError();
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return OsError::kNone;
  }

 private:
  const bool stdout_is_console_;
  const bool stdin_is_console_;
  HANDLE run_lock_ = nullptr;
  /// The buffer that copies pass through.
  std::unique_ptr<char[]> copy_buffer_;
};

}  // namespace

std::unique_ptr<Os> MakeSystemOs() { return std::make_unique<Win32Os>(); }

}  // namespace runtime
