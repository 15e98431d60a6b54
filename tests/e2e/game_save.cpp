// A test tool for the Windows program: runs a command line as a game runs
// beside it, and saves Rune.ini as such a game does, by renaming its new
// file Rune.new over it. Usage: game_save WHEN PROGRAM [ARGUMENT...]
// WHEN is a number of milliseconds after the program's start, for one
// try, or "retry": from the moment the program holds Rune.ini open, try
// again until the rename is done. Prints "saved" or "refused" once the
// program has ended, and exits with 0, or with 2 when the program could
// not be started.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "command_line.h"

namespace {

bool Save() {
  return MoveFileExW(L"Rune.new", L"Rune.ini", MOVEFILE_REPLACE_EXISTING);
}

/// Whether the program has Rune.ini open: a writer is refused then.
bool HeldElsewhere() {
  HANDLE file = CreateFileW(L"Rune.ini", GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return file == INVALID_HANDLE_VALUE &&
         GetLastError() == ERROR_SHARING_VIOLATION;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: game_save WHEN PROGRAM [ARGUMENT...]\n", stderr);
    return 2;
  }
  const bool retry = std::strcmp(argv[1], "retry") == 0;
  const DWORD delay =
      retry ? 0 : static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10));
  std::wstring command = CommandAfterTwoWords(GetCommandLineW());
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0,
                      nullptr, nullptr, &startup, &process)) {
    std::fprintf(stderr, "game_save: cannot start the program (%lu)\n",
                 GetLastError());
    return 2;
  }
  bool saved = false;
  if (retry) {
    while (!HeldElsewhere() &&
           WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT) {
    }
    // A bounded number of tries, far more than one run takes.
    for (long tries = 0; !saved && tries < 1000000; ++tries) saved = Save();
  } else {
    Sleep(delay);
    saved = Save();
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  std::fflush(stdout);
  std::puts(saved ? "saved" : "refused");
  return 0;
}
