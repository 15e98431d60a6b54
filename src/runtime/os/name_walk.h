// The walk that makes a full name out of any name, for systems whose full
// names separate components with '/': written once, for the POSIX seam and
// the unit tests' machine alike.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace runtime {

/// The spelling of the entry that `component` names in the directory of
/// the full name `directory`: the entry's own where one matches.
using EntrySpeller = std::function<std::string(const std::string& directory,
                                               const std::string& component)>;

/// True for both separators of components, '/' and '\\'.
bool IsSeparator(char c);

/// `name` with every '\\' turned into '/'.
std::string WithSlashes(std::string_view name);

/// The full name of `name` as Os::FullName describes: relative to the full
/// name `current` unless it starts with a separator, "." and ".." taken by
/// their meaning, and each component of `name` in the spelling `spell`
/// gives it; the components of `current` stay as they are.
std::string WalkName(std::string_view name, std::string_view current,
                     const EntrySpeller& spell);

}  // namespace runtime
