#include "runtime/line_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace runtime {
namespace {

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

}  // namespace

OsError LineReader::Refill() {
  std::size_t count = 0;
  OsError error = os_.Read(handle_, buffer_.data(), buffer_.size(), &count);
  if (error != OsError::kNone) return error;
  count_ = count;
  position_ = 0;
  if (count_ == 0) data_left_ = false;
  return OsError::kNone;
}

bool LineReader::DataAhead() {
  if (data_left_ && position_ < count_ && buffer_[position_] == kCtrlZ) {
    // The end of the data is met once; the Ctrl-Z itself is never taken.
    data_left_ = false;
  }
  return data_left_ && position_ < count_;
}

OsError LineReader::AtEnd(bool* at_end) {
  if (data_left_ && position_ == count_) {
    if (OsError error = Refill(); error != OsError::kNone) return error;
  }
  *at_end = !DataAhead();
  return OsError::kNone;
}

// A line that lies in one block and lost no NUL is handed out where it is
// in the buffer; only the others are collected in line_.
OsError LineReader::ReadLine(std::string_view* line) {
  line_.clear();
  bool collected = false;
  std::size_t start = position_;  // of the bytes not yet in line_
  auto collect = [&](std::size_t end) {
    line_.append(buffer_.data() + start, end - start);
    collected = true;
  };
  auto length = [&] { return line_.size() + (position_ - start); };
  auto give = [&](std::size_t end) {
    if (collected) {
      collect(end);
      *line = line_;
    } else {
      *line = std::string_view(buffer_.data() + start, end - start);
    }
    return OsError::kNone;
  };

  bool after_line_feed = false;
  for (;;) {
    if (position_ == count_) {
      collect(position_);
      if (OsError error = Refill(); error != OsError::kNone) return error;
      start = 0;
    }
    if (!DataAhead()) return give(position_);
    // Take the run of ordinary bytes up to the next one that matters.
    const char* begin = buffer_.data() + position_;
    const char* special = FindSpecial(begin, buffer_.data() + count_);
    if (special != begin) {
      position_ +=
          std::min<std::size_t>(special - begin, kMaxLineLength - length());
      after_line_feed = false;
      if (length() >= kMaxLineLength) return give(position_);
      continue;
    }
    const char next = *special;
    if (next == kCtrlZ) continue;  // the end of the data, told by DataAhead
    if (next == kNul) {
      collect(position_);
      start = ++position_;
      continue;
    }
    if (next == kCarriageReturn && !after_line_feed) {
      const std::size_t end = position_++;
      if (position_ == count_) {
        // The line feed that may follow is in the next block.
        collect(end);
        if (OsError error = Refill(); error != OsError::kNone) return error;
        if (DataAhead() && buffer_[position_] == kLineFeed) ++position_;
        *line = line_;
        return OsError::kNone;
      }
      if (DataAhead() && buffer_[position_] == kLineFeed) ++position_;
      return give(end);
    }
    after_line_feed = next == kLineFeed;
    ++position_;
    if (length() >= kMaxLineLength) return give(position_);
  }
}

}  // namespace runtime
