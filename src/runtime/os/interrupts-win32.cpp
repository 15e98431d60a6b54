// Interruptions on Windows: Ctrl-C, Ctrl-Break and the closing of the
// console remove the file a copy is writing before they end the run as
// they would have.
#include <atomic>
#include <mutex>
#include <string>

#include "runtime/os/win32.h"

namespace runtime::win32 {
namespace {

// The system calls the handler on a thread of its own, so what it reads
// is guarded.
std::mutex interrupt_mutex;
std::wstring interrupt_file;
std::atomic<int> interrupts_held{0};

BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT &&
      event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  // A step that makes or renames the file ends first.
  while (interrupts_held.load() > 0) Sleep(1);
  {
    const std::lock_guard<std::mutex> lock(interrupt_mutex);
    // The file is made shareable for deletion: it goes when the process
    // ends and with it the copy's handle.
    if (!interrupt_file.empty()) DeleteFileW(interrupt_file.c_str());
  }
  // The system's own handler then ends the process, as without this one.
  return FALSE;
}

}  // namespace

void CatchInterrupts() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

void SetInterruptFile(const std::string& name) {
  const std::lock_guard<std::mutex> lock(interrupt_mutex);
  interrupt_file = name.empty() ? std::wstring() : Wide(name);
}

void HoldInterruptEvents() { ++interrupts_held; }

void AllowInterruptEvents() { --interrupts_held; }

}  // namespace runtime::win32
