// The steps of a crash-safe copy on Windows.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "runtime/os/temporary_name.h"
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
  return MakeNewFile(name, FILE_SHARE_DELETE, &plan, handle);
}

namespace {

/// The serial number of the volume of the current directory; 0 where it
/// cannot be told.
std::uint64_t CurrentVolumeSerial() {
  HANDLE directory =
      CreateFileW(L".", FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (directory == INVALID_HANDLE_VALUE) return 0;
  BY_HANDLE_FILE_INFORMATION information;
  const bool known = GetFileInformationByHandle(directory, &information);
  CloseHandle(directory);
  return known ? information.dwVolumeSerialNumber : 0;
}

}  // namespace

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
  // The handle of a file that this run made tells no volume under Wine,
  // where another handle of the same file does: the volume of the run's
  // directory stands in for it. A file on another volume then seems to
  // change, and a check of its version fails safe.
  std::uint64_t serial = information.dwVolumeSerialNumber;
  if (serial == 0) serial = CurrentVolumeSerial();
  *identity = FileIdentity{
      serial, join(information.nFileIndexHigh, information.nFileIndexLow),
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

namespace {

/// The full name `name` as the system's own calls take it, in its
/// namespace of devices.
std::wstring SystemName(std::wstring name) {
  std::replace(name.begin(), name.end(), L'/', L'\\');
  if (name.starts_with(L"\\\\?\\") || name.starts_with(L"\\\\.\\")) {
    return L"\\??\\" + name.substr(4);
  }
  if (name.starts_with(L"\\\\")) return L"\\??\\UNC\\" + name.substr(2);
  return L"\\??\\" + name;
}

/// Gives the file open as `file` (with delete access) the full name
/// `full`, in place of any file of that name when `replace`.
OsError RenameOpenFile(HANDLE file, const std::wstring& full, bool replace) {
  const std::wstring name = SystemName(full);
  const std::size_t bytes = name.size() * sizeof(wchar_t);
  // Zeroed: the name ends in a NUL as well.
  std::unique_ptr<char[]> block(
      new (std::nothrow) char[sizeof(FILE_RENAME_INFO) + bytes]());
  if (!block) return OsError::kOutOfMemory;
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(block.get());
  *rename = {};
  rename->ReplaceIfExists = replace;
  rename->FileNameLength = static_cast<DWORD>(bytes);
  std::memcpy(rename->FileName, name.data(), bytes);
  return SetFileInformationByHandle(file, FileRenameInfo, rename,
                                    static_cast<DWORD>(sizeof *rename + bytes))
             ? OsError::kNone
             : LastError();
}

/// Removes the file open as `file`, with delete access, once it is closed.
void RemoveOpenFile(HANDLE file) {
  FILE_DISPOSITION_INFO disposition = {TRUE};
  SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                             sizeof disposition);
}

/// Whether `a` and `b` are one version of one file: the file, its size and
/// its last write. The time of its last change moves with a rename.
bool SameVersion(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.file == b.file && a.size == b.size &&
         a.modified == b.modified;
}

/// What refuses the open of `target` for its removal: another program that
/// has it open (kSharingViolation, as where its sharing refuses it; a name
/// that gives nothing any more lost its file to that program too), or the
/// file's own access.
OsError RefusedRemoval() {
  const DWORD code = GetLastError();
  return code == ERROR_FILE_NOT_FOUND ? OsError::kSharingViolation
                                      : Translate(code);
}

/// Ends `hold`, opens the file that the name `to` gives now for its
/// removal as `*old`, where it is the very version held, and moves it
/// through that handle to a private name in its directory that tells
/// `to`'s, so that a later run puts an old file that a crash left there
/// back in its place.
OsError PutHeldAside(const std::string& to, Handle hold, HANDLE* old) {
  FileIdentity held;
  const OsError identified = IdentifyFile(ToWin32(hold), &held);
  CloseHandle(ToWin32(hold));
  if (identified != OsError::kNone) return identified;
  // Shared with readers alone, as the hold was.
  *old = CreateFileW(Wide(to).c_str(), DELETE | FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (*old == INVALID_HANDLE_VALUE) return RefusedRemoval();
  FileIdentity now;
  OsError error = IdentifyFile(*old, &now);
  if (error == OsError::kNone && !SameVersion(now, held)) {
    error = OsError::kSharingViolation;
  }
  if (error == OsError::kNone) {
    const std::string name = to.substr(to.find_last_of("\\/") + 1);
    error = RenameOpenFile(*old, Wide(JoinName(ParentOf(to), AsideName(name))),
                           true);
  }
  if (error != OsError::kNone) CloseHandle(*old);
  return error;
}

}  // namespace

/// Os::RenameOver. The system renames no file over one that is open, so
/// the hold must end first, and a program that saves by a rename may then
/// put its own file in the name. So the target is not replaced in one
/// step: the file that the name gives is opened again and compared with
/// the held one, moved through that very handle to a private name, and
/// the new file takes the name only while no file has it, written
/// through. A save that lands at any moment stays: before the move it is
/// seen and left alone, after it the name is taken and the new file keeps
/// its own. The old file is then removed, or, where the new file could not
/// take the name, given it back. A crash in between leaves it at its
/// private name (AsideName), which the next run gives back.
OsError RenameAndRelease(const std::string& from, const std::string& to,
                         Handle hold) {
  const std::wstring target = Wide(to);
  if (hold == kNoHandle) {
    return MoveFileExW(Wide(from).c_str(), target.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? OsError::kNone
               : LastError();
  }
  HANDLE old = INVALID_HANDLE_VALUE;
  if (const OsError error = PutHeldAside(to, hold, &old);
      error != OsError::kNone) {
    return error;
  }
  if (!MoveFileExW(Wide(from).c_str(), target.c_str(),
                   MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = GetLastError();
    // Another file took the name meanwhile: it stays, and the old one,
    // which it replaces, goes. Otherwise the old file gets its name back,
    // or keeps its private one, for the next run, where even that fails.
    const bool taken =
        code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS;
    if (taken) {
      RemoveOpenFile(old);
    } else {
      RenameOpenFile(old, target, false);
    }
    CloseHandle(old);
    return taken ? OsError::kSharingViolation : Translate(code);
  }
  RemoveOpenFile(old);
  CloseHandle(old);
  return OsError::kNone;
}

}  // namespace runtime::win32
