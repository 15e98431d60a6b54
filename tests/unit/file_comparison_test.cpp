#include "runtime/files/file_comparison.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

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

// A check that fails after a copy that failed names the copy's reason
// where the user can act on it; one that passes stays silent whatever the
// copy met.
TEST(RequireSameBytes, AFailedCheckNamesWhyTheCopyFailed) {
  struct Case {
    OsError copy_failure;
    const char* copy;
    std::optional<int> number;
  } cases[] = {
      {OsError::kNone, "", 75},
      {OsError::kDiskFull, "", 61},
      {OsError::kDiskFull, "bytes", std::nullopt},
      {OsError::kModelUnreadable, "", 70},
      {OsError::kAccessDenied, "", 75},
      {OsError::kSharingViolation, "", 75},
      {OsError::kIoError, "", 75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.copy_failure) << " " << c.copy);
    FakeOs os;
    os.Put("copy.ini", c.copy);
    os.Put("orig.ini", "bytes");
    EXPECT_EQ(RaisedBy([&] {
                runtime::RequireSameBytes(os, "copy.ini", "orig.ini", {},
                                          nullptr, c.copy_failure);
              }),
              c.number);
  }
}

// The one-time backup's check: a Rune.ini that holds bytes must be in the
// copy; one that is missing, empty or cannot be opened has nothing to be
// in it, and its own open tells what is wrong with it.
TEST(RequireSameBytesIfAny, OnlyAnOriginalWithBytesMustBeInTheCopy) {
  struct Case {
    const char* what;
    std::optional<std::string> original;
    std::optional<std::string> copy;
    // Which file fails to open or read, and how.
    std::optional<std::pair<const char*, OsError>> open_error;
    std::optional<OsError> original_read;
    OsError copy_failure;
    std::optional<int> number;
  } cases[] = {
      {"missing", std::nullopt, "", {}, {}, OsError::kNotFound, std::nullopt},
      {"empty", "", "", {}, {}, OsError::kNone, std::nullopt},
      // A probe file opened write-only: nothing is needed of it.
      {"empty, the copy unreadable",
       "",
       "",
       {{"copy.ini", OsError::kAccessDenied}},
       {},
       OsError::kNone,
       std::nullopt},
      {"copied", "bytes", "bytes", {}, {}, OsError::kNone, std::nullopt},
      {"not copied", "bytes", "", {}, {}, OsError::kAccessDenied, 75},
      {"cut", "bytes", "byt", {}, {}, OsError::kNone, 75},
      {"no copy at all", "bytes", std::nullopt, {}, {}, OsError::kNone, 75},
      {"no room", "bytes", "", {}, {}, OsError::kDiskFull, 61},
      {"locked",
       "bytes",
       "",
       {{"orig.ini", OsError::kSharingViolation}},
       {},
       OsError::kSharingViolation,
       std::nullopt},
      {"refused",
       "bytes",
       "",
       {{"orig.ini", OsError::kAccessDenied}},
       {},
       OsError::kAccessDenied,
       std::nullopt},
      // A file that cannot be read is not known to be empty.
      {"unreadable", "bytes", "", {}, OsError::kIoError, OsError::kIoError, 75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeOs os;
    if (c.copy) os.Put("copy.ini", *c.copy);
    if (c.original) os.Put("Orig.ini", *c.original);
    if (c.open_error) {
      os.open_errors[os.FullName(c.open_error->first)] = c.open_error->second;
    }
    if (c.original_read)
      os.read_errors[os.FullName("orig.ini")] = *c.original_read;
    EXPECT_EQ(RaisedBy([&] {
                runtime::RequireSameBytesIfAny(os, "copy.ini", "orig.ini", {},
                                               c.copy_failure);
              }),
              c.number);
    EXPECT_EQ(os.open_handles(), 0u);
  }
}

}  // namespace
