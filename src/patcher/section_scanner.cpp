#include "patcher/section_scanner.h"

#include "runtime/ascii.h"

namespace patcher {

using runtime::EqualIgnoringAsciiCase;

bool SectionScanner::InsertBefore(std::string_view line) {
  // A second header only sets the flag again; the header line itself is
  // then looked at as a line of the section.
  if (EqualIgnoringAsciiCase(line, kSectionHeader)) in_section_ = true;
  if (!in_section_) return false;
  if (EqualIgnoringAsciiCase(line, kPackageLine)) package_line_present_ = true;
  if (!line.empty()) return false;
  in_section_ = false;
  if (package_line_present_) return false;
  file_changed_ = true;
  package_line_present_ = true;
  return true;
}

ScanResult Scan(runtime::Runtime& runtime, int input, int output) {
  SectionScanner scanner;
  while (!runtime.AtEnd(input)) {
    const std::string_view line = runtime.ReadLine(input);
    if (scanner.InsertBefore(line)) runtime.WriteLine(output, kPackageLine);
    runtime.WriteLine(output, line);
  }
  return {scanner.file_changed(), scanner.package_line_present()};
}

}  // namespace patcher
