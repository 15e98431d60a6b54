#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fake_os.h"
#include "runtime/runtime.h"
#include "test_support.h"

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

}  // namespace
