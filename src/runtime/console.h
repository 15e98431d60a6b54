// Console output: lines for the user, bytes for the error report.
#pragma once

#include <string_view>

#include "runtime/os/os.h"

namespace runtime {

class Console {
 public:
  /// Notes once whether standard input and output are the console.
  explicit Console(Os& os);

  bool stdout_is_console() const { return stdout_is_console_; }
  bool stdin_is_console() const { return stdin_is_console_; }

  /// Writes `text` and a line break. On the console a text that does not
  /// fit in the rest of the row starts on a new row, unless the cursor is
  /// already in the first column.
  void PrintLine(std::string_view text);
  /// Writes bytes as they are, keeping track of the cursor.
  void Write(std::string_view bytes);
  /// Goes on from the cursor's column where the system can tell it, as it
  /// must after a command that wrote to the console by itself.
  void FollowCursor();

 private:
  static constexpr int kScreenWidth = 80;

  Os& os_;
  bool stdout_is_console_;
  bool stdin_is_console_;
  int column_ = 0;  // of the cursor, counted from 0
};

}  // namespace runtime
