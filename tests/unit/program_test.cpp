// The run's start and end on the in-memory machine: its turn in the
// directory.
#include "runtime/program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "support/fake_os.h"

namespace {

using fake::FakeOs;
using runtime::Runtime;
using Waits = std::vector<std::optional<std::chrono::milliseconds>>;

TEST(Turn, AWaitBeyondTenSecondsIsToldOnStandardErrorAlone) {
  for (const int busy : {0, 1}) {
    SCOPED_TRACE(busy);
    FakeOs os;
    os.turn_busy = busy;
    runtime::RunProgram(os,
                        [](Runtime& runtime) { runtime.PrintLine("report"); });
    EXPECT_EQ(os.console_bytes, "report\r\n");
    EXPECT_EQ(os.error_bytes,
              busy ? "mw_inst3: waiting for another run in this directory to "
                     "end\r\n"
                   : "");
    // Once told, the run waits for as long as it takes.
    const Waits patient = {std::chrono::seconds(10)};
    Waits expected = patient;
    if (busy) expected.push_back(std::nullopt);
    EXPECT_EQ(os.turn_waits, expected);
  }
}

}  // namespace
