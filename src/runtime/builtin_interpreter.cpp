#include "runtime/builtin_interpreter.h"

#include <optional>
#include <string>
#include <vector>

#include "runtime/ascii.h"
#include "runtime/errors/error_table.h"
#include "runtime/files/replace.h"

namespace runtime {
namespace {

constexpr std::string_view kBadCommand = "Bad command or file name";
constexpr std::string_view kFileNotFound = "File not found";
constexpr std::string_view kAccessDenied = "Access denied";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !IsBlank(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

std::string_view Report(OsError error) {
  if (error == OsError::kNone) return {};
  return ErrorFor(Operation::kBuiltinCommand, error) ==
                 ErrorNumber::kFileNotFound
             ? kFileNotFound
             : kAccessDenied;
}

// Carries out one command: what it met, kNone when it did its work, or
// nothing for a command it does not know.
std::optional<OsError> Execute(Os& os,
                               const std::vector<std::string_view>& words,
                               ReadVersions* versions) {
  if (words.size() == 3 && EqualIgnoringAsciiCase(words[0], "copy")) {
    const std::string target = os.FullName(words[2]);
    const OsError error =
        ReplaceByCopy(os, os.FullName(words[1]), target, versions);
    if (error == OsError::kNone && versions) versions->Forget(target);
    return error;
  }
  if (words.size() == 2 && EqualIgnoringAsciiCase(words[0], "del")) {
    return os.Remove(os.FullName(words[1]));
  }
  return std::nullopt;
}

}  // namespace

OsError RunBuiltinCommand(Os& os, Console& console, std::string_view command,
                          ReadVersions* versions) {
  bool to_nul = false;
  if (std::size_t arrow = command.find('>'); arrow != std::string_view::npos) {
    std::vector<std::string_view> target = Words(command.substr(arrow + 1));
    if (target.size() != 1 || !EqualIgnoringAsciiCase(target[0], "nul")) {
      console.PrintLine(kBadCommand);
      return OsError::kOther;
    }
    to_nul = true;
    command = command.substr(0, arrow);
  }
  const std::optional<OsError> error = Execute(os, Words(command), versions);
  const std::string_view message = error ? Report(*error) : kBadCommand;
  if (!message.empty() && !to_nul) console.PrintLine(message);
  return error.value_or(OsError::kOther);
}

}  // namespace runtime
