/*
 * Checks runtime::ResolveFileName against a fresh FakeOs in each test: a name either comes back as
 * a full name under the current directory or raises a numbered error, which RaisedBy hands back
 * for comparison.
 */
#include "runtime/files/names.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_os.h"
#include "support/test_support.h"

namespace {

using fake::FakeOs;
using fake::RaisedBy;

TEST(FileNames, RefusesWhatNoFileCanBeCalled) {
  struct Case {
    std::string name;
    // An empty name has its own number, 52; a forbidden character anywhere in the name gives 64.
    int number;
  } cases[] = {
      {"", 52},    {"a\x01.txt", 64}, {"a\x1f", 64},  {"a\"b", 64},
      {"a+b", 64}, {"a,b", 64},       {"c:a", 64},    {"a;b", 64},
      {"a<b", 64}, {"a=b", 64},       {"a>b", 64},    {"[a]", 64},
      {"a|b", 64}, {"*.ini", 64},     {"a?.ini", 64},
  };
  FakeOs os;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RaisedBy([&] {
                runtime::ResolveFileName(os, c.name, std::source_location());
              }),
              c.number);
  }
}

TEST(FileNames, FullNameLengthLimit) {
  FakeOs os;  // the current directory's full name is "/game/"
  // The 6 characters of "/game/" count toward the limit, so this name resolves to exactly
  // kMaxFullNameLength characters; one more "n" is refused.
  const std::string fits(runtime::kMaxFullNameLength - 6, 'n');
  EXPECT_EQ(runtime::ResolveFileName(os, fits, std::source_location()),
            "/game/" + fits);
  EXPECT_EQ(RaisedBy([&] {
              runtime::ResolveFileName(os, fits + "n", std::source_location());
            }),
            64);
}

TEST(FileNames, ResolveWithoutRegardToCase) {
  FakeOs os;
  os.Put("Rune.ini", "x");
  // Whatever the case asked for, the result carries the stored spelling.
  for (const char* spelling :
       {"rune.ini", "RUNE.INI", "Rune.ini", "rUNE.iNI"}) {
    SCOPED_TRACE(spelling);
    EXPECT_EQ(runtime::ResolveFileName(os, spelling, std::source_location()),
              "/game/Rune.ini");
  }
  // Nothing stored matches this name, so it keeps the caller's spelling and raises no error.
  EXPECT_EQ(runtime::ResolveFileName(os, "New.Txt", std::source_location()),
            "/game/New.Txt");
}

}  // namespace
