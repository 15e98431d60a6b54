// Numbered text files: the file table and its modes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/errors/error.h"
#include "runtime/files/block_writer.h"
#include "runtime/files/line_reader.h"
#include "runtime/files/read_versions.h"
#include "runtime/os/os.h"

namespace runtime {

class FileTable {
 public:
  /// Notes in `versions` the version of each file opened for input, and
  /// of each output file as it is closed.
  FileTable(Os& os, ReadVersions& versions) : os_(os), versions_(versions) {}
  /// Releases every handle still open; writes nothing.
  ~FileTable();
  FileTable(const FileTable&) = delete;
  FileTable& operator=(const FileTable&) = delete;

  void OpenInput(std::string_view name, int number, const Where& where);
  /// Opens for writing a new, empty file put in the place of the name (a
  /// file of that name is replaced, never written), so after close it
  /// holds exactly the lines written. Opened while a file is open for
  /// input, whose lines it is then to receive, it is made with that file's
  /// access (Os::CreateNew, the input its model), so it is never more
  /// readable.
  void OpenOutput(std::string_view name, int number, const Where& where);
  /// Opens for reading and writing, creating the file empty if needed, and
  /// falling back to write-only, then read-only, access when refused.
  void OpenRandom(std::string_view name, int number, const Where& where);

  /// The file's length in bytes, in full; its position does not change.
  std::uint64_t Length(int number, const Where& where);
  /// True when no data is left or the next byte is Ctrl-Z.
  bool AtEnd(int number, const Where& where);
  /// One line, without its line end, by the rules of LineReader. The bytes
  /// stay valid until the next read or close of the same file.
  std::string_view ReadLine(int number, const Where& where);
  /// The line's bytes as they are, then CR LF.
  void WriteLine(int number, std::string_view line, const Where& where);

  /// Closes one file, writing out an output buffer; an unopened number is
  /// ignored. A failed write closes the file anyway, then raises.
  void Close(int number, const Where& where);
  void CloseAll(const Where& where);

 private:
  /// A file open for random access keeps no buffer.
  struct RandomAccess {};
  /// The buffer of the mode a file is open in, which is the mode itself: a
  /// file has a reader exactly when open for input and a writer exactly
  /// when open for output.
  using ModeBuffer = std::variant<RandomAccess, LineReader, BlockWriter>;

  struct OpenFile {
    Handle handle = kNoHandle;
    std::string full_name;
    ModeBuffer buffer;
  };

  static constexpr int kMaxFileNumber = 255;

  void CheckUnused(int number, const Where& where) const;
  OpenFile& Get(int number, const Where& where);
  /// Puts a file in the table, open for random access until its caller
  /// gives it the buffer of another mode.
  OpenFile& Install(int number, Handle handle, std::string full_name);
  /// The handle of the lowest-numbered file open for input, if any.
  std::optional<Handle> FirstInput() const;
  /// Raises when a write to the file failed, closing it first.
  void CheckWrite(int number, OsError error, const Where& where);

  Os& os_;
  ReadVersions& versions_;
  // On the heap: an open file holds its buffers, and few are open.
  std::array<std::unique_ptr<OpenFile>, kMaxFileNumber + 1> files_;
};

}  // namespace runtime
