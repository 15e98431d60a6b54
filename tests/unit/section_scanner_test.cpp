/*
 * Runs patcher::Scan over small in-memory files and checks the bytes it writes together with the
 * two flags it returns. ScanBytes stores the input on a FakeOs, opens input and output under the
 * numbers 1 and 2, scans, closes both and hands back what the output file then holds. One test
 * walks a table of line lists; the other feeds raw bytes with mixed line ends.
 */
#include "patcher/section_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_os.h"
#include "support/test_support.h"

namespace {

using fake::FakeOs;
using fake::kHeader;
using fake::kPackage;
using fake::TextFile;
using Lines = std::vector<std::string>;

// The flags are kept apart because they can differ: a section that already holds the line gives
// file_changed false and package_line_present true.
struct Scanned {
  std::string output;
  bool file_changed;
  bool package_line_present;
};

// The output is fetched after both numbers are closed, so the result does not depend on writes
// held back until then. value() throws if out.ini was not made, so even empty input must yield an
// output file.
Scanned ScanBytes(const std::string& input) {
  FakeOs os;
  os.Put("in.ini", input);
  runtime::Runtime runtime(os);
  runtime.OpenInput("in.ini", 1);
  runtime.OpenOutput("out.ini", 2);
  const patcher::ScanResult result = patcher::Scan(runtime, 1, 2);
  runtime.Close(1);
  runtime.Close(2);
  return {os.Get("out.ini").value(), result.file_changed,
          result.package_line_present};
}

// The rows pin down that an empty line ends the section, while a bracketed header or a line of
// blanks does not, and that a section cut off by the end of the file gets nothing added. Matching
// ignores case but not blanks.
TEST(SectionScanner, InsertsAtTheEndOfTheSectionUnlessPresent) {
  struct Case {
    const char* what;
    Lines input;
    Lines output;
    bool changed;
    bool present;
  } cases[] = {
      {"empty file", {}, {}, false, false},
      {"typical",
       {"[URL]", "A=1", "", kHeader, "B=2", "", "[Next]"},
       {"[URL]", "A=1", "", kHeader, "B=2", kPackage, "", "[Next]"},
       true,
       true},
      {"header then empty line",
       {kHeader, ""},
       {kHeader, kPackage, ""},
       true,
       true},
      {"header in capitals",
       {"[ENGINE.GAMEENGINE]", ""},
       {"[ENGINE.GAMEENGINE]", kPackage, ""},
       true,
       true},
      {"header with a trailing blank",
       {"[Engine.GameEngine] ", ""},
       {"[Engine.GameEngine] ", ""},
       false,
       false},
      {"header with a leading blank",
       {" [Engine.GameEngine]", ""},
       {" [Engine.GameEngine]", ""},
       false,
       false},
      {"no header", {"A=1", "", kPackage}, {"A=1", "", kPackage}, false, false},
      {"last section without empty line",
       {kHeader, "A=1"},
       {kHeader, "A=1"},
       false,
       false},
      {"last section holding the line",
       {kHeader, kPackage},
       {kHeader, kPackage},
       false,
       true},
      {"section runs on into the next",
       {kHeader, "A=1", "[Other]", "B=2", ""},
       {kHeader, "A=1", "[Other]", "B=2", kPackage, ""},
       true,
       true},
      {"present in a run-on section",
       {kHeader, "[Other]", kPackage, ""},
       {kHeader, "[Other]", kPackage, ""},
       false,
       true},
      {"present in small letters",
       {kHeader, "serverpackages=moonwardaegis", ""},
       {kHeader, "serverpackages=moonwardaegis", ""},
       false,
       true},
      {"blanks around the equals sign",
       {kHeader, "ServerPackages = MoonwardAegis", ""},
       {kHeader, "ServerPackages = MoonwardAegis", kPackage, ""},
       true,
       true},
      {"trailing blank",
       {kHeader, "ServerPackages=MoonwardAegis ", ""},
       {kHeader, "ServerPackages=MoonwardAegis ", kPackage, ""},
       true,
       true},
      {"before the header does not count",
       {kPackage, kHeader, ""},
       {kPackage, kHeader, kPackage, ""},
       true,
       true},
      {"after the section does not count",
       {kHeader, "", kPackage},
       {kHeader, kPackage, "", kPackage},
       true,
       true},
      {"two sections get one line",
       {kHeader, "A=1", "", kHeader, "B=2", ""},
       {kHeader, "A=1", kPackage, "", kHeader, "B=2", ""},
       true,
       true},
      {"blank-only line does not end it",
       {kHeader, " \t", "A=1", ""},
       {kHeader, " \t", "A=1", kPackage, ""},
       true,
       true},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the trace names the row that failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Scanned scanned = ScanBytes(TextFile(c.input));
    EXPECT_EQ(scanned.output, TextFile(c.output));
    EXPECT_EQ(scanned.file_changed, c.changed);
    EXPECT_EQ(scanned.package_line_present, c.present);
  }
}

TEST(SectionScanner, WritesCrLfWhateverTheInputLineEnds) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the embedded NUL, which a plain C string would cut off.
  // Expected: CR ends a line, an LF right after it is swallowed, the NUL is dropped, and the lone
  // LF stays inside "B\nC".
  const Scanned scanned = ScanBytes("[Engine.GameEngine]\rA\0=1\r\n\rB\nC\r"s);
  EXPECT_EQ(scanned.output, TextFile({kHeader, "A=1", kPackage, "", "B\nC"}));
  EXPECT_TRUE(scanned.file_changed);
}

}  // namespace
