// The program's environment on POSIX.
#include <string>
#include <vector>

#include "runtime/os/posix.h"

// POSIX leaves this declaration to the program; glibc's <unistd.h> also
// has it, but only with _GNU_SOURCE.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace runtime::posix {

/// The program's environment, as Os::Environment describes.
std::vector<std::string> EnvironmentEntries() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

}  // namespace runtime::posix
