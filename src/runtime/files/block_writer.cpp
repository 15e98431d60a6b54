/*
 * Splits a line that reaches the end of the buffer across blocks, each sent with one write.
 */
#include "runtime/files/block_writer.h"

#include <algorithm>

namespace runtime {

OsError BlockWriter::WriteLineFillingBlock(std::string_view line) {
  for (std::string_view bytes : {line, kLineBreak}) {
    while (!bytes.empty()) {
      const std::size_t part = std::min(buffer_.size() - count_, bytes.size());
      std::copy_n(bytes.data(), part, buffer_.data() + count_);
      count_ += part;
      bytes.remove_prefix(part);
      // With 5 bytes free, an 8-byte line puts 5, flushes, then puts 3 and the line break.
      if (count_ == buffer_.size()) {
        if (OsError error = Flush(); error != OsError::kNone) return error;
      }
    }
  }
  return OsError::kNone;
}

OsError BlockWriter::Flush() {
  if (count_ == 0) return OsError::kNone;
  std::size_t written = 0;
  OsError error = os_.Write(handle_, buffer_.data(), count_, &written);
  if (error == OsError::kNone && written < count_) error = kShortWrite;
  // The count stays, so another Flush would send the whole block again.
  if (error != OsError::kNone) return error;
  count_ = 0;
  return OsError::kNone;
}

}  // namespace runtime
