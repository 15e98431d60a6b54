/*
 * Drives the file operations of Runtime, which go by file number, against an in-memory FakeOs and
 * checks the error numbers raised, the bytes left behind and the handles still open. RaisedBy
 * turns a raised error into its number and gives an empty optional when nothing was raised. Output
 * is buffered, so many write failures show only when the file is closed, and the tests look for
 * them there. Tables mostly build a fresh FakeOs and Runtime for each case, so that one injected
 * error cannot reach the next.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "support/fake_os.h"
#include "support/test_support.h"

namespace {

using fake::FakeOs;
using fake::RaisedBy;
using runtime::OsError;
using runtime::Runtime;

using namespace std::string_literals;

// Reads a file to its end the way the patcher does: test, then read.
std::vector<std::string> ReadAll(const std::string& bytes) {
  FakeOs os;
  os.Put("in.txt", bytes);
  Runtime runtime(os);
  runtime.OpenInput("in.txt", 1);
  std::vector<std::string> lines;
  while (!runtime.AtEnd(1)) lines.emplace_back(runtime.ReadLine(1));
  // Asking again at the end must give the same answer, and a read there must raise 62 rather than
  // return an empty line.
  EXPECT_TRUE(runtime.AtEnd(1));
  EXPECT_EQ(RaisedBy([&] { runtime.ReadLine(1); }), 62);
  return lines;
}

// The line rules themselves are LineReader's; the table passes its lines
// on, a line that spans blocks too.
TEST(LineInput, GivesTheLinesThenRaisesPastTheEnd) {
  const std::string long_line(1000, 'x');
  EXPECT_EQ(ReadAll(""), std::vector<std::string>{});
  // The long line takes bytes 3 to 1002, so it runs over the end of a 512-byte block. The final B
  // has no line end and still counts as a line.
  EXPECT_EQ(ReadAll("A\r\n" + long_line + "\r\nB"),
            (std::vector<std::string>{"A", long_line, "B"}));
}

TEST(LineInput, RefusesLinesOf32767BytesOrMore) {
  // 32767 is the shortest length refused; 40000 shows that the limit is not a test for that one
  // length.
  for (std::size_t length : {32767u, 40000u}) {
    SCOPED_TRACE(length);
    FakeOs os;
    os.Put("in.txt", std::string(length, 'x') + "\r\n");
    Runtime runtime(os);
    runtime.OpenInput("in.txt", 1);
    EXPECT_EQ(RaisedBy([&] { runtime.ReadLine(1); }), 5);
  }
}

TEST(LineInput, NeverReadsPastCtrlZ) {
  FakeOs os;
  os.Put("in.txt", "A\r\n\x1a" + std::string(2000, 'B'));
  Runtime runtime(os);
  runtime.OpenInput("in.txt", 1);
  EXPECT_EQ(runtime.ReadLine(1), "A");
  // The first test must not step over the Ctrl-Z: if it did, the second would find the B bytes
  // behind it and report more to read.
  EXPECT_TRUE(runtime.AtEnd(1));
  EXPECT_TRUE(runtime.AtEnd(1));
  EXPECT_EQ(RaisedBy([&] { runtime.ReadLine(1); }), 62);
}

TEST(LineOutput, WritesTheLinesOverAnOlderFile) {
  FakeOs os;
  os.Put("out.txt", "an older and much longer file\r\n");
  Runtime runtime(os);
  runtime.OpenOutput("out.txt", 2);
  runtime.WriteLine(2, "A");
  runtime.WriteLine(2, std::string(600, 'b'));
  runtime.Close(2);
  EXPECT_EQ(os.Get("out.txt"), "A\r\n" + std::string(600, 'b') + "\r\n");
  // The lines take 3 and 602 bytes with their line ends, 605 in all: one full buffer of 512 goes
  // out while writing, and the remaining 93 at the close.
  EXPECT_EQ(os.write_sizes, (std::vector<std::size_t>{512, 93}));
}

TEST(LineOutput, DiskFullLosesTheBufferAndClosesTheFile) {
  FakeOs os;
  os.disk_space = 600;
  Runtime runtime(os);
  runtime.OpenOutput("out.txt", 2);
  const auto raised = RaisedBy([&] {
    // Each line is 100 bytes with its line end. The first 512 bytes fit on the disk of 600; the
    // second buffer fills during the eleventh line and finds room for only 88, which raises 61
    // long before the loop ends.
    for (int i = 0; i < 100; ++i) runtime.WriteLine(2, std::string(98, 'a'));
  });
  EXPECT_EQ(raised, 61);
  EXPECT_EQ(os.open_handles(), 0u);
  // The failed write has already freed number 2, so another write raises 52 as for a file never
  // opened, while closing it again is no error.
  EXPECT_EQ(RaisedBy([&] { runtime.WriteLine(2, "x"); }), 52);
  EXPECT_FALSE(RaisedBy([&] { runtime.Close(2); }));
  // The 88 bytes that fitted stay in the file after the first 512; the rest of the buffer is lost.
  EXPECT_EQ(os.Get("out.txt").value().size(), 600u);
}

TEST(LineOutput, WriteErrorsByKind) {
  struct Case {
    OsError error;
    int number;
  } cases[] = {
      {OsError::kDiskFull, 61},       {OsError::kSharingViolation, 70},
      {OsError::kAccessDenied, 75},   {OsError::kIoError, 57},
      {OsError::kWriteProtected, 70}, {OsError::kNotReady, 71},
      {OsError::kWriteFault, 25},     {OsError::kBadMedium, 72},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    FakeOs os;
    os.write_errors[os.FullName("out.txt")] = c.error;
    Runtime runtime(os);
    runtime.OpenOutput("out.txt", 2);
    // Six bytes do not fill the buffer, so this line succeeds and the injected error is first met
    // by the close below.
    runtime.WriteLine(2, "line");
    EXPECT_EQ(RaisedBy([&] { runtime.Close(2); }), c.number);
    EXPECT_EQ(os.open_handles(), 0u);
  }
}

TEST(FileModes, MisuseRaisesItsError) {
  FakeOs os;
  os.Put("in.txt", "A\r\n");
  Runtime runtime(os);
  runtime.OpenInput("in.txt", 1);
  runtime.OpenOutput("out.txt", 2);
  runtime.OpenRandom("probe.bin", 3);
  // The cases share one Runtime and count on numbers 1, 2 and 3 staying open as input, output and
  // random, so a case added here must not close or reuse them. OUT.TXT clashes with out.txt
  // because names are compared without regard to case. Reading an output raises 62, as at the end
  // of a file, but testing it for its end raises 54.
  struct Case {
    const char* what;
    std::function<void()> action;
    int number;
  } cases[] = {
      {"number 0", [&] { runtime.OpenInput("in.txt", 0); }, 52},
      {"number 256", [&] { runtime.OpenInput("in.txt", 256); }, 52},
      {"number in use", [&] { runtime.OpenInput("in.txt", 2); }, 55},
      {"output already open", [&] { runtime.OpenOutput("OUT.TXT", 4); }, 55},
      {"output of an input", [&] { runtime.OpenOutput("in.txt", 4); }, 55},
      {"read an output", [&] { runtime.ReadLine(2); }, 62},
      {"write an input", [&] { runtime.WriteLine(1, "x"); }, 54},
      {"end test of an output", [&] { runtime.AtEnd(2); }, 54},
      {"read unopened", [&] { runtime.ReadLine(9); }, 52},
      {"length unopened", [&] { runtime.Length(9); }, 52},
      {"write number 300", [&] { runtime.WriteLine(300, "x"); }, 52},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RaisedBy(c.action), c.number);
  }
  // Closing is lenient where the other operations raise 52: neither an unopened number nor one out
  // of range is an error.
  EXPECT_FALSE(RaisedBy([&] { runtime.Close(9); }));
  EXPECT_FALSE(RaisedBy([&] { runtime.Close(1000); }));
}

TEST(FileModes, OpenErrorsByKind) {
  enum Open { kInput, kOutput, kRandom };
  // The same OS error can raise different numbers depending on how the file is opened: kNoHandles
  // gives 53 for input, 67 for output and 75 for random access.
  struct Case {
    Open open;
    OsError error;
    int number;
  } cases[] = {
      {kInput, OsError::kNotFound, 53},
      {kInput, OsError::kNoHandles, 53},
      {kInput, OsError::kPathNotFound, 76},
      {kInput, OsError::kAccessDenied, 75},
      {kInput, OsError::kSharingViolation, 70},
      {kInput, OsError::kIoError, 57},
      {kInput, OsError::kDeviceUnavailable, 68},
      {kOutput, OsError::kAccessDenied, 75},
      {kOutput, OsError::kSharingViolation, 70},
      {kOutput, OsError::kNoHandles, 67},
      {kOutput, OsError::kPathNotFound, 76},
      {kRandom, OsError::kAccessDenied, 75},
      {kRandom, OsError::kSharingViolation, 70},
      {kRandom, OsError::kNoHandles, 75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.open << " " << c.number);
    FakeOs os;
    os.Put("f.txt", "A\r\n");
    // The file exists, so the only reason for the open to fail is the error injected under its
    // full name.
    os.open_errors[os.FullName("f.txt")] = c.error;
    Runtime runtime(os);
    const auto raised = RaisedBy([&] {
      if (c.open == kInput) runtime.OpenInput("f.txt", 1);
      if (c.open == kOutput) runtime.OpenOutput("f.txt", 1);
      if (c.open == kRandom) runtime.OpenRandom("f.txt", 1);
    });
    EXPECT_EQ(raised, c.number);
    EXPECT_EQ(os.open_handles(), 0u);
  }
}

TEST(FileModes, MissingFilesAndDirectories) {
  FakeOs os;
  Runtime runtime(os);
  EXPECT_EQ(RaisedBy([&] { runtime.OpenInput("none.txt", 1); }), 53);
  EXPECT_EQ(RaisedBy([&] { runtime.OpenInput("nodir/a.txt", 1); }), 76);
  EXPECT_EQ(RaisedBy([&] { runtime.OpenOutput("nodir/a.txt", 1); }), 76);
  EXPECT_EQ(RaisedBy([&] { runtime.OpenRandom("nodir/a.txt", 1); }), 76);
  // None of the refused opens may leave a file behind, though two of the modes create missing
  // files.
  EXPECT_EQ(os.Names(), std::vector<std::string>{});
}

TEST(FileModes, OutputToAReadOnlyFileIsRefused) {
  FakeOs os;
  os.Put("ro.txt", "keep\r\n", /*read_only=*/true);
  Runtime runtime(os);
  EXPECT_EQ(RaisedBy([&] { runtime.OpenOutput("ro.txt", 1); }), 75);
  EXPECT_EQ(os.Get("ro.txt"), "keep\r\n");
}

