// Starting the command interpreter on POSIX, and waiting for it.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>

#include "runtime/os/posix.h"

// POSIX leaves this declaration to the program; glibc's <unistd.h> also
// has it, but only with _GNU_SOURCE.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace runtime::posix {

/// Starts `interpreter` as Os::RunInterpreter describes and waits for it.
OsError StartAndWait(const std::string& interpreter,
                     const std::string& command) {
  std::string program = interpreter;
  std::string switch_c = "/C";
  std::string text = command;
  char* arguments[] = {program.data(), switch_c.data(), text.data(), nullptr};

  posix_spawnattr_t attributes;
  if (const int code = posix_spawnattr_init(&attributes); code != 0) {
    return MapErrno(code);
  }
  // The program ignores SIGPIPE for itself; the child gets the default.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  // glibc reports a failed exec through the result and reaps that child
  // itself, so a missing interpreter leaves nothing behind.
  pid_t child = 0;
  const int code = posix_spawn(&child, interpreter.c_str(), nullptr,
                               &attributes, arguments, environ);
  posix_spawnattr_destroy(&attributes);
  if (code != 0) return MapPathErrno(code, interpreter);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return OsError::kNone;
}

void IgnoreBrokenPipes() {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace runtime::posix
