#include "runtime/files/file_comparison.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/fake_os.h"
#include "support/test_support.h"

namespace {

using fake::FakeOs;
using fake::RaisedBy;
using runtime::OsError;

TEST(RequireSameBytes, PassesOnlyForTwoFilesWithEqualBytes) {
  const std::string big(200000, 'b');
  struct Case {
    std::optional<std::string> copy;
    std::optional<std::string> original;
    bool passes;
  } cases[] = {
      {"", "", true},
      {big, big, true},
      {big, big + "x", false},
      {big + "x", big, false},
      {"abc", "abd", false},
      {std::nullopt, "abc", false},
      {"abc", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.copy.value_or("-").size() << " "
                                    << c.original.value_or("-").size());
    FakeOs os;
    if (c.copy) os.Put("copy.ini", *c.copy);
    if (c.original) os.Put("Orig.ini", *c.original);
    EXPECT_EQ(RaisedBy([&] {
                runtime::RequireSameBytes(os, "copy.ini", "orig.ini", {});
              }),
              c.passes ? std::nullopt : std::optional<int>(75));
    EXPECT_EQ(os.open_handles(), 0u);
  }
}

TEST(RequireSameBytes, ChecksTheNamesAndReportsFailuresAs75) {
  FakeOs os;
  os.Put("a.ini", "bytes");
  os.Put("b.ini", "bytes");
  auto compare = [&](const char* copy, const char* original) {
    return RaisedBy([&] { runtime::RequireSameBytes(os, copy, original, {}); });
  };
  EXPECT_EQ(compare("", "b.ini"), 52);
  EXPECT_EQ(compare("a.ini", "b?.ini"), 64);
  EXPECT_EQ(compare("a.ini", "b.ini"), std::nullopt);
  os.read_errors[os.FullName("b.ini")] = OsError::kIoError;
  EXPECT_EQ(compare("a.ini", "b.ini"), 75);
  os.open_errors[os.FullName("a.ini")] = OsError::kSharingViolation;
  EXPECT_EQ(compare("a.ini", "b.ini"), 75);
  EXPECT_EQ(os.open_handles(), 0u);
}

}  // namespace