TEST(FileModes, OutputIsANewFileWithTheInputsAccess) {
  FakeOs os;
  os.Put("in.txt", "secret\r\n");
  os.Put("old.txt", "left over\r\n");
  Runtime runtime(os);
  // Alone, an output file receives nobody's bytes and has normal access.
  runtime.OpenOutput("alone.txt", 1);
  runtime.Close(1);
  // The input must be open before new.txt and old.txt are, since an output takes its access from
  // the input open at that moment. The random file opened first must not be taken for that model.
  runtime.OpenRandom("probe.bak", 3);
  runtime.OpenInput("in.txt", 4);
  runtime.OpenOutput("new.txt", 1);
  runtime.OpenOutput("old.txt", 2);
  runtime.WriteLine(2, "new");
  runtime.CloseAll();
  // Each is made under a name of its own with all its access, the
  // input's whole, and then given its name.
  const std::string made = "/game/mw_inst3-00000000.tmp";
  // The entries belong to alone.txt, new.txt and old.txt, in the order they were opened. All three
  // can use the same temporary name because each has been renamed before the next is made.
  const std::vector<FakeOs::Made> expected = {
      {made, "", ""},
      {made, "/game/in.txt", "/game/in.txt"},
      {made, "/game/in.txt", "/game/in.txt"},
  };
  EXPECT_EQ(os.created_like, expected);
  // A file of the name is replaced, never written: whoever held it open
  // sees nothing of the new bytes.
  EXPECT_EQ(os.Get("old.txt"), "new\r\n");
  EXPECT_EQ(os.written_in_place, std::vector<std::string>{});
  EXPECT_EQ(os.filled_without_model, std::vector<std::string>{});
  EXPECT_EQ(os.Names(),
            (std::vector<std::string>{"alone.txt", "in.txt", "new.txt",
                                      "old.txt", "probe.bak"}));
}

