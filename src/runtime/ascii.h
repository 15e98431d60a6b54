// ASCII-only letter case: the 26 letters fold, every other character stays.
// One copy for bytes and for the wide characters of the Windows calls.
#pragma once

#include <cstddef>
#include <string_view>

namespace runtime {

/// `c` in lower case when it is one of the 26 capitals.
template <typename Char>
constexpr Char FoldAsciiCase(Char c) {
  return (c >= Char('A') && c <= Char('Z')) ? static_cast<Char>(c | 0x20) : c;
}

/// `c` in upper case when it is one of the 26 small letters.
template <typename Char>
constexpr Char UpperAsciiCase(Char c) {
  return (c >= Char('a') && c <= Char('z')) ? static_cast<Char>(c & ~0x20) : c;
}

/// True when both have the same length and equal bytes after folding.
constexpr bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldAsciiCase(a[i]) != FoldAsciiCase(b[i])) return false;
  }
  return true;
}

}  // namespace runtime
