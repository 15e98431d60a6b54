/*
 * Checks a file name as given, then its full form for length, before a caller opens anything.
 */
#include "runtime/files/names.h"

#include "runtime/errors/error.h"

namespace runtime {
namespace {

bool IsForbiddenInName(char c) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
  // control characters.
  if (static_cast<unsigned char>(c) < 0x20) return true;
  return std::string_view("\"+,:;<=>[]|*?").find(c) != std::string_view::npos;
}

}  // namespace

std::string ResolveFileName(Os& os, std::string_view name, const Where& where) {
  if (name.empty()) Raise(ErrorNumber::kBadFileNameOrNumber, where);
  for (char c : name) {
    if (IsForbiddenInName(c)) Raise(ErrorNumber::kBadFileName, where);
  }
  std::string full_name = os.FullName(name);
  if (os.NameLength(full_name) > kMaxFullNameLength) {
    Raise(ErrorNumber::kBadFileName, where);
  }
  return full_name;
}

}  // namespace runtime