TEST(LineOutput, FailuresOfWritesAndCloseAreReported) {
  // A write that puts out fewer bytes than asked without saying why, and a
  // close that reports the loss of what was written (NFS, quotas), are
  // failures of the file like any other.
  const struct {
    const char* name;
    bool short_write;
    OsError close_error;
    int expected;
  } kCases[] = {
      {"short write", true, OsError::kNone, 61},
      {"close disk full", false, OsError::kDiskFull, 61},
      {"close I/O error", false, OsError::kIoError, 57},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeOs os;
    // Only 3 of the 8 bytes of the line and its end are taken, with no error given; this is raised
    // as 61, the number for a full disk.
    if (c.short_write) os.write_limits["/game/out.txt"] = 3;
    if (c.close_error != OsError::kNone) {
      os.close_errors["/game/out.txt"] = c.close_error;
    }
    Runtime runtime(os);
    runtime.OpenOutput("out.txt", 1);
    runtime.WriteLine(1, "a line");
    // The close raises the error but must still release the handle, which the next check confirms.
    EXPECT_EQ(RaisedBy([&] { runtime.Close(1); }), c.expected);
    EXPECT_EQ(os.open_handles(), 0u);
  }
}

TEST(RandomAccess, CreatesAMissingFileEmptyAndMeasuresAnyOther) {
  FakeOs os;
  os.Put("ro.bak", "12345", /*read_only=*/true);
  Runtime runtime(os);
  runtime.OpenRandom("new.bak", 1);
  EXPECT_EQ(runtime.Length(1), 0u);
  runtime.Close(1);
  EXPECT_EQ(os.Get("new.bak"), "");
  // A read-only file can still be opened for random access and measured, and is found whatever the
  // case of its name.
  runtime.OpenRandom("RO.BAK", 1);
  EXPECT_EQ(runtime.Length(1), 5u);
  runtime.Close(1);
  EXPECT_EQ(os.Get("ro.bak"), "12345");
}

TEST(Length, LeavesTheReadPositionAlone) {
  FakeOs os;
  os.Put("in.txt", "first\r\nsecond\r\n");
  Runtime runtime(os);
  runtime.OpenInput("in.txt", 1);
  // The lines take 7 and 8 bytes with their ends. The length is asked before the first read; a
  // position left at the end of the file would make the next ReadLine raise 62.
  EXPECT_EQ(runtime.Length(1), 15u);
  EXPECT_EQ(runtime.ReadLine(1), "first");
  EXPECT_EQ(runtime.ReadLine(1), "second");
}

TEST(CloseAll, WritesOutEveryOutputBuffer) {
  FakeOs os;
  Runtime runtime(os);
  runtime.OpenOutput("a.txt", 1);
  // 255 is the highest file number allowed, so this also checks that CloseAll goes through to the
  // last one.
  runtime.OpenOutput("b.txt", 255);
  runtime.WriteLine(1, "one");
  runtime.WriteLine(255, "two");
  runtime.CloseAll();
  EXPECT_EQ(os.Get("a.txt"), "one\r\n");
  EXPECT_EQ(os.Get("b.txt"), "two\r\n");
  EXPECT_EQ(os.open_handles(), 0u);
}

}  // namespace
