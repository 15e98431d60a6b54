// Numbered text files: the file table, its buffers and the line rules.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/os.h"

namespace runtime {

using Where = std::source_location;

/// Lines this long or longer are refused by line input.
inline constexpr std::size_t kMaxLineLength = 32767;
/// Bytes per block read from or written to a text file.
inline constexpr std::size_t kTextBufferSize = 512;

class FileTable {
 public:
  explicit FileTable(Os& os) : os_(os) {}
  /// Releases every handle still open; writes nothing.
  ~FileTable();
  FileTable(const FileTable&) = delete;
  FileTable& operator=(const FileTable&) = delete;

  void OpenInput(std::string_view name, int number, const Where& where);
  /// Opens for writing; the file is emptied when its first block goes out,
  /// so after close it holds exactly the lines written. Opened while a file
  /// is open for input, whose lines it is then to receive, it takes that
  /// file's access (Os::TakeAccess), so it is never more readable.
  void OpenOutput(std::string_view name, int number, const Where& where);
  /// Opens for reading and writing, creating the file empty if needed, and
  /// falling back to write-only, then read-only, access when refused.
  void OpenRandom(std::string_view name, int number, const Where& where);

  /// The file's length in bytes, in full; its position does not change.
  std::uint64_t Length(int number, const Where& where);
  /// True when no data is left or the next byte is Ctrl-Z.
  bool AtEnd(int number, const Where& where);
  /// One line, without its line end; see the line rules in files.cpp. The
  /// text stays valid until the next read or close of the same file.
  const std::string& ReadLine(int number, const Where& where);
  /// The line's bytes as they are, then CR LF.
  void WriteLine(int number, std::string_view line, const Where& where);

  /// Closes one file, writing out an output buffer; an unopened number is
  /// ignored. A failed write closes the file anyway, then raises.
  void Close(int number, const Where& where);
  void CloseAll(const Where& where);

 private:
  enum class Mode { kInput, kOutput, kRandom };

  struct OpenFile {
    Mode mode;
    Handle handle;
    std::string full_name;
    std::vector<char> buffer;
    std::string line;          // the last line read, kept to reuse its storage
    std::size_t count = 0;     // bytes in the buffer
    std::size_t position = 0;  // next byte to take (input)
    bool data_left = true;
    bool truncate_pending = false;
  };

  static constexpr int kMaxFileNumber = 255;

  void CheckUnused(int number, const Where& where) const;
  OpenFile& Get(int number, const Where& where);
  void Install(int number, Mode mode, Handle handle, std::string full_name);
  /// The handle of the lowest-numbered file open for input, if any.
  std::optional<Handle> FirstInput() const;

  /// The next input byte without taking it, or nothing at the end of the
  /// data. Refills the buffer with one read when it is used up.
  std::optional<char> Peek(OpenFile& file, const Where& where);
  void WriteOut(int number, OpenFile& file, const Where& where);
  [[noreturn]] void FailWrite(int number, OsError error, const Where& where);

  Os& os_;
  std::array<std::optional<OpenFile>, kMaxFileNumber + 1> files_;
};

}  // namespace runtime
