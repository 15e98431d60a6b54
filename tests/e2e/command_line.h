// What the Windows test tools share: the part of their own command line
// that they start as a program.
#pragma once

#include <string>

/// The command line after the tool's own name and its first argument, as
/// the system passed it, so that the program's own quoting is kept.
inline std::wstring CommandAfterTwoWords(const wchar_t* line) {
  for (int word = 0; word < 2; ++word) {
    while (*line == L' ' || *line == L'\t') ++line;
    bool quoted = false;
    while (*line != L'\0' && (quoted || (*line != L' ' && *line != L'\t'))) {
      if (*line == L'"') quoted = !quoted;
      ++line;
    }
  }
  while (*line == L' ' || *line == L'\t') ++line;
  return line;
}
