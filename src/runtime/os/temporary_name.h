// The names of the new files that the program fills before it puts them
// in place, and of the old files that it moves aside to make way for them,
// and of nothing else, so that those a crash left behind are known for what
// they are.
#pragma once

#include <cstddef>
#include <optional>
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

/// The name, in the same directory, of the old file named `target_name`
/// while it makes way for its replacement.
std::string AsideName(std::string_view target_name);

/// The name of the file whose aside name `name` is, where it is one.
std::optional<std::string> AsideTarget(std::string_view name);

}  // namespace runtime
