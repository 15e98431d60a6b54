#include "patcher/patch_driver.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <set>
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

// The message and the address of the one error report that is the whole
// console, or nothing.
std::optional<std::pair<std::string, std::string>> ErrorReport(
    const std::string& console) {
  static const std::regex kReport(
      "\r\n([^\r\n]+) in module MW_INST3 at address ([0-9A-F:]{9})\r\n");
  std::smatch match;
  if (!std::regex_match(console, match, kReport)) return std::nullopt;
  return std::make_pair(match[1].str(), match[2].str());
}

// The one-time backup never stays empty beside a Rune.ini that holds data,
// where a later run would fill it with the patched file: the run whose
// copy cannot fill it stops before it makes anything else, with whichever
// interpreter, and a later run that may write it fills it.
TEST(PatchDriver, ABackupThatCannotBeFilledStopsTheRunAtOnce) {
  const std::string config = TextFile({kHeader, "A=1", ""});
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "the interpreter COMSPEC names" : "built-in");
    Machine machine;
    if (!named) machine.os.environment.clear();
    machine.os.Put("Rune.ini", config);
    // Empty and not to be written, as another account's probe file is.
    machine.os.Put("mwk_rune.bak", "", /*read_only=*/true);
    machine.Run();
    const auto report = ErrorReport(machine.os.console_bytes);
    ASSERT_TRUE(report) << machine.os.console_bytes;
    EXPECT_EQ(report->first, "Path/File access error");
    EXPECT_EQ(machine.os.Names(), (Lines{"Rune.ini", "mwk_rune.bak"}));
    EXPECT_EQ(machine.os.Get("Rune.ini"), config);
    EXPECT_EQ(machine.os.Get("mwk_rune.bak"), "");
    if (named) {
      EXPECT_EQ(machine.Commands(), Lines{"copy rune.ini mwk_rune.bak > nul"});
    }

    machine.os.console_bytes.clear();
    machine.os.ClearReadOnly(machine.os.FullName("mwk_rune.bak"));
    machine.Run();
    EXPECT_EQ(machine.os.console_bytes, TextFile({fake::kSuccessReport}));
    EXPECT_EQ(machine.os.Get("mwk_rune.bak"), config);
  }
}

// What the backup's check lets through: a missing Rune.ini stops the run
// at its open, as ever, and an empty one leaves an empty backup.
TEST(PatchDriver, ARuneIniWithoutDataLeavesTheBackupEmpty) {
  struct Case {
    const char* what;
    std::optional<std::string> config;
    std::string console;
  } cases[] = {
      {"missing", std::nullopt, ""},
      {"empty", "", TextFile(kFailure)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeOs os;
    if (c.config) os.Put("Rune.ini", *c.config);
    runtime::RunProgram(os, patcher::Patch);
    if (c.config) {
      EXPECT_EQ(os.console_bytes, c.console);
    } else {
      const auto report = ErrorReport(os.console_bytes);
      ASSERT_TRUE(report) << os.console_bytes;
      EXPECT_EQ(report->first, "File not found");
    }
    EXPECT_EQ(os.Get("mwk_rune.bak"), "");
    EXPECT_FALSE(os.Get("mwn_rune.ini"));
  }
}

// A copy that finds no room stops the run at the check after it, as any
// failed copy does; the built-in interpreter knows why and so the report
// says "Disk full", where an interpreter that COMSPEC names tells nothing.
TEST(PatchDriver, NoRoomForACopyIsReportedAsADiskFullAtItsCheck) {
  const std::string config = TextFile({kHeader, "A=1", ""});
  const std::string patched = TextFile({kHeader, "A=1", kPackage, ""});
  struct Case {
    const char* copy;
    bool backup_kept;  // by an earlier run
    std::size_t room;
    Lines left;
  } cases[] = {
      {"mwk_rune.bak", false, 0, {"Rune.ini", "mwk_rune.bak"}},
      {"mwk_rune.ini",
       true,
       patched.size(),
       {"Rune.ini", "mwk_rune.bak", "mwn_rune.ini"}},
      {"Rune.ini",
       true,
       patched.size() + config.size(),
       {"Rune.ini", "mwk_rune.bak", "mwk_rune.ini", "mwn_rune.ini"}},
  };
  std::set<std::string> addresses;
  for (const Case& c : cases) {
    std::optional<std::string> address;
    for (const bool named : {false, true}) {
      SCOPED_TRACE(std::string(c.copy) +
                   (named ? ", the interpreter COMSPEC names" : ", built-in"));
      Machine machine;
      if (!named) machine.os.environment.clear();
      machine.os.Put("Rune.ini", config);
      if (c.backup_kept) machine.os.Put("mwk_rune.bak", config);
      machine.os.disk_space = c.room;
      machine.Run();
      const auto report = ErrorReport(machine.os.console_bytes);
      ASSERT_TRUE(report) << machine.os.console_bytes;
      EXPECT_EQ(report->first, named ? "Path/File access error" : "Disk full");
      if (address) {
        EXPECT_EQ(report->second, *address);
      }
      address = report->second;
      EXPECT_EQ(machine.os.Names(), c.left);
      EXPECT_EQ(machine.os.Get("Rune.ini"), config);
      EXPECT_EQ(fake::Temporaries(machine.os), Lines{});
    }
    addresses.insert(*address);
  }
  EXPECT_EQ(addresses.size(), std::size(cases));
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
