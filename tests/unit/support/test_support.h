// Helpers shared by the unit tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/errors/error.h"
#include "runtime/os/temporary_name.h"
#include "support/fake_os.h"

namespace fake {

/// The texts the patcher looks for and inserts, written out here so that
/// a slip in the program's own copy shows.
inline constexpr const char* kHeader = "[Engine.GameEngine]";
inline constexpr const char* kPackage = "ServerPackages=MoonwardAegis";

/// The reports of a run, each a line of its own: the patch made, the line
/// already present, and the section not found.
inline constexpr const char* kSuccessReport =
    "Success! Rune.ini file was updated correctly";
inline constexpr const char* kAlreadyPresentReport =
    "Rune.ini file already had the required line, no changes were made";
inline const std::vector<std::string> kNotFoundReport = {
    "ERROR: An unknown error occured",
    "No changes were made, required line was not found.",
    "Make sure you are running this program from the Rune\\System directory",
    "and that Rune.ini exists in the same directory as this program.",
    "",
    "If that's not the problem, you'll have to make the change manually.",
};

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

/// A configuration several text buffers long, so that reads and writes
/// fail at the start, in the middle and at the end of a file, with
/// `[Engine.GameEngine]` patched or not.
inline std::vector<std::string> SweepConfiguration(bool patched) {
  std::vector<std::string> lines = {"[URL]"};
  for (int i = 0; i < 40; ++i) {
    lines.push_back("Path" + std::to_string(i) + "=../Maps/*.run");
  }
  lines.insert(lines.end(), {"", kHeader, "CacheSizeMegs=32"});
  if (patched) lines.push_back(kPackage);
  lines.insert(lines.end(), {"", "[Core.System]", "PurgeCacheDays=30", ""});
  return lines;
}

/// The names in the current directory of `os` that are temporary files of
/// a copy.
inline std::vector<std::string> Temporaries(const FakeOs& os) {
  std::vector<std::string> names;
  for (const std::string& name : os.Names()) {
    if (runtime::IsTemporaryName(name)) names.push_back(name);
  }
  return names;
}

}  // namespace fake
