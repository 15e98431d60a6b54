#include "runtime/files/line_reader.h"

#include <algorithm>
#include <experimental/simd>

namespace runtime {
namespace {

namespace simd = std::experimental;
using Byte = unsigned char;
using Bytes = simd::native_simd<Byte>;
static_assert(LineReader::kScanWidth >= Bytes::size());

bool IsSpecial(char c) {
  return c == kCarriageReturn || c == kLineFeed || c == kNul || c == kCtrlZ;
}

// The first byte of [begin, end) that the line rules treat specially, or
// `end`. The bytes are tested as many at a time as the machine can; a test
// may look at bytes up to Bytes::size() - 1 past `end`, which must be
// readable, and whatever it finds there does not count.
inline const char* FindSpecial(const char* begin, const char* end) {
  // The special bytes are control characters, which lines hold few of:
  // only those are looked at one by one.
  static_assert(kCarriageReturn < 0x20 && kLineFeed < 0x20 && kNul < 0x20 &&
                kCtrlZ < 0x20);
  while (begin < end) {
    const Bytes bytes(reinterpret_cast<const Byte*>(begin),
                      simd::element_aligned);
    const auto control = bytes < Byte(0x20);
    if (simd::none_of(control)) {
      begin += Bytes::size();
      continue;
    }
    const char* candidate = begin + simd::find_first_set(control);
    if (candidate >= end) return end;
    if (IsSpecial(*candidate)) return candidate;
    begin = candidate + 1;
  }
  return end;
}

}  // namespace

OsError LineReader::Refill() {
  std::size_t count = 0;
  OsError error = os_.Read(handle_, buffer_.data(), kTextBufferSize, &count);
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

OsError LineReader::ReadLine(std::string_view* line) {
  // Most lines end in a carriage return that is not the block's last byte,
  // and hold no other special byte: such a line is handed out at once.
  if (data_left_ && position_ < count_) {
    const char* begin = buffer_.data() + position_;
    const char* end = buffer_.data() + count_;
    const char* special = FindSpecial(begin, end);
    if (end - special > 1 && *special == kCarriageReturn) {
      *line = std::string_view(begin, special - begin);
      const char* next = special + 1;
      position_ = (next + (*next == kLineFeed)) - buffer_.data();
      return OsError::kNone;
    }
  }
  return ReadAnyLine(line);
}

// A line that lies in one block and lost no NUL is handed out where it is
// in the buffer; only the others are collected in line_.
OsError LineReader::ReadAnyLine(std::string_view* line) {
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
