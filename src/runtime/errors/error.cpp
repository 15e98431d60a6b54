#include "runtime/errors/error.h"

#include <array>

namespace runtime {
namespace {

constexpr SourceFile kSourceFiles[] = {
#include "runtime/errors/source_files.inc"
};

std::uint16_t SourceFileNumber(std::string_view file_name) {
  for (const SourceFile& file : kSourceFiles) {
    if (file_name.ends_with(file.path)) return file.number;
  }
  return 0;
}

}  // namespace

std::span<const SourceFile> SourceFiles() { return kSourceFiles; }

Location Location::Of(const Where& where) {
  return {SourceFileNumber(where.file_name()),
          static_cast<std::uint16_t>(where.line())};
}

void Raise(ErrorNumber number, const Where& where) {
  throw RunTimeError{number, Location::Of(where)};
}

}  // namespace runtime
