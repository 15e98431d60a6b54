/*
 * Carries out the numbered-file operations on a table indexed by file number, where the kind of
 * buffer in a slot decides which operations it accepts. Opening checks the number, resolves the
 * name and gets a handle before it fills the slot, so a refused open leaves the table as it was.
 * Errors from the Os are turned into numbered errors according to the operation that met them. A
 * failed write empties the slot before raising, while a failed read leaves the file open.
 */
#include "runtime/files/files.h"

#include <new>

#include "runtime/ascii.h"
#include "runtime/errors/error_table.h"
#include "runtime/files/names.h"
#include "runtime/files/replace.h"

namespace runtime {
namespace {

// OpenRandom tries a lesser access only after these errors; other failures are reported at once.
bool IsRefusal(OsError error) {
  return error == OsError::kAccessDenied || error == OsError::kSharingViolation;
}

}  // namespace

// Goes to the Os directly, since Close may raise and a destructor must not throw.
FileTable::~FileTable() {
  for (auto& file : files_) {
    if (file) os_.Close(file->handle);
  }
}

void FileTable::CheckUnused(int number, const Where& where) const {
  if (number < 1 || number > kMaxFileNumber) {
    Raise(ErrorNumber::kBadFileNameOrNumber, where);
  }
  // Safe to index only after the range check: the array has 256 slots, so 255 is the last index
  // and slot 0 stays empty.
  if (files_[number]) Raise(ErrorNumber::kFileAlreadyOpen, where);
}

FileTable::OpenFile& FileTable::Get(int number, const Where& where) {
  if (number < 1 || number > kMaxFileNumber || !files_[number]) {
    Raise(ErrorNumber::kBadFileNameOrNumber, where);
  }
  return *files_[number];
}

// From here on the table closes the handle. The slot must be empty, as CheckUnused ensures, or the
// handle it held would be dropped without being closed.
FileTable::OpenFile& FileTable::Install(int number, Handle handle,
                                        std::string full_name) {
  files_[number] = std::make_unique<OpenFile>();
  files_[number]->handle = handle;
  files_[number]->full_name = std::move(full_name);
  return *files_[number];
}

std::optional<Handle> FileTable::FirstInput() const {
  for (const auto& file : files_) {
    if (file && std::holds_alternative<LineReader>(file->buffer)) {
      return file->handle;
    }
  }
  return std::nullopt;
}

void FileTable::OpenInput(std::string_view name, int number,
                          const Where& where) {
  CheckUnused(number, where);
  std::string full_name = ResolveFileName(os_, name, where);
  Handle handle;
  OsError error = os_.Open(full_name, Access::kRead, &handle);
  if (error == OsError::kNone) {
    // The version is taken from the open handle, so it describes the file that will be read even
    // if the name comes to lead elsewhere.
    error = versions_.Note(os_, full_name, handle);
    if (error != OsError::kNone) os_.Close(handle);
  }
  if (error != OsError::kNone) {
    Raise(ErrorFor(Operation::kOpenInput, error), where);
  }
  Install(number, handle, std::move(full_name))
      .buffer.emplace<LineReader>(os_, handle);
}

void FileTable::OpenOutput(std::string_view name, int number,
                           const Where& where) {
  CheckUnused(number, where);
  std::string full_name = ResolveFileName(os_, name, where);
  // Must come before the replacement, which would leave the other number on the old file. With
  // a.txt open, A.TXT is refused too.
  for (const auto& file : files_) {
    if (file && EqualIgnoringAsciiCase(file->full_name, full_name)) {
      Raise(ErrorNumber::kFileAlreadyOpen, where);
    }
  }
  // Beside an input it takes the input's access whole, as the file that
  // the input is to be replaced by, so that it is never more readable than
  // the lines it is to receive; a file of that name is replaced by it,
  // never written.
  Handle handle;
  if (const OsError error = ReplaceByNewFile(
          os_, full_name, FirstInput().value_or(kNoHandle), &handle);
      error != OsError::kNone) {
    Raise(ErrorFor(Operation::kOpenOutput, error), where);
  }
  Install(number, handle, std::move(full_name))
      .buffer.emplace<BlockWriter>(os_, handle);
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
      Raise(ErrorFor(Operation::kCreateRandom, error), where);
    }
  }
  // After a refusal, write-only is tried, then read-only. Success also ends the loop, since kNone
  // is no refusal.
  for (Access fallback : {Access::kWrite, Access::kRead}) {
    if (!IsRefusal(error)) break;
    error = os_.Open(full_name, fallback, &handle);
  }
  if (error != OsError::kNone) {
    Raise(ErrorFor(Operation::kOpenRandom, error), where);
  }
  // The buffer stays RandomAccess, so the line operations raise kBadFileMode for this number.
  Install(number, handle, std::move(full_name));
}

