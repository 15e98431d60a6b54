// Finding the end of the [Engine.GameEngine] section and inserting the
// package line there unless the section already holds it.
#pragma once

#include <string_view>

#include "runtime/runtime.h"

namespace patcher {

inline constexpr std::string_view kSectionHeader = "[Engine.GameEngine]";
inline constexpr std::string_view kPackageLine = "ServerPackages=MoonwardAegis";

/// The line-by-line rule, one line at a time. The section runs from a
/// header line to the next empty line; lines match regardless of ASCII
/// letter case, and nothing is trimmed.
class SectionScanner {
 public:
  /// Takes the next line read; true when the package line must be written
  /// before it.
  bool InsertBefore(std::string_view line);

  bool file_changed() const { return file_changed_; }
  bool package_line_present() const { return package_line_present_; }

 private:
  bool in_section_ = false;
  bool package_line_present_ = false;
  bool file_changed_ = false;
};

struct ScanResult {
  bool file_changed;
  bool package_line_present;
};

/// Copies every line of the open input file to the open output file,
/// inserting the package line at the end of the section where needed.
ScanResult Scan(runtime::Runtime& runtime, int input, int output);

}  // namespace patcher
