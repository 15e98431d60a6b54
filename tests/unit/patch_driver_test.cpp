#include "patcher/patch_driver.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/builtin_interpreter.h"
#include "runtime/program.h"
#include "support/fake_os.h"
#include "support/forwarding_os.h"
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

// A machine on which another program saves Rune.ini, in place or by
// renaming a new file over it, just before the copy onto `target` begins.
class SavingOs : public fake::ForwardingOs {
 public:
  SavingOs(FakeOs& os, std::string target, bool in_place, std::string saved)
      : ForwardingOs(os),
        os_(os),
        target_(std::move(target)),
        in_place_(in_place),
        saved_(std::move(saved)) {}

  OsError ResolveLinks(const std::string& full_name,
                       std::string* resolved) override {
    if (!done_ && full_name == os_.FullName(target_)) {
      done_ = true;
      if (in_place_) {
        os_.Rewrite("Rune.ini", saved_);
      } else {
        os_.Put("Rune.ini", saved_);
      }
    }
    return ForwardingOs::ResolveLinks(full_name, resolved);
  }

 private:
  FakeOs& os_;
  const std::string target_;
  const bool in_place_;
  const std::string saved_;
  bool done_ = false;
};

TEST(PatchDriver, ASaveOfRuneIniDuringTheRunIsNeverOverwritten) {
  const std::string config = TextFile({kHeader, "A=1", ""});
  const std::string patched = TextFile({kHeader, "A=1", kPackage, ""});
  // As long as the old one, so that only the file's version tells.
  const std::string saved = TextFile({kHeader, "A=2", ""});
  const struct {
    const char* saved_before_the_copy_onto;
    bool in_place;
    std::optional<std::string> previous;
  } kCases[] = {
      // The kept copy is not made of the saved file; nothing changes.
      {"mwk_rune.ini", true, std::nullopt},
      {"mwk_rune.ini", false, std::nullopt},
      // The kept copy was made, but the saved file is not replaced.
      {"Rune.ini", true, config},
      {"Rune.ini", false, config},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.saved_before_the_copy_onto) +
                 (c.in_place ? " in place" : " renamed"));
    FakeOs os;
    os.Put("Rune.ini", config);
    SavingOs saving(os, c.saved_before_the_copy_onto, c.in_place, saved);
    runtime::RunProgram(saving, patcher::Patch);
    EXPECT_TRUE(os.console_bytes.starts_with(
        "\r\nPath/File access error in module MW_INST3 at address 0001:"))
        << os.console_bytes;
    EXPECT_EQ(os.Get("Rune.ini"), saved);
    EXPECT_EQ(os.Get("mwk_rune.bak"), config);
    EXPECT_EQ(os.Get("mwk_rune.ini"), c.previous);
    EXPECT_EQ(os.Get("mwn_rune.ini"), patched);
    EXPECT_EQ(fake::Temporaries(os), Lines{});

    // The next run patches what was saved.
    os.console_bytes.clear();
    runtime::RunProgram(os, patcher::Patch);
    EXPECT_EQ(os.console_bytes, std::string(fake::kSuccessReport) + "\r\n");
    EXPECT_EQ(os.Get("Rune.ini"), TextFile({kHeader, "A=2", kPackage, ""}));
    EXPECT_EQ(os.Get("mwk_rune.ini"), saved);
  }
}

// Where files have access lists, each takes its list from its model as it
// is made, so the model of each new file is what matters.
TEST(PatchDriver, EveryFileMadeTakesTheAccessOfWhatItReceives) {
  FakeOs os;
  os.Put("Rune.ini", TextFile({kHeader, "A=1", ""}));
  runtime::RunProgram(os, patcher::Patch);
  ASSERT_EQ(os.console_bytes, TextFile({fake::kSuccessReport}));
  const std::string temporary = "/game/mw_inst3-00000000.tmp";
  const std::vector<FakeOs::Made> expected = {
      // The copy into mwk_rune.bak, in the place of the empty probe file.
      {temporary, "/game/Rune.ini", "/game/mwk_rune.bak"},
      // The scan's output, which is to become Rune.ini: Rune.ini's whole.
      {temporary, "/game/Rune.ini", "/game/Rune.ini"},
      {temporary, "/game/Rune.ini", ""},  // the copy into mwk_rune.ini
      // The copy into Rune.ini, which keeps its permissions.
      {temporary, "/game/mwn_rune.ini", "/game/Rune.ini"},
  };
  EXPECT_EQ(os.created_like, expected);
}

// A copy whose access would be a guess is never made.
TEST(PatchDriver, ARuneIniWhoseAccessCannotBeReadIsRefusedBeforeAnyCopy) {
  const std::string config = TextFile({kHeader, "A=1", ""});
  for (const bool stale_output : {false, true}) {
    SCOPED_TRACE(stale_output ? "an output left by an earlier run" : "none");
    FakeOs os;
    os.Put("Rune.ini", config);
    if (stale_output) os.Put("mwn_rune.ini", "stale");
    os.unreadable_access.insert("/game/Rune.ini");
    runtime::RunProgram(os, patcher::Patch);
    EXPECT_TRUE(os.console_bytes.starts_with(
        "\r\nPermission denied in module MW_INST3 at address 0001:"))
        << os.console_bytes;
    EXPECT_EQ(os.Get("Rune.ini"), config);
    EXPECT_EQ(os.Get("mwk_rune.bak"), "");
    EXPECT_EQ(os.Get("mwn_rune.ini"), stale_output
                                          ? std::optional<std::string>("stale")
                                          : std::nullopt);
    EXPECT_FALSE(os.Get("mwk_rune.ini"));
    EXPECT_EQ(os.open_handles(), 0u);
  }
}

}  // namespace
