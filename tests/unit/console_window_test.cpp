#include <gtest/gtest.h>

#include <string>

#include "runtime/errors/error.h"
#include "runtime/program.h"
#include "support/fake_os.h"

namespace {

using fake::FakeOs;
using runtime::Runtime;

constexpr char kTitle[] = "mw_inst3 - finished, press any key to close";

TEST(ConsoleWindow, StaysOpenAfterANormalEndOnlyWhenItIsTheProgramsOwn) {
  struct Case {
    const char* what;
    bool own_window;
    bool stdin_console;
    bool stdout_console;
    bool waits;
  };
  const Case cases[] = {
      {"started from Explorer", true, true, true, true},
      {"started from a console window", false, true, true, false},
      {"output redirected", true, true, false, false},
      {"input redirected", true, false, true, false},
      {"no console at all", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeOs os;
    os.own_console_window = c.own_window;
    os.stdin_console = c.stdin_console;
    os.stdout_console = c.stdout_console;
    runtime::RunProgram(os,
                        [](Runtime& runtime) { runtime.PrintLine("report"); });
    // The wait adds nothing to the output: the title says what it waits for.
    EXPECT_EQ(os.console_bytes, "report\r\n");
    EXPECT_EQ(os.keys_awaited, c.waits ? 1 : 0);
    EXPECT_EQ(os.console_title, c.waits ? kTitle : "");
    EXPECT_FALSE(os.held_turn_at_key);
  }
}

TEST(ConsoleWindow, AnErrorEndWaitsOnlyAtItsOwnPrompt) {
  FakeOs os;
  os.own_console_window = os.stdin_console = os.stdout_console = true;
  runtime::RunProgram(os, [](Runtime&) {
    runtime::Raise(runtime::ErrorNumber::kFileNotFound,
                   std::source_location::current());
  });
  EXPECT_EQ(os.keys_awaited, 1);
  EXPECT_EQ(os.console_title, "");
}

}  // namespace
