#include "runtime/files/block_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_os.h"

namespace {

using fake::FakeOs;
using runtime::BlockWriter;
using runtime::OsError;

using namespace std::string_literals;

// Writes the lines into a new file and flushes.
std::string WriteAll(FakeOs& os, const std::vector<std::string>& lines) {
  runtime::Handle handle;
  EXPECT_EQ(os.Create(os.FullName("out.txt"), &handle), OsError::kNone);
  BlockWriter writer(os, handle);
  for (const std::string& line : lines) {
    EXPECT_EQ(writer.WriteLine(line), OsError::kNone);
  }
  EXPECT_EQ(writer.Flush(), OsError::kNone);
  os.Close(handle);
  return os.Get("out.txt").value();
}

TEST(BlockWriter, WritesBytesThenCrLf) {
  struct Case {
    std::vector<std::string> lines;
    std::string bytes;
  } cases[] = {
      {{}, ""},
      {{""}, "\r\n"},
      {{"A", "B"}, "A\r\nB\r\n"},
      {{"a\nb", "\x1a", "\0"s}, "a\nb\r\n\x1a\r\n\0\r\n"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    FakeOs os;
    EXPECT_EQ(WriteAll(os, c.lines), c.bytes);
  }
}

TEST(BlockWriter, WritesWholeBlocksOf512Bytes) {
  FakeOs os;
  const std::string line(648, 'x');  // 650 bytes with CR LF
  EXPECT_EQ(WriteAll(os, {line, line}), line + "\r\n" + line + "\r\n");
  EXPECT_EQ(os.write_sizes, (std::vector<std::size_t>{512, 512, 276}));

  // A block may end inside a line, between CR and LF, or right after them.
  for (std::size_t length = 505; length <= 512; ++length) {
    SCOPED_TRACE(length);
    FakeOs fresh;
    const std::string first(length, 'a');
    EXPECT_EQ(WriteAll(fresh, {first, "b", first}),
              first + "\r\nb\r\n" + first + "\r\n");
    const std::size_t total = 2 * length + 7;
    std::vector<std::size_t> blocks(total / 512, 512);
    if (total % 512 != 0) blocks.push_back(total % 512);
    EXPECT_EQ(fresh.write_sizes, blocks);
  }
}

TEST(BlockWriter, AShortWriteIsADiskFull) {
  FakeOs os;
  os.Put("out.txt", "");
  os.disk_space = 600;
  runtime::Handle handle;
  os.Open(os.FullName("out.txt"), runtime::Access::kWrite, &handle);
  BlockWriter writer(os, handle);
  OsError error = OsError::kNone;
  for (int i = 0; i < 20 && error == OsError::kNone; ++i) {
    error = writer.WriteLine(std::string(98, 'a'));
  }
  EXPECT_EQ(error, OsError::kDiskFull);
  os.Close(handle);
  EXPECT_EQ(os.Get("out.txt").value().size(), 600u);
}

}  // namespace
