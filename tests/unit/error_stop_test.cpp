/*
 * Runs small bodies through RunProgram on a FakeOs and checks what an error, a normal end or a
 * failed startup leaves on the console and in the files. RaiseHere gives most errors a fixed
 * location, which Report rebuilds as the expected text. The fake's counters show whether the
 * program stopped for a key.
 */
#include <gtest/gtest.h>

#include <string>

#include "runtime/errors/error.h"
#include "runtime/program.h"
#include "support/fake_os.h"

namespace {

using fake::FakeOs;
using runtime::ErrorNumber;
using runtime::Runtime;

// A call site with a known location: file 0 (not a numbered file) and
// the line of this function's Raise.
constexpr std::uint16_t kRaiseLine = __LINE__ + 2;
void RaiseHere(ErrorNumber number) {
  runtime::Raise(number, std::source_location::current());
}

std::string Report(const std::string& text) {
  char address[16];
  std::snprintf(address, sizeof address, "0000:%04X", kRaiseLine);
  return "\r\n" + text + " in module MW_INST3 at address " + address + "\r\n";
}

TEST(ErrorStop, ReportsTheErrorTextModuleAndLocation) {
  struct Case {
    int number;
    const char* text;
  } cases[] = {
      {53, "File not found"},       {75, "Path/File access error"},
      {5, "Illegal function call"}, {99, "Unprintable error"},
      {0, "Unprintable error"},
  };
  // Numbers without a text of their own, here 99 and 0, share "Unprintable error". The status is 0
  // even after an error, so only the console tells that the run failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    FakeOs os;
    const int status = runtime::RunProgram(
        os, [&](Runtime&) { RaiseHere(static_cast<ErrorNumber>(c.number)); });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(os.console_bytes, Report(c.text));
    EXPECT_EQ(os.keys_awaited, 0);
  }
}

TEST(ErrorStop, PromptsForAKeyOnlyWhenBothEndsAreTheConsole) {
  for (bool in : {false, true}) {
    for (bool out : {false, true}) {
      SCOPED_TRACE(testing::Message() << in << out);
      FakeOs os;
      os.stdin_console = in;
      os.stdout_console = out;
      runtime::RunProgram(
          os, [](Runtime&) { RaiseHere(ErrorNumber::kFileNotFound); });
      const bool prompt = in && out;
      EXPECT_EQ(os.console_bytes,
                Report("File not found") +
                    (prompt ? "\r\nHit any key to return to system\r\n" : ""));
      EXPECT_EQ(os.keys_awaited, prompt ? 1 : 0);
      EXPECT_EQ(os.pauses, prompt ? 1 : 0);
      // Nobody waits for this run's key to take a turn in the directory.
      EXPECT_FALSE(os.held_turn_at_key);
      EXPECT_FALSE(os.holds_turn);
    }
  }
}

TEST(ErrorStop, ANormalEndNeverPrompts) {
  FakeOs os;
  // With both ends on the console an error would prompt, so the missing prompt is due to the
  // normal end alone. The body leaves the file open; its line must still reach the disk.
  os.stdin_console = os.stdout_console = true;
  os.Put("out.txt", "");
  runtime::RunProgram(os, [](Runtime& runtime) {
    runtime.OpenOutput("out.txt", 2);
    runtime.WriteLine(2, "kept");
  });
  EXPECT_EQ(os.console_bytes, "");
  EXPECT_EQ(os.keys_awaited, 0);
  EXPECT_EQ(os.Get("out.txt"), "kept\r\n");
}

TEST(ErrorStop, KeepsLinesWrittenBeforeTheErrorAndReportsAFailedWriteOut) {
  FakeOs os;
  runtime::RunProgram(os, [](Runtime& runtime) {
    runtime.OpenOutput("kept.txt", 1);
    runtime.OpenOutput("full.txt", 2);
    runtime.WriteLine(1, "written before the error");
    runtime.WriteLine(2, "lost");
    RaiseHere(ErrorNumber::kFileNotFound);
  });
  EXPECT_EQ(os.Get("kept.txt"), "written before the error\r\n");
  EXPECT_EQ(os.open_handles(), 0u);

  FakeOs full;
  // With no space left, the buffered line fails only when the error stop closes the file. That
  // second error must follow the first report, not replace it, and the handle must still be
  // released.
  full.disk_space = 0;
  runtime::RunProgram(full, [](Runtime& runtime) {
    runtime.OpenOutput("full.txt", 2);
    runtime.WriteLine(2, "lost");
    RaiseHere(ErrorNumber::kFileNotFound);
  });
  const std::string second =
      full.console_bytes.substr(Report("File not found").size());
  EXPECT_EQ(full.console_bytes.substr(0, Report("File not found").size()),
            Report("File not found"));
  // Only the file number before the colon is compared, so the line that raises may move within its
  // source file.
  EXPECT_TRUE(
      second.starts_with("\r\nDisk full in module MW_INST3 at address 0004:"))
      << second;
  EXPECT_EQ(full.Get("full.txt"), "");
  EXPECT_EQ(full.open_handles(), 0u);
}

TEST(ErrorStop, StartupFailuresPrintTheirTextAlone) {
  struct Case {
    runtime::StartupCheck check;
    std::string console;
  } cases[] = {
      {runtime::StartupCheck::kSilentExit, ""},
      {runtime::StartupCheck::kRequiresNewerSystem,
       "\r\nRequires DOS 2.10 or later\r\n"},
      {runtime::StartupCheck::kMemoryArenaError,
       "\r\nDOS memory-arena error\r\n"},
      {runtime::StartupCheck::kFarHeapCorrupt, "\r\nFar heap corrupt\r\n"},
      {runtime::StartupCheck::kOutOfMemory, "\r\nOut of memory\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.console);
    FakeOs os;
    os.startup = c.check;
    // Both ends are the console, so a prompt would show up if a startup failure took the path of
    // an ordinary error. The body must not run at all, and the status is still 0.
    os.stdin_console = os.stdout_console = true;
    bool ran = false;
    EXPECT_EQ(runtime::RunProgram(os, [&](Runtime&) { ran = true; }), 0);
    EXPECT_FALSE(ran);
    EXPECT_EQ(os.console_bytes, c.console);
    EXPECT_EQ(os.keys_awaited, 0);
  }
}

}  // namespace
