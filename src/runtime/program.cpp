#include "runtime/program.h"

#include <chrono>
#include <optional>
#include <string_view>

#include "runtime/error_stop.h"
#include "runtime/errors/error_table.h"
#include "runtime/errors/messages.h"
#include "runtime/files/replace.h"

namespace runtime {
namespace {

constexpr int kExitStatus = 0;
constexpr char kFinishedTitle[] = "mw_inst3 - finished, press any key to close";
/// How long a run waits for its turn before it says that it waits.
constexpr std::chrono::seconds kPatience{10};
constexpr std::string_view kWaitingNote =
    "mw_inst3: waiting for another run in this directory to end\r\n";

std::optional<MessageId> StartupFailureText(StartupCheck check) {
  switch (check) {
    case StartupCheck::kRequiresNewerSystem:
      return MessageId::kRequiresNewerSystem;
    case StartupCheck::kMemoryArenaError:
      return MessageId::kMemoryArenaError;
    case StartupCheck::kFarHeapCorrupt:
      return MessageId::kFarHeapCorrupt;
    case StartupCheck::kOutOfMemory:
      return MessageId::kStartupOutOfMemory;
    default:
      return std::nullopt;
  }
}

// A console window made for this run alone, as a double-click in Explorer
// makes, would close before its report could be read.
void KeepOwnWindowOpen(Os& os) {
  if (!os.StdinIsConsole() || !os.StdoutIsConsole() ||
      !os.ConsoleClosesWithProgram()) {
    return;
  }
  // Other runs in the directory need not wait for the key.
  os.EndTurn();
  os.TitleConsoleWindow(kFinishedTitle);
  os.AwaitKey();
}

// Runs in one directory take turns, so that each sees the files the one
// before left complete: one patches, the next finds the line present. A
// run held back for long says so, where no report goes; one that cannot
// have its turn never goes on without it.
void TakeTurn(Os& os, const Where& where = Where::current()) {
  OsError error = os.TakeTurn(kPatience);
  if (error == OsError::kSharingViolation) {
    os.WriteStderr(kWaitingNote);
    error = os.TakeTurn(std::nullopt);
  }
  if (error != OsError::kNone)
    Raise(ErrorFor(Operation::kTakeTurn, error), where);
}

}  // namespace

int RunProgram(Os& os, const std::function<void(Runtime&)>& body) {
  const StartupCheck check = os.CheckStartup();
  if (check != StartupCheck::kOk) {
    if (auto text = StartupFailureText(check)) {
      StopOnStartupFailure(os, MessageText(*text));
    }
    return kExitStatus;
  }
  Runtime runtime(os);
  // The error in progress, from its raise to the exit.
  std::optional<RunTimeError> error;
  try {
    TakeTurn(os);
    // A copy that a crash cut short left its new file. Only a run that
    // has its turn makes one, and the turn's own files have other names.
    RemoveStaleTemporaries(os, os.FullName("."));
    body(runtime);
    runtime.CloseAll();
  } catch (const RunTimeError& raised) {
    error = raised;
  }
  if (error) {
    StopOnError(os, runtime, *error);
  } else {
    KeepOwnWindowOpen(os);
  }
  return kExitStatus;
}

}  // namespace runtime
