#include "patcher/patch_driver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/builtin_interpreter.h"
#include "runtime/program.h"
#include "support/fake_os.h"
#include "support/test_support.h"

namespace {

using fake::FakeOs;
using fake::kHeader;
using fake::kPackage;
using fake::TextFile;
using Lines = std::vector<std::string>;

const Lines& kFailure = fake::kNotFoundReport;

// A machine whose COMSPEC interpreter records each command and carries it
// out the way the built-in interpreter would.
struct Machine {
  FakeOs os;
  std::string interpreter_console;

  Machine() {
    os.environment = {"COMSPEC=/bin/interpreter"};
    os.interpreter_effect = [this](const std::string& command) {
      std::string before = os.console_bytes;
      runtime::Console console(os);
      runtime::RunBuiltinCommand(os, console, command);
      interpreter_console += os.console_bytes.substr(before.size());
      os.console_bytes = before;
    };
  }

  Lines Commands() const {
    Lines commands;
    for (const auto& [interpreter, command] : os.interpreter_runs) {
      commands.push_back(command);
    }
    return commands;
  }

  void Run() { runtime::RunProgram(os, patcher::Patch); }
};

TEST(PatchDriver, CommandsAndReportOfEachOutcome) {
  struct Case {
    const char* what;
    Lines config;
    Lines commands;
    Lines report;
  } cases[] = {
      {"inserted",
       {kHeader, "A=1", ""},
       {"copy rune.ini mwk_rune.bak > nul", "copy rune.ini mwk_rune.ini > nul",
        "copy mwn_rune.ini Rune.ini > nul", "del mwn_rune.ini"},
       {fake::kSuccessReport}},
      {"present",
       {kHeader, kPackage, ""},
       {"copy rune.ini mwk_rune.bak > nul", "del mwn_rune.ini"},
       {fake::kAlreadyPresentReport}},
      {"not found",
       {"[Other]", ""},
       {"copy rune.ini mwk_rune.bak > nul", "del mwn_rune.ini"},
       kFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Machine machine;
    machine.os.Put("Rune.ini", TextFile(c.config));
    machine.Run();
    EXPECT_EQ(machine.Commands(), c.commands);
    EXPECT_EQ(machine.os.console_bytes, TextFile(c.report));
    EXPECT_EQ(machine.interpreter_console, "");
    EXPECT_EQ(machine.os.Get("mwk_rune.bak"), TextFile(c.config));
    EXPECT_FALSE(machine.os.Get("mwn_rune.ini"));
  }
}

TEST(PatchDriver, ACopyThatFailsIsNeverReportedAsSuccess) {
  const std::string config = TextFile({kHeader, "A=1", ""});
  const std::string patched = TextFile({kHeader, "A=1", kPackage, ""});
  struct Case {
    const char* read_only;
    Lines commands;
    std::optional<std::string> previous;
  } cases[] = {
      // Rune.ini cannot be replaced: the previous version is kept, and the
      // patched file stays for the user.
      {"Rune.ini",
       {"copy rune.ini mwk_rune.bak > nul", "copy rune.ini mwk_rune.ini > nul",
        "copy mwn_rune.ini Rune.ini > nul"},
       config},
      // No copy of the previous version: Rune.ini is not touched at all.
      {"mwk_rune.ini",
       {"copy rune.ini mwk_rune.bak > nul", "copy rune.ini mwk_rune.ini > nul"},
       "stale"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.read_only);
    Machine machine;
    machine.os.Put("Rune.ini", config);
    machine.os.Put("mwk_rune.ini", "stale");
    machine.os.SetReadOnly(machine.os.FullName(c.read_only));
    machine.Run();
    EXPECT_EQ(machine.Commands(), c.commands);
    EXPECT_TRUE(machine.os.console_bytes.starts_with(
        "\r\nPath/File access error in module MW_INST3 at address 0001:"))
        << machine.os.console_bytes;
    EXPECT_EQ(machine.os.Get("Rune.ini"), config);
    EXPECT_EQ(machine.os.Get("mwk_rune.ini"), c.previous);
    EXPECT_EQ(machine.os.Get("mwn_rune.ini"), patched);
  }
}

}  // namespace
