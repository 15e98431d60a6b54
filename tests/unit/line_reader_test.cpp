#include "runtime/files/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_os.h"

namespace {

using fake::FakeOs;
using runtime::LineReader;
using runtime::OsError;
using Lines = std::vector<std::string>;

using namespace std::string_literals;

// Reads a file to its end the way the patcher does: test, then read.
Lines ReadAll(FakeOs& os, const std::string& bytes) {
  os.Put("in.txt", bytes);
  runtime::Handle handle;
  EXPECT_EQ(os.Open(os.FullName("in.txt"), runtime::Access::kRead, &handle),
            OsError::kNone);
  LineReader reader(os, handle);
  Lines lines;
  for (;;) {
    bool at_end = false;
    EXPECT_EQ(reader.AtEnd(&at_end), OsError::kNone);
    if (at_end) break;
    std::string_view line;
    EXPECT_EQ(reader.ReadLine(&line), OsError::kNone);
    lines.emplace_back(line);
  }
  bool at_end = false;
  EXPECT_EQ(reader.AtEnd(&at_end), OsError::kNone);
  EXPECT_TRUE(at_end);
  os.Close(handle);
  return lines;
}

Lines ReadAll(const std::string& bytes) {
  FakeOs os;
  return ReadAll(os, bytes);
}

TEST(LineReader, SplitsBytesIntoLines) {
  const std::string long_line(1000, 'x');
  const std::string longest(32766, 'y');
  const std::string too_long(32767, 'z');
  struct Case {
    std::string bytes;
    Lines lines;
  } cases[] = {
      {"", {}},
      {"A\r\nB", {"A", "B"}},
      {"A\rB\r", {"A", "B"}},
      {"A\r\rB\r\n", {"A", "", "B"}},
      {"\r\n\r\n", {"", ""}},
      {"A\n\rB\rC", {"A\n\rB", "C"}},
      {"A\n\n\rB\r\rC", {"A\n\n\rB", "", "C"}},
      {"A\nB\nC\n", {"A\nB\nC\n"}},
      {"A\0B\r\n\0"s, {"AB", ""}},
      {"A\n\0\rB\r"s, {"A\n\rB"}},
      {"A\r\nB\x1a"
       "C\r\n",
       {"A", "B"}},
      {"A\r\x1a\r\n", {"A"}},
      {"\x1a"
       "A\r\n",
       {}},
      {" \tA \x80\xff\r\n", {" \tA \x80\xff"}},
      {long_line + "\r\n" + long_line, {long_line, long_line}},
      {longest + "\r\n", {longest}},
      // A line too long is cut where it becomes too long; the rest reads
      // on as the next line.
      {too_long + "ab\r\n", {too_long, "ab"}},
      {std::string(40000, '\0') + "n\r\n", {"n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes.substr(0, 40)));
    EXPECT_EQ(ReadAll(c.bytes), c.lines);
  }
}

// Lines are searched several bytes at a time, and handed out from the
// block where they lie in one, so each byte that matters is tried at
// every offset in a run of ordinary ones, past a block end too, and so are
// other control characters, which are ordinary.
TEST(LineReader, FindsSpecialBytesAtEveryOffset) {
  for (std::size_t offset = 0; offset <= 1040; ++offset) {
    SCOPED_TRACE(offset);
    const std::string run(offset, 'a');
    const std::string controls = run + "\t\x01\x1f\x1b" + std::string(9, 'c');
    EXPECT_EQ(ReadAll(controls + "\r\n"), (Lines{controls}));
    EXPECT_EQ(ReadAll(run + "\r\nb"), (Lines{run, "b"}));
    EXPECT_EQ(ReadAll(run + "\rb\r"), (Lines{run, "b"}));
    EXPECT_EQ(ReadAll(run + "\0b\r"s), (Lines{run + "b"}));
    EXPECT_EQ(ReadAll(run + "\nb\r"), (Lines{run + "\nb"}));
    EXPECT_EQ(ReadAll(run + "\n\rb\r"), (Lines{run + "\n\rb"}));
    EXPECT_EQ(ReadAll(run + "\x1a" + "b"), offset == 0 ? Lines{} : Lines{run});
  }
}

TEST(LineReader, NeverReadsPastCtrlZ) {
  FakeOs os;
  os.Put("in.txt", "A\r\n\x1a" + std::string(2000, 'B'));
  runtime::Handle handle;
  os.Open(os.FullName("in.txt"), runtime::Access::kRead, &handle);
  LineReader reader(os, handle);
  std::string_view line;
  EXPECT_EQ(reader.ReadLine(&line), OsError::kNone);
  EXPECT_EQ(line, "A");
  for (int i = 0; i < 2; ++i) {
    bool at_end = false;
    EXPECT_EQ(reader.AtEnd(&at_end), OsError::kNone);
    EXPECT_TRUE(at_end);
  }
  os.Close(handle);
}

TEST(LineReader, ReadsBlocksOf512Bytes) {
  const std::string line(1200, 'x');
  FakeOs os;
  EXPECT_EQ(ReadAll(os, line + "\r\n"), Lines{line});
  // The last read, of nothing, finds the end.
  EXPECT_EQ(os.read_sizes, (std::vector<std::size_t>{512, 512, 512, 512}));
}

TEST(LineReader, PassesReadErrorsOn) {
  FakeOs os;
  os.Put("in.txt", "A\r\n");
  os.read_errors[os.FullName("in.txt")] = OsError::kIoError;
  runtime::Handle handle;
  os.Open(os.FullName("in.txt"), runtime::Access::kRead, &handle);
  LineReader reader(os, handle);
  bool at_end = false;
  EXPECT_EQ(reader.AtEnd(&at_end), OsError::kIoError);
  std::string_view line;
  EXPECT_EQ(reader.ReadLine(&line), OsError::kIoError);
  os.Close(handle);
}

}  // namespace