std::uint64_t FileTable::Length(int number, const Where& where) {
  OpenFile& file = Get(number, where);
  // Lines still in the buffer are not yet in the file and would be missing from its length.
  if (auto* writer = std::get_if<BlockWriter>(&file.buffer)) {
    CheckWrite(number, writer->Flush(), where);
  }
  std::int64_t position = 0;
  std::int64_t length = 0;
  OsError error = os_.Seek(file.handle, 0, SeekOrigin::kCurrent, &position);
  if (error == OsError::kNone) {
    error = os_.Seek(file.handle, 0, SeekOrigin::kEnd, &length);
  }
  // A file whose position is its end, such as a new one, is there already.
  if (error == OsError::kNone && position != length) {
    // At position 100 of 300 bytes, the seek to the end gives 300 and this one returns to 100.
    // Without it an input file's next block would be read from the end.
    error = os_.Seek(file.handle, position, SeekOrigin::kBegin, &position);
  }
  if (error != OsError::kNone) Raise(ErrorFor(Operation::kRead, error), where);
  return static_cast<std::uint64_t>(length);
}

bool FileTable::AtEnd(int number, const Where& where) {
  OpenFile& file = Get(number, where);
  auto* reader = std::get_if<LineReader>(&file.buffer);
  if (!reader) Raise(ErrorNumber::kBadFileMode, where);
  bool at_end = true;
  // This may read a new block over the old one, so bytes handed out by an earlier ReadLine may be
  // gone.
  OsError error = reader->AtEnd(&at_end);
  if (error != OsError::kNone) Raise(ErrorFor(Operation::kRead, error), where);
  return at_end;
}

std::string_view FileTable::ReadLine(int number, const Where& where) {
  OpenFile& file = Get(number, where);
  // An output file reports the end of the file here, not a bad mode, so this test comes before the
  // one for a reader.
  if (std::holds_alternative<BlockWriter>(file.buffer)) {
    Raise(ErrorNumber::kInputPastEndOfFile, where);
  }
  auto* reader = std::get_if<LineReader>(&file.buffer);
  if (!reader) Raise(ErrorNumber::kBadFileMode, where);
  // LineReader::ReadLine may be called only when data is left.
  if (AtEnd(number, where)) Raise(ErrorNumber::kInputPastEndOfFile, where);
  std::string_view line;
  OsError error;
  try {
    error = reader->ReadLine(&line);
  } catch (const std::bad_alloc&) {
    Raise(ErrorNumber::kOutOfStringSpace, where);
  }
  if (error != OsError::kNone) Raise(ErrorFor(Operation::kRead, error), where);
  // A line cut off at the limit has exactly kMaxLineLength bytes, so the longest one accepted is a
  // byte shorter.
  if (line.size() >= kMaxLineLength) {
    Raise(ErrorNumber::kIllegalFunctionCall, where);
  }
  return line;
}

void FileTable::WriteLine(int number, std::string_view line,
                          const Where& where) {
  OpenFile& file = Get(number, where);
  auto* writer = std::get_if<BlockWriter>(&file.buffer);
  if (!writer) Raise(ErrorNumber::kBadFileMode, where);
  CheckWrite(number, writer->WriteLine(line), where);
}

void FileTable::CheckWrite(int number, OsError error, const Where& where) {
  if (error == OsError::kNone) return;
  // The rest of the buffer is lost with the file.
  os_.Close(files_[number]->handle);
  // Emptied so that the destructor does not close the handle again; references to this file are
  // invalid from here on.
  files_[number].reset();
  Raise(ErrorFor(Operation::kWrite, error), where);
}

void FileTable::Close(int number, const Where& where) {
  if (number < 1 || number > kMaxFileNumber || !files_[number]) return;
  OpenFile& file = *files_[number];
  auto* writer = std::get_if<BlockWriter>(&file.buffer);
  const bool was_output = writer != nullptr;
  // Flushed before the version is noted, since a later write would change the file from the
  // version recorded.
  if (writer) CheckWrite(number, writer->Flush(), where);
  // What the run wrote is read back, by a copy or a check, only while its
  // name still gives this very version: another account that may change
  // the directory may put a file of its own there.
  OsError error = was_output ? versions_.Note(os_, file.full_name, file.handle)
                             : OsError::kNone;
  // The handle is closed even when noting failed, and the earlier error is the one kept.
  if (const OsError closed = os_.Close(file.handle); error == OsError::kNone) {
    error = closed;
  }
  files_[number].reset();
  // The slot is already empty, so the number can be opened again after the error. For other modes
  // a failed close is ignored.
  if (was_output && error != OsError::kNone) {
    Raise(ErrorFor(Operation::kWrite, error), where);
  }
}

void FileTable::CloseAll(const Where& where) {
  for (int number = 1; number <= kMaxFileNumber; ++number) {
    Close(number, where);
  }
}

}  // namespace runtime
