// The names of the new files that the program fills before it puts them
// in place, and of nothing else, so that those a crash left behind are
// known for what they are.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace runtime {

/// How many names a new file tries before it gives up: another's file, in
/// progress or left by a crash, keeps its name.
inline constexpr unsigned kMaxTemporaryTries = 1000;

/// The name of the new file numbered `number`.
std::string TemporaryName(unsigned number);

/// Whether `name` is one that TemporaryName gives.
bool IsTemporaryName(std::string_view name);

}  // namespace runtime
