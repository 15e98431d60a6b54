#include "runtime/files.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "runtime/ascii.h"
#include "runtime/error.h"
#include "runtime/names.h"

namespace runtime {
namespace {

constexpr char kCarriageReturn = '\r';
constexpr char kLineFeed = '\n';
constexpr char kNul = '\0';
constexpr char kCtrlZ = '\x1a';

// Device failures that raise the same error in every file operation.
std::optional<ErrorNumber> DeviceError(OsError error) {
  switch (error) {
    case OsError::kWriteProtected:
      return ErrorNumber::kPermissionDenied;
    case OsError::kDeviceUnavailable:
      return ErrorNumber::kDeviceUnavailable;
    case OsError::kNotReady:
      return ErrorNumber::kDiskNotReady;
    case OsError::kBadMedium:
      return ErrorNumber::kDiskMediaError;
    case OsError::kWriteFault:
      return ErrorNumber::kDeviceFault;
    case OsError::kIoError:
      return ErrorNumber::kDeviceIoError;
    default:
      return std::nullopt;
  }
}

// The error of an open that was refused access or failed otherwise.
ErrorNumber OpenError(OsError error, ErrorNumber otherwise) {
  if (auto device = DeviceError(error)) return *device;
  switch (error) {
    case OsError::kPathNotFound:
      return ErrorNumber::kPathNotFound;
    case OsError::kSharingViolation:
      return ErrorNumber::kPermissionDenied;
    case OsError::kAccessDenied:
      return ErrorNumber::kPathFileAccessError;
    default:
      return otherwise;
  }
}

// The error of creating a file that did not exist; `otherwise` covers the
// failures the two kinds of open treat differently.
ErrorNumber CreateError(OsError error, ErrorNumber otherwise) {
  if (auto device = DeviceError(error)) return *device;
  switch (error) {
    case OsError::kPathNotFound:
      return ErrorNumber::kPathNotFound;
    case OsError::kNotFound:
      return ErrorNumber::kFileNotFound;
    case OsError::kAccessDenied:
      return ErrorNumber::kPathFileAccessError;
    case OsError::kSharingViolation:  // another run made it first
      return ErrorNumber::kPermissionDenied;
    case OsError::kDiskFull:  // no room left in the directory
      return ErrorNumber::kTooManyFiles;
    default:
      return otherwise;
  }
}

ErrorNumber WriteError(OsError error) {
  if (auto device = DeviceError(error)) return *device;
  switch (error) {
    case OsError::kDiskFull:
      return ErrorNumber::kDiskFull;
    case OsError::kSharingViolation:
      return ErrorNumber::kPermissionDenied;
    default:
      return ErrorNumber::kPathFileAccessError;
  }
}

ErrorNumber ReadError(OsError error) {
  if (auto device = DeviceError(error)) return *device;
  if (error == OsError::kSharingViolation) {
    return ErrorNumber::kPermissionDenied;
  }
  return ErrorNumber::kDeviceIoError;
}

bool IsSpecial(char c) {
  return c == kCarriageReturn || c == kLineFeed || c == kNul || c == kCtrlZ;
}

// The first byte of [begin, end) that the line rules treat specially, or
// `end`. The special bytes are all control characters, which lines hold
// few of, so eight bytes at a time are tested for one below 0x20 first.
const char* FindSpecial(const char* begin, const char* end) {
  static_assert(kCarriageReturn < 0x20 && kLineFeed < 0x20 && kNul < 0x20 &&
                kCtrlZ < 0x20);
  constexpr std::uint64_t kLowBits = 0x0101010101010101;
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  for (; end - begin >= 8; begin += 8) {
    std::uint64_t word;
    std::memcpy(&word, begin, sizeof word);
    // Nonzero exactly when some byte of the word is below 0x20.
    if (((word - kLowBits * 0x20) & ~word & kHighBits) == 0) continue;
    const char* special = std::find_if(begin, begin + 8, IsSpecial);
    if (special != begin + 8) return special;
  }
  return std::find_if(begin, end, IsSpecial);
}

bool IsRefusal(OsError error) {
  return error == OsError::kAccessDenied || error == OsError::kSharingViolation;
}

}  // namespace

FileTable::~FileTable() {
  for (auto& file : files_) {
    if (file) os_.Close(file->handle);
  }
}

void FileTable::CheckUnused(int number, const Where& where) const {
  if (number < 1 || number > kMaxFileNumber) {
    Raise(ErrorNumber::kBadFileNameOrNumber, where);
  }
  if (files_[number]) Raise(ErrorNumber::kFileAlreadyOpen, where);
}

FileTable::OpenFile& FileTable::Get(int number, const Where& where) {
  if (number < 1 || number > kMaxFileNumber || !files_[number]) {
    Raise(ErrorNumber::kBadFileNameOrNumber, where);
  }
  return *files_[number];
}

void FileTable::Install(int number, Mode mode, Handle handle,
                        std::string full_name) {
  // With an explicit OpenFile{}: clang 14 takes the nested type, whose
  // members have initializers, for one that cannot be default-constructed.
  OpenFile& file = files_[number].emplace(OpenFile{});
  file.mode = mode;
  file.handle = handle;
  file.full_name = std::move(full_name);
  if (mode != Mode::kRandom) file.buffer.resize(kTextBufferSize);
  file.truncate_pending = mode == Mode::kOutput;
}

std::optional<Handle> FileTable::FirstInput() const {
  for (const auto& file : files_) {
    if (file && file->mode == Mode::kInput) return file->handle;
  }
  return std::nullopt;
}

void FileTable::OpenInput(std::string_view name, int number,
                          const Where& where) {
  CheckUnused(number, where);
  std::string full_name = ResolveFileName(os_, name, where);
  Handle handle;
  OsError error = os_.Open(full_name, Access::kRead, &handle);
  if (error != OsError::kNone) {
    Raise(OpenError(error, ErrorNumber::kFileNotFound), where);
  }
  Install(number, Mode::kInput, handle, std::move(full_name));
}

void FileTable::OpenOutput(std::string_view name, int number,
                           const Where& where) {
  CheckUnused(number, where);
  std::string full_name = ResolveFileName(os_, name, where);
  for (const auto& file : files_) {
    if (file && EqualIgnoringAsciiCase(file->full_name, full_name)) {
      Raise(ErrorNumber::kFileAlreadyOpen, where);
    }
  }
  const std::optional<Handle> input = FirstInput();
  Handle handle;
  OsError error = os_.Open(full_name, Access::kWrite, &handle);
  if (error == OsError::kNotFound) {
    // The new file stays open: closed and opened again, it would be free
    // in between for another run to take, and to copy empty. Beside an
    // input it is made private, so that nobody opens it before it has the
    // input's access; an entry there now, where Open found no file, is a
    // link that names nothing, and no file is made at its end.
    error = input ? os_.CreateNew(full_name, &handle)
                  : os_.Create(full_name, &handle);
    if (error == OsError::kAlreadyExists) error = OsError::kAccessDenied;
    if (error != OsError::kNone) {
      Raise(CreateError(error, ErrorNumber::kTooManyFiles), where);
    }
  }
  if (error != OsError::kNone) {
    Raise(OpenError(error, ErrorNumber::kTooManyFiles), where);
  }
  if (input) {
    error = os_.TakeAccess(handle, *input);
    if (error != OsError::kNone) {
      os_.Close(handle);
      Raise(OpenError(error, ErrorNumber::kPathFileAccessError), where);
    }
  }
  Install(number, Mode::kOutput, handle, std::move(full_name));
}

void FileTable::OpenRandom(std::string_view name, int number,
                           const Where& where) {
  CheckUnused(number, where);
  std::string full_name = ResolveFileName(os_, name, where);
  Handle handle;
  OsError error = os_.Open(full_name, Access::kReadWrite, &handle);
  if (error == OsError::kNotFound) {
    // Kept open as it was made, as for an output file.
    error = os_.Create(full_name, &handle);
    if (error != OsError::kNone) {
      Raise(CreateError(error, ErrorNumber::kPathFileAccessError), where);
    }
  }
  for (Access fallback : {Access::kWrite, Access::kRead}) {
    if (!IsRefusal(error)) break;
    error = os_.Open(full_name, fallback, &handle);
  }
  if (error != OsError::kNone) {
    Raise(OpenError(error, ErrorNumber::kPathFileAccessError), where);
  }
  Install(number, Mode::kRandom, handle, std::move(full_name));
}

std::uint64_t FileTable::Length(int number, const Where& where) {
  OpenFile& file = Get(number, where);
  if (file.mode == Mode::kOutput) WriteOut(number, file, where);
  std::int64_t position = 0;
  std::int64_t length = 0;
  OsError error = os_.Seek(file.handle, 0, SeekOrigin::kCurrent, &position);
  if (error == OsError::kNone) {
    error = os_.Seek(file.handle, 0, SeekOrigin::kEnd, &length);
  }
  if (error == OsError::kNone) {
    error = os_.Seek(file.handle, position, SeekOrigin::kBegin, &position);
  }
  if (error != OsError::kNone) Raise(ReadError(error), where);
  return static_cast<std::uint64_t>(length);
}

std::optional<char> FileTable::Peek(OpenFile& file, const Where& where) {
  if (!file.data_left) return std::nullopt;
  if (file.position == file.count) {
    std::size_t count = 0;
    OsError error =
        os_.Read(file.handle, file.buffer.data(), file.buffer.size(), &count);
    if (error != OsError::kNone) Raise(ReadError(error), where);
    file.count = count;
    file.position = 0;
  }
  if (file.count == 0 || file.buffer[file.position] == kCtrlZ) {
    // The end of the data is met once; the Ctrl-Z itself is never taken.
    file.data_left = false;
    return std::nullopt;
  }
  return file.buffer[file.position];
}

bool FileTable::AtEnd(int number, const Where& where) {
  OpenFile& file = Get(number, where);
  if (file.mode != Mode::kInput) Raise(ErrorNumber::kBadFileMode, where);
  return !Peek(file, where).has_value();
}

// A carriage return ends a line, and a line feed right after it belongs to
// the line end. A line feed is kept in the line, and so is a carriage
// return that directly follows line feeds; a file with bare line feeds is
// therefore one long line. NUL bytes are dropped. The data ends at the end
// of the file or at the first Ctrl-Z, which also ends a last line that has
// no line end.
const std::string& FileTable::ReadLine(int number, const Where& where) {
  OpenFile& file = Get(number, where);
  if (file.mode == Mode::kOutput) {
    Raise(ErrorNumber::kInputPastEndOfFile, where);
  }
  if (file.mode != Mode::kInput) Raise(ErrorNumber::kBadFileMode, where);
  if (!Peek(file, where)) Raise(ErrorNumber::kInputPastEndOfFile, where);

  std::string& line = file.line;
  line.clear();
  bool after_line_feed = false;
  try {
    // Each round starts with data in the buffer, its next byte no Ctrl-Z.
    do {
      // Take the run of ordinary bytes up to the next one that matters.
      const char* begin = file.buffer.data() + file.position;
      const char* end = file.buffer.data() + file.count;
      const char* special = FindSpecial(begin, end);
      if (special != begin) {
        std::size_t run = std::min<std::size_t>(special - begin,
                                                kMaxLineLength - line.size());
        line.append(begin, run);
        file.position += run;
        after_line_feed = false;
        if (line.size() >= kMaxLineLength) {
          Raise(ErrorNumber::kIllegalFunctionCall, where);
        }
        if (special == end) continue;
      }
      const char next = *special;
      if (next == kCtrlZ) continue;  // the end of the data, told by Peek
      ++file.position;
      if (next == kNul) continue;
      if (next == kCarriageReturn && !after_line_feed) {
        if (Peek(file, where) == kLineFeed) ++file.position;
        return line;
      }
      after_line_feed = next == kLineFeed;
      line.push_back(next);
      if (line.size() >= kMaxLineLength) {
        Raise(ErrorNumber::kIllegalFunctionCall, where);
      }
    } while (Peek(file, where));
  } catch (const std::bad_alloc&) {
    Raise(ErrorNumber::kOutOfStringSpace, where);
  }
  return line;
}

void FileTable::WriteLine(int number, std::string_view line,
                          const Where& where) {
  OpenFile& file = Get(number, where);
  if (file.mode != Mode::kOutput) Raise(ErrorNumber::kBadFileMode, where);
  // Most lines fit in the buffer with their line end: one copy then.
  if (line.size() + 2 <= file.buffer.size() - file.count) {
    char* out =
        std::copy_n(line.data(), line.size(), file.buffer.data() + file.count);
    out[0] = kCarriageReturn;
    out[1] = kLineFeed;
    file.count += line.size() + 2;
    if (file.count == file.buffer.size()) WriteOut(number, file, where);
    return;
  }
  auto put = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      std::size_t room = file.buffer.size() - file.count;
      std::size_t part = std::min(room, bytes.size());
      std::copy_n(bytes.data(), part, file.buffer.data() + file.count);
      file.count += part;
      bytes.remove_prefix(part);
      if (file.count == file.buffer.size()) WriteOut(number, file, where);
    }
  };
  put(line);
  put("\r\n");
}

