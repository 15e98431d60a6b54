#include "runtime/os/temporary_name.h"

namespace runtime {
namespace {

/// A name is kPrefix, kDigits lower-case hexadecimal digits and kSuffix.
constexpr std::string_view kPrefix = "mw_inst3-";
constexpr std::size_t kDigits = 8;
constexpr std::string_view kSuffix = ".tmp";
/// An aside name is kPrefix, the name of its target and kAsideSuffix.
constexpr std::string_view kAsideSuffix = ".old";

bool IsLowerHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

std::string TemporaryName(unsigned number) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string digits(kDigits, '0');
  for (std::size_t i = kDigits; i-- > 0; number >>= 4) {
    digits[i] = kHex[number & 0xF];
  }
  return std::string(kPrefix) + digits + std::string(kSuffix);
}

bool IsTemporaryName(std::string_view name) {
  if (name.size() != kPrefix.size() + kDigits + kSuffix.size() ||
      !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
    return false;
  }
  for (char c : name.substr(kPrefix.size(), kDigits)) {
    if (!IsLowerHexDigit(c)) return false;
  }
  return true;
}

std::string AsideName(std::string_view target_name) {
  return std::string(kPrefix) + std::string(target_name) +
         std::string(kAsideSuffix);
}

std::optional<std::string> AsideTarget(std::string_view name) {
  if (name.size() <= kPrefix.size() + kAsideSuffix.size() ||
      !name.starts_with(kPrefix) || !name.ends_with(kAsideSuffix)) {
    return std::nullopt;
  }
  name.remove_prefix(kPrefix.size());
  name.remove_suffix(kAsideSuffix.size());
  return std::string(name);
}

}  // namespace runtime
