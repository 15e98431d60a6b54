// Error locations: every numbered source file that raises is named by its
// own number, never by 0000.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "patcher/patch_driver.h"
#include "runtime/errors/error.h"
#include "runtime/program.h"
#include "support/fake_os.h"
#include "support/test_support.h"

namespace {

using fake::FakeOs;
using runtime::Runtime;

// The file numbers of the error reports on the console, in order.
std::vector<int> ReportedFileNumbers(const std::string& console) {
  static const std::regex kAddress("at address ([0-9A-F]{4}):[0-9A-F]{4}");
  std::vector<int> numbers;
  for (std::sregex_iterator it(console.begin(), console.end(), kAddress), end;
       it != end; ++it) {
    numbers.push_back(std::stoi((*it)[1], nullptr, 16));
  }
  return numbers;
}

// Writing a line that cannot go out, then ending the body as `end` does.
void LeaveAnUnwritableFileOpen(FakeOs& os, Runtime& runtime) {
  os.write_errors[os.FullName("out.txt")] = runtime::OsError::kDiskFull;
  runtime.OpenOutput("out.txt", 2);
  runtime.WriteLine(2, "never written");
}

TEST(ErrorLocation, EveryNumberedFileRaisesUnderItsNumber) {
  struct Case {
    std::string_view path;
    std::function<void(FakeOs&)> prepare;
    std::function<void(FakeOs&, Runtime&)> body;
  } cases[] = {
      {"src/patcher/patch_driver.cpp", [](FakeOs&) {},
       [](FakeOs&, Runtime& runtime) { patcher::Patch(runtime); }},
      {"src/patcher/section_scanner.cpp",
       [](FakeOs& os) {
         os.Put("Rune.ini", fake::TextFile({std::string(40000, 'x')}));
       },
       [](FakeOs&, Runtime& runtime) { patcher::Patch(runtime); }},
      // The body ends normally with the file open; the program end closes it.
      {"src/runtime/program.cpp", [](FakeOs&) {}, LeaveAnUnwritableFileOpen},
      // The body fails with the file open; the error stop closes it.
      {"src/runtime/error_stop.cpp", [](FakeOs&) {},
       [](FakeOs& os, Runtime& runtime) {
         LeaveAnUnwritableFileOpen(os, runtime);
         runtime.OpenInput("missing.txt", 1);
       }},
  };
  std::set<std::string_view> listed;
  for (const runtime::SourceFile& file : runtime::SourceFiles()) {
    listed.insert(file.path);
    ASSERT_NE(file.number, 0);
  }
  std::set<std::string_view> raised;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FakeOs os;
    c.prepare(os);
    runtime::RunProgram(os, [&](Runtime& runtime) { c.body(os, runtime); });
    const std::vector<int> numbers = ReportedFileNumbers(os.console_bytes);
    ASSERT_FALSE(numbers.empty()) << os.console_bytes;
    for (const runtime::SourceFile& file : runtime::SourceFiles()) {
      if (file.path == c.path) {
        EXPECT_EQ(numbers.back(), file.number);
      }
    }
    raised.insert(c.path);
  }
  // A file added to the list needs its case here.
  EXPECT_EQ(raised, listed);
}

}  // namespace