void FileTable::WriteOut(int number, OpenFile& file, const Where& where) {
  if (file.truncate_pending) {
    OsError error = os_.Truncate(file.handle);
    if (error != OsError::kNone) FailWrite(number, error, where);
    file.truncate_pending = false;
  }
  if (file.count == 0) return;
  std::size_t written = 0;
  OsError error =
      os_.Write(file.handle, file.buffer.data(), file.count, &written);
  if (error == OsError::kNone && written < file.count) {
    error = OsError::kDiskFull;
  }
  if (error != OsError::kNone) FailWrite(number, error, where);
  file.count = 0;
}

void FileTable::FailWrite(int number, OsError error, const Where& where) {
  os_.Close(files_[number]->handle);
  files_[number].reset();
  Raise(WriteError(error), where);
}

void FileTable::Close(int number, const Where& where) {
  if (number < 1 || number > kMaxFileNumber || !files_[number]) return;
  OpenFile& file = *files_[number];
  if (file.mode == Mode::kOutput) WriteOut(number, file, where);
  OsError error = os_.Close(file.handle);
  const bool was_output = file.mode == Mode::kOutput;
  files_[number].reset();
  if (was_output && error != OsError::kNone) Raise(WriteError(error), where);
}

void FileTable::CloseAll(const Where& where) {
  for (int number = 1; number <= kMaxFileNumber; ++number) {
    Close(number, where);
  }
}

}  // namespace runtime
