// File names as the file services accept them.
#pragma once

#include <string>
#include <string_view>

#include "runtime/errors/error.h"
#include "runtime/os/os.h"

namespace runtime {

/// Longest full name a file may have, in characters.
inline constexpr std::size_t kMaxFullNameLength = 129;

/// The full name of `name` in the current directory. Raises 52 for an
/// empty name, and 64 for a control character, a double quote, one of
/// "+,:;<=>[]|*?" or a full name longer than kMaxFullNameLength.
std::string ResolveFileName(Os& os, std::string_view name, const Where& where);

}  // namespace runtime
