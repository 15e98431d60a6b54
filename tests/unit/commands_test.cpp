#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "runtime/runtime.h"
#include "support/fake_os.h"
#include "support/test_support.h"

namespace {

using fake::FakeOs;
using fake::RaisedBy;
using runtime::OsError;
using Runs = std::vector<std::pair<std::string, std::string>>;

TEST(RunCommand, TheFirstComspecEntryNamesTheInterpreter) {
  FakeOs os;
  os.environment = {"PATH=/bin", "comspec=/lower", "COMSPEC=/first",
                    "COMSPEC=/second"};
  os.default_interpreter = "/default";
  runtime::Runtime runtime(os);
  runtime.RunCommand("copy a b > nul");
  os.environment = {"PATH=/bin"};
  runtime.RunCommand("del a");
  EXPECT_EQ(os.interpreter_runs,
            (Runs{{"/first", "copy a b > nul"}, {"/default", "del a"}}));
}

TEST(RunCommand, WithoutAnyInterpreterTheBuiltInOneServes) {
  FakeOs os;
  os.Put("a.ini", "bytes");
  runtime::Runtime runtime(os);
  runtime.RunCommand("copy a.ini b.ini > nul");
  EXPECT_EQ(os.Get("b.ini"), "bytes");
  EXPECT_TRUE(os.interpreter_runs.empty());
}

TEST(RunCommand, FailuresToStartAndOverlongCommands) {
  struct Case {
    std::size_t length;
    OsError start;
    std::optional<int> number;
    std::size_t runs;
  } cases[] = {
      {124, OsError::kNone, std::nullopt, 1},
      {125, OsError::kNone, 5, 0},
      {10, OsError::kNotFound, 5, 1},
      {10, OsError::kAccessDenied, 5, 1},
      {10, OsError::kOutOfMemory, 7, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << " " << int(c.start));
    FakeOs os;
    os.environment = {"COMSPEC=/missing"};
    os.interpreter_error = c.start;
    runtime::Runtime runtime(os);
    EXPECT_EQ(RaisedBy([&] { runtime.RunCommand(std::string(c.length, 'x')); }),
              c.number);
    EXPECT_EQ(os.interpreter_runs.size(), c.runs);
  }
}

TEST(RunCommand, AnInterpreterThatMayNotBeStartedIsRefusedAsOneThatCannot) {
  FakeOs os;
  os.environment = {"COMSPEC=cmd"};
  os.interpreter_trusted = false;
  runtime::Runtime runtime(os);
  EXPECT_EQ(RaisedBy([&] { runtime.RunCommand("del a"); }), 5);
  EXPECT_TRUE(os.interpreter_runs.empty());
}

TEST(RunCommand, OnTheConsoleOutputGoesOnWhereTheInterpreterLeftTheCursor) {
  struct Case {
    std::optional<int> column;  // the cursor after the command, if known
    std::size_t length;
    bool new_row;
  } cases[] = {
      {std::nullopt, 75, false},  // the tracked column 5 stands
      {std::nullopt, 76, true},  {0, 76, false},
      {70, 10, false},           {70, 11, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.column.value_or(-1) << "+" << c.length);
    FakeOs os;
    os.stdout_console = true;
    os.environment = {"COMSPEC=/interpreter"};
    os.interpreter_effect = [&](const std::string&) {
      os.cursor_column = c.column;
    };
    runtime::Runtime runtime(os);
    runtime.console().Write("12345");
    runtime.RunCommand("del a");
    const std::string text(c.length, 't');
    runtime.PrintLine(text);
    EXPECT_EQ(os.console_bytes,
              "12345" + std::string(c.new_row ? "\r\n" : "") + text + "\r\n");
  }
}

TEST(RunCopyCommand, TheFileMadeIsNotLeftReadOnly) {
  struct Case {
    const char* what;
    std::optional<bool> target_read_only;  // before the copy, if it exists
    bool copy_refused;
    bool read_only_after;
  } cases[] = {
      {"made anew", std::nullopt, false, false},
      {"overwritten", false, false, false},
      {"read-only before", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeOs os;
    os.environment = {"COMSPEC=/interpreter"};
    if (c.target_read_only) os.Put("copy.ini", "old", *c.target_read_only);
    // Like cmd.exe's copy of a read-only source.
    os.interpreter_effect = [&](const std::string&) {
      if (!c.copy_refused) os.Put("copy.ini", "new", /*read_only=*/true);
    };
    runtime::Runtime runtime(os);
    runtime.RunCopyCommand("copy rune.ini copy.ini > nul", "COPY.INI");
    EXPECT_EQ(os.IsReadOnly(os.FullName("copy.ini")), c.read_only_after);
    EXPECT_EQ(os.Get("copy.ini"), c.copy_refused ? "old" : "new");
  }
}

}  // namespace
