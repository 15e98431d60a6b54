#include "runtime/console.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_os.h"

namespace {

using fake::FakeOs;

TEST(Console, RedirectedOutputIsTheTextAndCrLf) {
  FakeOs os;
  runtime::Console console(os);
  console.Write("abc");
  console.PrintLine(std::string(100, 'x'));
  console.PrintLine("");
  EXPECT_EQ(os.console_bytes, "abc" + std::string(100, 'x') + "\r\n\r\n");
}

TEST(Console, ATextThatDoesNotFitStartsOnANewRow) {
  struct Case {
    std::string before;
    std::size_t length;
    bool new_row;
  } cases[] = {
      {"", 100, false},      // column 1: wraps by itself
      {"12345", 75, false},  // fits the rest of the row exactly
      {"12345", 76, true},
      {"12345\r\n", 80, false},           // back in column 1
      {std::string(80, 'r'), 80, false},  // the row filled, wrapped to column 1
      {"\t", 73, true},                   // a tab moves to column 9
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.before.size() << "+" << c.length);
    FakeOs os;
    os.stdout_console = true;
    runtime::Console console(os);
    console.Write(c.before);
    const std::string text(c.length, 't');
    console.PrintLine(text);
    EXPECT_EQ(os.console_bytes,
              c.before + (c.new_row ? "\r\n" : "") + text + "\r\n");
  }
}

}  // namespace
