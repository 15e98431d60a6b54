#include "runtime/runtime.h"

#include "runtime/commands.h"
#include "runtime/files/file_comparison.h"

namespace runtime {

void Runtime::RunCommand(std::string_view command, const Where& where) {
  command_failure_ =
      runtime::RunCommand(os_, console_, command, where, &versions_);
}

void Runtime::RunCopyCommand(std::string_view command, std::string_view target,
                             const Where& where) {
  command_failure_ = runtime::RunCopyCommand(os_, console_, command, target,
                                             where, &versions_);
}

void Runtime::RequireSameBytes(std::string_view copy, std::string_view original,
                               const Where& where) {
  runtime::RequireSameBytes(os_, copy, original, where, &versions_,
                            command_failure_);
}

void Runtime::RequireSameBytesIfAny(std::string_view copy,
                                    std::string_view original,
                                    const Where& where) {
  runtime::RequireSameBytesIfAny(os_, copy, original, where, command_failure_);
}

}  // namespace runtime
