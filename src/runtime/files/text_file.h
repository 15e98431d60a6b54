// The bytes and sizes of the text files that line input and line output
// read and write.
#pragma once

#include <cstddef>

namespace runtime {

inline constexpr char kCarriageReturn = '\r';
inline constexpr char kLineFeed = '\n';
inline constexpr char kNul = '\0';
/// Ends the data of a text file; it and the bytes after it are never read.
inline constexpr char kCtrlZ = '\x1a';

/// Lines this long or longer are refused by line input.
inline constexpr std::size_t kMaxLineLength = 32767;
/// Bytes per block read from or written to a text file.
inline constexpr std::size_t kTextBufferSize = 512;

}  // namespace runtime
