#include "runtime/error.h"

#include <array>
#include <string_view>

namespace runtime {
namespace {

// Source files that call into the run-time services, numbered for error
// locations. Append only: the numbers appear in reports users may quote.
constexpr std::array<std::string_view, 4> kSourceFiles = {
    "patcher/patch_driver.cpp",
    "patcher/section_scanner.cpp",
    "runtime/program.cpp",
    "runtime/error_stop.cpp",
};

std::uint16_t SourceFileNumber(std::string_view file_name) {
  for (std::size_t i = 0; i < kSourceFiles.size(); ++i) {
    if (file_name.ends_with(kSourceFiles[i]))
      return static_cast<std::uint16_t>(i + 1);
  }
  return 0;
}

}  // namespace

Location Location::Of(const std::source_location& where) {
  return {SourceFileNumber(where.file_name()),
          static_cast<std::uint16_t>(where.line())};
}

void Raise(ErrorNumber number, const std::source_location& where) {
  throw RunTimeError{number, Location::Of(where)};
}

}  // namespace runtime
