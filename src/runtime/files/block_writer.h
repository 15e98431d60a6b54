// Line output: lines into blocks, each block written out when full.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

#include "runtime/files/text_file.h"
#include "runtime/line_break.h"
#include "runtime/os/os.h"

namespace runtime {

/// Writes lines to an open, new file through a buffer of kTextBufferSize
/// bytes, which goes out with one write whenever it is full, so that in
/// the end it holds exactly the lines written. A write that falls short is
/// kShortWrite. The handle stays the caller's.
class BlockWriter {
 public:
  BlockWriter(Os& os, Handle handle) : os_(os), handle_(handle) {}

  /// Puts the line's bytes as they are, then CR LF.
  OsError WriteLine(std::string_view line) {
    // Most lines fit in the buffer with their line end and leave room.
    if (line.size() + kLineBreak.size() < buffer_.size() - count_) {
      char* out =
          std::copy_n(line.data(), line.size(), buffer_.data() + count_);
      std::copy_n(kLineBreak.data(), kLineBreak.size(), out);
      count_ += line.size() + kLineBreak.size();
      return OsError::kNone;
    }
    return WriteLineFillingBlock(line);
  }
  /// Writes out whatever the buffer holds.
  OsError Flush();

 private:
  /// WriteLine for a line that fills the buffer, or more than fills it.
  OsError WriteLineFillingBlock(std::string_view line);

  Os& os_;
  Handle handle_;
  std::array<char, kTextBufferSize> buffer_;
  std::size_t count_ = 0;  // bytes in the buffer
};

}  // namespace runtime
