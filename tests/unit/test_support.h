// Helpers shared by the unit tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"

namespace fake {

/// The texts the patcher looks for and inserts, written out here so that
/// a slip in the program's own copy shows.
inline constexpr const char* kHeader = "[Engine.GameEngine]";
inline constexpr const char* kPackage = "ServerPackages=MoonwardAegis";

/// The error number `action` raised, or nothing when it returned.
inline std::optional<int> RaisedBy(const std::function<void()>& action) {
  try {
    action();
  } catch (const runtime::RunTimeError& error) {
    return static_cast<int>(error.number);
  }
  return std::nullopt;
}

/// Lines as written to a text file: each followed by CR LF.
inline std::string TextFile(const std::vector<std::string>& lines) {
  std::string bytes;
  for (const std::string& line : lines) bytes += line + "\r\n";
  return bytes;
}

}  // namespace fake
