// The console on Windows: its window, its cursor and waiting for a key.
#include <optional>

#include "runtime/os/win32.h"

namespace runtime::win32 {
namespace {

/// Whether a key press is a lone shift, lock or Windows key, which gives no
/// key of its own to a program waiting for one.
bool IsModifierKey(WORD virtual_key) {
  switch (virtual_key) {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL:
    case VK_LWIN:
    case VK_RWIN:
      return true;
    default:
      return false;
  }
}

}  // namespace

/// Whether the standard handle `which` is a console rather than a file or
/// pipe: only a console has a console mode.
bool IsConsole(DWORD which) {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

std::optional<int> CursorColumnOf(HANDLE output) {
  CONSOLE_SCREEN_BUFFER_INFO screen;
  if (!GetConsoleScreenBufferInfo(output, &screen)) return std::nullopt;
  return screen.dwCursorPosition.X;
}

bool ConsoleIsProgramsOwn() {
  // Room for two: a second process attached is all this needs to know.
  DWORD attached[2];
  return GetConsoleProcessList(attached, 2) == 1;
}

void AwaitKeyOnConsole() {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  // Input that is not a console has no keys to wait for.
  if (!GetConsoleMode(input, &mode)) return;
  // Key events arrive whatever the mode; leaving out mouse and window
  // events only spares the loop below.
  SetConsoleMode(input, mode & ~(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
                                 ENABLE_MOUSE_INPUT | ENABLE_WINDOW_INPUT));
  FlushConsoleInputBuffer(input);
  INPUT_RECORD record;
  DWORD got = 0;
  while (ReadConsoleInputW(input, &record, 1, &got)) {
    if (got == 1 && record.EventType == KEY_EVENT &&
        record.Event.KeyEvent.bKeyDown &&
        !IsModifierKey(record.Event.KeyEvent.wVirtualKeyCode)) {
      break;
    }
  }
  SetConsoleMode(input, mode);
}

}  // namespace runtime::win32
