/*
 * Strips a device prefix from a full name only when a drive letter with its colon or a share
 * follows it, and returns every other name unchanged.
 */
#include "runtime/os/device_paths.h"

#include "runtime/ascii.h"

namespace runtime {
namespace {

constexpr std::string_view kPrefixes[] = {"\\\\?\\", "\\\\.\\"};
constexpr std::string_view kShare = "UNC\\";

bool IsAsciiLetter(char c) {
  return FoldAsciiCase(c) >= 'a' && FoldAsciiCase(c) <= 'z';
}

}  // namespace

std::string WithoutDevicePrefix(std::string_view full_name) {
  for (std::string_view prefix : kPrefixes) {
    if (!full_name.starts_with(prefix)) continue;
    const std::string_view rest = full_name.substr(prefix.size());
    if (rest.size() >= 2 && IsAsciiLetter(rest[0]) && rest[1] == ':') {
      return std::string(rest);
    }
    // Strictly longer, so `\\?\UNC\` with nothing after it is returned whole.
    if (rest.size() > kShare.size() &&
        EqualIgnoringAsciiCase(rest.substr(0, kShare.size()), kShare)) {
      return "\\\\" + std::string(rest.substr(kShare.size()));
    }
  }
  return std::string(full_name);
}

}  // namespace runtime
