// The steps of a crash-safe copy on Windows.
#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "runtime/os/win32.h"

namespace runtime::win32 {

/// Creates the new file `name` as Os::CreateNew describes. It has its
/// security and attributes from the moment it exists, never the
/// directory's list, which may grant more than the file whose bytes it is
/// to receive. Sharing it for deletion lets an interruption remove it
/// while it is open.
OsError CreateNewFile(const std::string& name, HANDLE model, HANDLE like,
                      Handle* handle) {
  NewFileAccess plan;
  if (const OsError error = PlanNewFileAccess(model, like, &plan);
      error != OsError::kNone) {
    return error;
  }
  HANDLE created = CreateFileW(Wide(name).c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_DELETE, plan.security.attributes(),
                               CREATE_NEW, plan.attributes, nullptr);
  if (created == INVALID_HANDLE_VALUE) return LastError();
  *handle = reinterpret_cast<Handle>(created);
  return OsError::kNone;
}

OsError IdentifyFile(HANDLE handle, FileIdentity* identity) {
  BY_HANDLE_FILE_INFORMATION information;
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandle(handle, &information) ||
      !GetFileInformationByHandleEx(handle, FileBasicInfo, &basic,
                                    sizeof basic)) {
    return LastError();
  }
  const auto join = [](DWORD high, DWORD low) {
    return (static_cast<std::uint64_t>(high) << 32) | low;
  };
  *identity =
      FileIdentity{information.dwVolumeSerialNumber,
                   join(information.nFileIndexHigh, information.nFileIndexLow),
                   join(information.nFileSizeHigh, information.nFileSizeLow),
                   basic.LastWriteTime.QuadPart, basic.ChangeTime.QuadPart};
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
  if (!*buffer) buffer->reset(new (std::nothrow) char[kCopyBlockSize]);
  if (!*buffer) return OsError::kOutOfMemory;
  DWORD got = 0;
  if (!ReadFile(from, buffer->get(),
                static_cast<DWORD>(std::min<std::size_t>(max, kCopyBlockSize)),
                &got, nullptr)) {
    return LastError();
  }
  return WriteAll(to, buffer->get(), got, copied);
}

/// Opens the existing file `target` as Os::HoldTarget describes. Only an
/// open for data or deletion takes part in a file's sharing, so the hold
/// reads the data and shares the file with readers alone: until the
/// rename, which closes it first, no other program writes the target,
/// removes it or renames another file over it, and one that writes it
/// already keeps the hold from being had. Readers stay welcome, the copy's
/// own source among them. A target that this account may replace but not
/// read (a copy's list gives it write and delete access only, and Rune.ini's
/// list may have changed since) is held by its attributes and list alone,
/// which keeps nobody out, so that its own files never block a later run.
OsError HoldFile(const std::string& target, Handle* hold) {
  const std::wstring name = Wide(target);
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return LastError();
  if ((attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) !=
      0) {
    return OsError::kAccessDenied;
  }
  const auto open = [&name](DWORD access, DWORD share) {
    return CreateFileW(name.c_str(),
                       access | FILE_READ_ATTRIBUTES | READ_CONTROL, share,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  HANDLE opened = open(FILE_READ_DATA, FILE_SHARE_READ);
  if (opened == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
    opened = open(0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  }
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

}  // namespace runtime::win32
