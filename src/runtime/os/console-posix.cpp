// The terminal on POSIX: waiting for one key, and the pause before it.
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <iterator>

#include "runtime/os/posix.h"

namespace runtime::posix {
namespace {

/// How long AwaitKey waits for each further byte of a key after its first:
/// the bytes of an arrow or function key come in one burst.
constexpr int kKeyBurstMilliseconds = 20;

/// Signals that end the program while AwaitKey has the terminal changed.
constexpr int kEndingSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

/// The signal that interrupted AwaitKey, or 0.
volatile sig_atomic_t caught_signal = 0;

/// Records an ending signal so that AwaitKey can restore the terminal first.
void NoteSignal(int signal_number) { caught_signal = signal_number; }

/// Takes the rest of a key whose first byte was just read: every byte that
/// follows within kKeyBurstMilliseconds of the one before, so that nothing
/// of the key is left for the next program to read.
void TakeRestOfKey() {
  pollfd input = {STDIN_FILENO, POLLIN, 0};
  char rest[64];
  while (caught_signal == 0 && poll(&input, 1, kKeyBurstMilliseconds) > 0 &&
         (input.revents & POLLIN) != 0 &&
         read(STDIN_FILENO, rest, sizeof rest) > 0) {
  }
}

/// The previous handling of each of kEndingSignals.
using SavedSignals = struct sigaction[std::size(kEndingSignals)];

/// Catches the ending signals that are not ignored, saving their handling.
void CatchEndingSignals(SavedSignals& previous) {
  struct sigaction catcher = {};
  catcher.sa_handler = NoteSignal;
  sigemptyset(&catcher.sa_mask);
  caught_signal = 0;
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    sigaction(kEndingSignals[i], nullptr, &previous[i]);
    if (previous[i].sa_handler != SIG_IGN) {
      sigaction(kEndingSignals[i], &catcher, nullptr);
    }
  }
}

/// Puts back what CatchEndingSignals saved, then raises a caught signal
/// again under its previous handling.
void RestoreEndingSignals(const SavedSignals& previous) {
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    sigaction(kEndingSignals[i], &previous[i], nullptr);
  }
  if (caught_signal != 0) raise(caught_signal);
}

}  // namespace

/// Waits for one key on the terminal of standard input, as Os::AwaitKey
/// describes.
void AwaitKeyOnTerminal() {
  termios saved;
  if (tcgetattr(STDIN_FILENO, &saved) != 0) return;
  tcflush(STDIN_FILENO, TCIFLUSH);
  termios single_key = saved;
  single_key.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  single_key.c_cc[VMIN] = 1;
  single_key.c_cc[VTIME] = 0;

  // A signal that would end the program mid-wait must not leave the
  // terminal without echo: it is caught, the settings are restored, and
  // it is raised again under its previous handling. Ignored ones stay so.
  SavedSignals previous;
  CatchEndingSignals(previous);
  if (tcsetattr(STDIN_FILENO, TCSANOW, &single_key) == 0) {
    char key;
    ssize_t got = -1;
    while (caught_signal == 0 && (got = read(STDIN_FILENO, &key, 1)) < 0 &&
           errno == EINTR) {
    }
    if (got == 1) TakeRestOfKey();
  }
  tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  RestoreEndingSignals(previous);
}

/// Sleeps for a fifth of a second, waiting out interruptions.
void SleepBriefly() {
  timespec remaining{0, 200'000'000};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace runtime::posix
