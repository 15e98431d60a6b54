/*
 * Checks the environment block built for the interpreter and the helper that capitalises entry
 * names. Each block case feeds unsorted or clashing names to InterpreterEnvironment, and EntriesOf
 * splits the result back into entries, so that both the place and the spelling of COPYCMD=/Y are
 * compared.
 */
#include "runtime/os/environment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace runtime {
namespace {

/// The entries of an environment block, each without its NUL; the empty
/// entry that ends the block is left out.
std::vector<std::wstring> EntriesOf(const std::wstring& block) {
  std::vector<std::wstring> entries;
  std::size_t start = 0;
  // An empty entry stops the loop, so nothing after it would be seen. Each entry needs its closing
  // NUL: for "A=1", end is 3 and the next start is 4.
  while (start < block.size() && block[start] != L'\0') {
    const std::size_t end = block.find(L'\0', start);
    entries.push_back(block.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

TEST(InterpreterEnvironment, PutsCopyCmdOverwritingWhereTheSystemOrdersIt) {
  const struct {
    const char* what;
    std::vector<std::wstring_view> own;
    std::vector<std::wstring> given;
  } kCases[] = {
      {"empty", {}, {L"COPYCMD=/Y"}},
      {"placed in order",
       {L"=C:=C:\\GAMES", L"ComSpec=C:\\cmd.exe", L"Path=C:\\", L"windir=W"},
       {L"=C:=C:\\GAMES", L"ComSpec=C:\\cmd.exe", L"COPYCMD=/Y", L"Path=C:\\",
        L"windir=W"}},
      {"at the end", {L"A=1", L"B=2"}, {L"A=1", L"B=2", L"COPYCMD=/Y"}},
      {"at the start", {L"X=1"}, {L"COPYCMD=/Y", L"X=1"}},
      {"replaced, in any case",
       {L"A=1", L"copycmd=/-Y", L"Z=2"},
       {L"A=1", L"COPYCMD=/Y", L"Z=2"}},
      {"a longer name is another",
       {L"COPYCMDX=1"},
       {L"COPYCMD=/Y", L"COPYCMDX=1"}},
      {"a shorter name is another",
       {L"COPYCM=1"},
       {L"COPYCM=1", L"COPYCMD=/Y"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::wstring block = InterpreterEnvironment(c.own);
    // A shorter block would make size() - 2 wrap around in the next line, so this has to stop the
    // case. The two NULs close the last entry and the block.
    ASSERT_GE(block.size(), 2u);
    EXPECT_EQ(block.substr(block.size() - 2), std::wstring(2, L'\0'));
    EXPECT_EQ(EntriesOf(block), c.given);
  }
}

// Only the part before the first '=' changes, or the whole entry when there is none. Only ASCII
// letters are raised: the two bytes of an accented letter stay.
TEST(InterpreterEnvironment, EntryNamesGoInCapitalsAndValuesStay) {
  const struct {
    std::string entry;
    std::string expected;
  } kCases[] = {
      {"ComSpec=C:\\Windows\\cmd.exe", "COMSPEC=C:\\Windows\\cmd.exe"},
      {"Mw_Probe=Is=Kept", "MW_PROBE=Is=Kept"},
      {"\xC3\xA9t\xC3\xA9=x", "\xC3\xA9T\xC3\xA9=x"},
      {"NoValue", "NOVALUE"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(WithCapitalName(c.entry), c.expected);
  }
}

}  // namespace
}  // namespace runtime
