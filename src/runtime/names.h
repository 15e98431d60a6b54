// File names as the file services accept them.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "runtime/os.h"

namespace runtime {

/// Longest full name a file may have, in characters.
inline constexpr std::size_t kMaxFullNameLength = 129;

/// The full name of `name` in the current directory. Raises 52 for an
/// empty name, and 64 for a control character, a double quote, one of
/// "+,:;<=>[]|*?" or a full name longer than kMaxFullNameLength.
std::string ResolveFileName(Os& os, std::string_view name,
                            const std::source_location& where);

}  // namespace runtime
