// Interruptions on POSIX: the signals that end a run from outside remove
// the file a copy is writing before they end it as they would have.
#include <signal.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "runtime/os/posix.h"

namespace runtime::posix {
namespace {

/// Ctrl-C, kill, a dropped session and a file-size limit.
constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};

// What the handler reads; it may run between any two instructions of the
// program, so each is written before the flag that makes it count.
char interrupt_file[PATH_MAX];
volatile sig_atomic_t interrupt_file_set = 0;
volatile sig_atomic_t interrupts_held = 0;
volatile sig_atomic_t held_signal = 0;

/// Removes the interrupt file, then ends the process by `signal_number`
/// under its default action, as if it had never been caught.
void EndBy(int signal_number) {
  // A write in progress may have taken its file's owner's identity.
  setfsuid(geteuid());
  setfsgid(getegid());
  if (interrupt_file_set) unlink(interrupt_file);
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  raise(signal_number);
  // Inside the handler the signal is blocked until it returns; let it in.
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal_number);
  sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
}

void OnInterrupt(int signal_number) {
  if (interrupts_held) {
    held_signal = signal_number;
    return;
  }
  EndBy(signal_number);
}

}  // namespace

void CatchInterrupts() {
  struct sigaction catcher = {};
  catcher.sa_handler = OnInterrupt;
  // Calls that a held signal interrupts go on as if nothing had come.
  catcher.sa_flags = SA_RESTART;
  sigemptyset(&catcher.sa_mask);
  for (int signal_number : kInterrupts)
    sigaddset(&catcher.sa_mask, signal_number);
  // One ignored when the program started (nohup, say) stays ignored: each
  // is caught in the same call that tells what it had, and given back its
  // own action where that was to ignore it. Meanwhile the signals wait, and
  // one that came for an ignored signal is then dropped.
  sigset_t before;
  sigprocmask(SIG_BLOCK, &catcher.sa_mask, &before);
  for (int signal_number : kInterrupts) {
    struct sigaction previous;
    if (sigaction(signal_number, &catcher, &previous) == 0 &&
        previous.sa_handler == SIG_IGN) {
      sigaction(signal_number, &previous, nullptr);
    }
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
}

void SetInterruptFile(const std::string& path) {
  interrupt_file_set = 0;
  if (path.empty() || path.size() >= sizeof interrupt_file) return;
  std::memcpy(interrupt_file, path.c_str(), path.size() + 1);
  interrupt_file_set = 1;
}

// Only the program changes the count; the handler merely reads it.
void HoldInterruptSignals() { interrupts_held = interrupts_held + 1; }

void AllowInterruptSignals() {
  interrupts_held = interrupts_held - 1;
  if (interrupts_held > 0) return;
  if (const int signal_number = held_signal; signal_number != 0) {
    EndBy(signal_number);
  }
}

}  // namespace runtime::posix
