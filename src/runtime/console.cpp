#include "runtime/console.h"

#include <optional>
#include <string>

#include "runtime/line_break.h"

namespace runtime {

Console::Console(Os& os)
    : os_(os),
      stdout_is_console_(os.StdoutIsConsole()),
      stdin_is_console_(os.StdinIsConsole()) {}

void Console::PrintLine(std::string_view text) {
  if (stdout_is_console_ && column_ != 0 &&
      static_cast<std::size_t>(column_) + text.size() > kScreenWidth) {
    Write(kLineBreak);
  }
  // One write for the line and its end: a reader of a pipe never sees
  // the one without the other.
  std::string line(text);
  line += kLineBreak;
  Write(line);
}

void Console::FollowCursor() {
  if (!stdout_is_console_) return;
  if (const std::optional<int> column = os_.CursorColumn()) column_ = *column;
}

void Console::Write(std::string_view bytes) {
  os_.WriteStdout(bytes);
  for (char c : bytes) {
    switch (c) {
      case '\r':
        column_ = 0;
        break;
      case '\n':
        break;
      case '\b':
        if (column_ > 0) --column_;
        break;
      case '\t':
        column_ = (column_ / 8 + 1) * 8 % kScreenWidth;
        break;
      default:
        column_ = (column_ + 1) % kScreenWidth;
    }
  }
}

}  // namespace runtime
