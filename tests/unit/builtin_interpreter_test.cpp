#include "runtime/builtin_interpreter.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_os.h"

namespace {

using fake::FakeOs;
using namespace std::string_literals;

struct Shell {
  FakeOs os;
  std::string operator()(const std::string& command) {
    os.console_bytes.clear();
    runtime::Console console(os);
    runtime::RunBuiltinCommand(os, console, command);
    return os.console_bytes;
  }
};

TEST(BuiltinInterpreter, CopyIsByteExactAndResolvesNamesWithoutCase) {
  Shell run;
  const std::string bytes = "a\r\n\x1a\0tail after ctrl-z\n"s;
  run.os.Put("Rune.ini", bytes);
  run.os.Put("mwk_rune.ini", "older copy");
  EXPECT_EQ(run("copy rune.ini MWK_RUNE.INI > nul"), "");
  EXPECT_EQ(run("copy RUNE.INI new.ini"), "");
  EXPECT_EQ(run.os.Get("mwk_rune.ini"), bytes);
  EXPECT_EQ(run.os.Get("new.ini"), bytes);
  EXPECT_EQ(run.os.Names(),
            (std::vector<std::string>{"Rune.ini", "mwk_rune.ini", "new.ini"}));
}

TEST(BuiltinInterpreter, MessagesGoToTheConsoleUnlessSentToNul) {
  Shell run;
  run.os.Put("ro.ini", "keep", /*read_only=*/true);
  run.os.Put("a.ini", "new");
  struct Case {
    std::string command;
    std::string console;
  } cases[] = {
      {"copy missing.ini b.ini", "File not found\r\n"},
      {"copy missing.ini b.ini > nul", ""},
      {"copy missing.ini b.ini >nul", ""},
      {"copy missing.ini b.ini > NUL", ""},
      {"copy a.ini ro.ini", "Access denied\r\n"},
      {"copy a.ini ro.ini > nul", ""},
      {"copy a.ini nodir/b.ini", "File not found\r\n"},
      {"del missing.ini", "File not found\r\n"},
      {"del ro.ini", "Access denied\r\n"},
      {"format c:", "Bad command or file name\r\n"},
      {"copy a.ini", "Bad command or file name\r\n"},
      {"del a.ini b.ini", "Bad command or file name\r\n"},
      {"copy a.ini b.ini > out.txt", "Bad command or file name\r\n"},
      {"", "Bad command or file name\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(run(c.command), c.console);
  }
  EXPECT_EQ(run.os.Get("ro.ini"), "keep");
  EXPECT_EQ(run.os.Get("a.ini"), "new");
  EXPECT_FALSE(run.os.Get("b.ini"));
}

TEST(BuiltinInterpreter, DelRemovesWhateverCaseItIsGiven) {
  Shell run;
  run.os.Put("mwn_rune.ini", "x");
  EXPECT_EQ(run("del MWN_RUNE.INI"), "");
  EXPECT_FALSE(run.os.Get("mwn_rune.ini"));
}

}  // namespace
