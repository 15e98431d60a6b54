// Line input: the line rules over a file read in blocks.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "runtime/files/text_file.h"
#include "runtime/os/os.h"

namespace runtime {

/// Reads lines from an open file, one block of kTextBufferSize bytes at a
/// time. A carriage return ends a line, and a line feed right after it
/// belongs to the line end. A line feed is kept in the line, and so is a
/// carriage return that directly follows line feeds; a file with bare line
/// feeds is therefore one long line. NUL bytes are dropped. The data ends
/// at the end of the file or at the first Ctrl-Z, which also ends a last
/// line that has no line end. The handle stays the caller's.
class LineReader {
 public:
  /// Bytes the scan for line ends may look at past the last one read.
  static constexpr std::size_t kScanWidth = 64;

  LineReader(Os& os, Handle handle) : os_(os), handle_(handle) {}

  /// Sets `*at_end` when no data is left or the next byte is Ctrl-Z, and
  /// takes nothing; reads the next block when the buffer is used up. Once
  /// at the end, it stays there and reads no more.
  OsError AtEnd(bool* at_end);
  /// Takes the next line and points `*line` at its bytes, without the line
  /// end; they stay valid until the next call. A line that reaches
  /// kMaxLineLength bytes gives just those bytes: it is too long. Call only
  /// when AtEnd says data is left. May throw std::bad_alloc.
  OsError ReadLine(std::string_view* line);

 private:
  /// Reads the next block; at the end of the file the data ends.
  OsError Refill();
  /// ReadLine for every line, by the rules byte by byte.
  OsError ReadAnyLine(std::string_view* line);
  /// Whether the buffer's next byte is data; clears data_left_ at Ctrl-Z.
  bool DataAhead();

  Os& os_;
  Handle handle_;
  // The block, and room for the scan to look past its end.
  std::array<char, kTextBufferSize + kScanWidth> buffer_{};
  std::size_t count_ = 0;     // bytes in the buffer
  std::size_t position_ = 0;  // next byte to take
  bool data_left_ = true;
  std::string line_;  // a line that spans blocks or lost NUL bytes
};

}  // namespace runtime
