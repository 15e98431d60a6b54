// A test tool for the Windows program: runs a command line and, when a line
// comes on its standard input, sends the program a console event (c for
// Ctrl-C, break for Ctrl-Break, close for the closing of the console
// window) as the system sends one: on a new thread of the program that
// starts in the console's event routine of kernelbase.dll, mapped at the
// same address in every process. Without a line, it only waits for the
// program's end. Usage:
// console_event c|break|close PROGRAM [ARGUMENT...]
// Prints "exit CODE", the program's exit code in hexadecimal, once it has
// ended, and exits with 0, or with 2 when the program could not be started.
// An event that cannot be sent is told on standard error, and the program
// is ended.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "command_line.h"

namespace {

/// The event that `name` names, or -1.
long EventNamed(const char* name) {
  if (std::strcmp(name, "c") == 0) return CTRL_C_EVENT;
  if (std::strcmp(name, "break") == 0) return CTRL_BREAK_EVENT;
  if (std::strcmp(name, "close") == 0) return CTRL_CLOSE_EVENT;
  return -1;
}

/// Starts the console's event routine in `process` with `event`.
bool SendEvent(HANDLE process, DWORD event) {
  const HMODULE kernelbase = GetModuleHandleW(L"kernelbase.dll");
  const FARPROC routine = kernelbase != nullptr
                              ? GetProcAddress(kernelbase, "CtrlRoutine")
                              : nullptr;
  if (routine == nullptr) return false;
  // The routine takes the event as its one argument, as a thread does.
  const auto start = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<std::uintptr_t>(routine));
  HANDLE thread = CreateRemoteThread(
      process, nullptr, 0, start,
      reinterpret_cast<void*>(static_cast<DWORD_PTR>(event)), 0, nullptr);
  if (thread == nullptr) return false;
  CloseHandle(thread);
  return true;
}

/// An event to send to a process.
struct Delivery {
  HANDLE process;
  DWORD event;
};

/// Sends the event of the Delivery at `argument` once a line comes on
/// standard input; ends its process where it cannot.
DWORD WINAPI DeliverOnLine(void* argument) {
  const auto* delivery = static_cast<const Delivery*>(argument);
  char line[16];
  if (std::fgets(line, sizeof line, stdin) != nullptr &&
      !SendEvent(delivery->process, delivery->event)) {
    std::fprintf(stderr, "console_event: cannot send the event (%lu)\n",
                 GetLastError());
    TerminateProcess(delivery->process, 1);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const long event = argc >= 3 ? EventNamed(argv[1]) : -1;
  if (event < 0) {
    std::fputs("usage: console_event c|break|close PROGRAM [ARGUMENT...]\n",
               stderr);
    return 2;
  }
  std::wstring command = CommandAfterTwoWords(GetCommandLineW());
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0,
                      nullptr, nullptr, &startup, &process)) {
    std::fprintf(stderr, "console_event: cannot start the program (%lu)\n",
                 GetLastError());
    return 2;
  }
  // The line is awaited beside the program, which may end first.
  Delivery delivery = {process.hProcess, static_cast<DWORD>(event)};
  CreateThread(nullptr, 0, DeliverOnLine, &delivery, 0, nullptr);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  std::printf("exit %lx\n", code);
  return 0;
}
