#include "runtime/error_stop.h"

#include <array>
#include <cstdint>
#include <string>

#include "runtime/errors/messages.h"
#include "runtime/line_break.h"

namespace runtime {
namespace {

std::string Hex4(std::uint16_t value) {
  constexpr std::string_view kDigits = "0123456789ABCDEF";
  std::string digits(4, '0');
  for (int i = 3; i >= 0; --i, value >>= 4) digits[i] = kDigits[value & 0xF];
  return digits;
}

// The report goes out a byte at a time, the way it always has.
void WriteBytes(Console& console, std::string_view text) {
  for (char c : text) console.Write(std::string_view(&c, 1));
}

void Report(Console& console, const RunTimeError& error) {
  WriteBytes(console, kLineBreak);
  WriteBytes(console, ErrorText(error.number));
  WriteBytes(console, MessageText(MessageId::kIn));
  WriteBytes(console, MessageText(MessageId::kModule));
  WriteBytes(console, kModuleName);
  WriteBytes(console, MessageText(MessageId::kAtAddress));
  WriteBytes(console, Hex4(error.location.file_number) + ":" +
                          Hex4(error.location.line));
  WriteBytes(console, kLineBreak);
}

}  // namespace

void StopOnError(Os& os, Runtime& runtime, RunTimeError error) {
  Console& console = runtime.console();
  for (;;) {
    Report(console, error);
    try {
      // Output buffers go out now, so written lines survive the error.
      runtime.CloseAll();
      break;
    } catch (const RunTimeError& again) {
      error = again;
    }
  }
  // With every file closed the run has nothing left to do in the directory;
  // another run need not wait until somebody presses a key.
  os.EndTurn();
  if (console.stdin_is_console() && console.stdout_is_console()) {
    WriteBytes(console, kLineBreak);
    WriteBytes(console, MessageText(MessageId::kHitAnyKey));
    os.PauseBriefly();
    os.AwaitKey();
    WriteBytes(console, kLineBreak);
  }
}

void StopOnStartupFailure(Os& os, std::string_view text) {
  os.WriteStdout(kLineBreak);
  os.WriteStdout(text);
  os.WriteStdout(kLineBreak);
}

}  // namespace runtime
