// The line break of everything the program writes: the lines of its files,
// of the console and of an error report.
#pragma once

#include <string_view>

namespace runtime {

/// Ends every line the program writes, to a file or to the console.
inline constexpr std::string_view kLineBreak = "\r\n";

}  // namespace runtime
