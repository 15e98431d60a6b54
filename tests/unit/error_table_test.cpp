#include "runtime/errors/error_table.h"

#include <gtest/gtest.h>

namespace {

using runtime::ErrorFor;
using runtime::Operation;
using runtime::OsError;

constexpr Operation kFileOperations[] = {
    Operation::kOpenInput,    Operation::kOpenOutput, Operation::kOpenRandom,
    Operation::kCreateRandom, Operation::kRead,       Operation::kWrite,
    Operation::kTakeTurn,
};

// The failures whose numbers the program's users know, one case each.
TEST(ErrorTable, NumbersOfTheFailuresThatMatter) {
  struct Case {
    Operation operation;
    OsError error;
    int number;
  } cases[] = {
      {Operation::kOpenInput, OsError::kNotFound, 53},
      {Operation::kOpenInput, OsError::kNoHandles, 53},
      {Operation::kOpenInput, OsError::kPathNotFound, 76},
      {Operation::kOpenInput, OsError::kAccessDenied, 75},
      {Operation::kOpenInput, OsError::kSharingViolation, 70},
      {Operation::kOpenOutput, OsError::kAccessDenied, 75},
      {Operation::kOpenOutput, OsError::kSharingViolation, 70},
      {Operation::kOpenOutput, OsError::kNoHandles, 67},
      {Operation::kOpenOutput, OsError::kNotFound, 53},
      {Operation::kOpenOutput, OsError::kDiskFull, 67},
      {Operation::kOpenOutput, OsError::kMountPoint, 75},
      {Operation::kOpenOutput, OsError::kOther, 67},
      {Operation::kOpenRandom, OsError::kNoHandles, 75},
      {Operation::kOpenRandom, OsError::kPathNotFound, 76},
      {Operation::kCreateRandom, OsError::kNotFound, 53},
      {Operation::kCreateRandom, OsError::kDiskFull, 67},
      {Operation::kCreateRandom, OsError::kOther, 75},
      {Operation::kRead, OsError::kAccessDenied, 57},
      {Operation::kRead, OsError::kSharingViolation, 70},
      {Operation::kWrite, OsError::kDiskFull, 61},
      {Operation::kWrite, OsError::kSharingViolation, 70},
      {Operation::kWrite, OsError::kAccessDenied, 75},
      {Operation::kCompare, OsError::kNotFound, 75},
      {Operation::kCompare, OsError::kIoError, 75},
      {Operation::kStartInterpreter, OsError::kNotFound, 5},
      {Operation::kStartInterpreter, OsError::kOutOfMemory, 7},
      {Operation::kBuiltinCommand, OsError::kNotFound, 53},
      {Operation::kBuiltinCommand, OsError::kPathNotFound, 53},
      {Operation::kBuiltinCommand, OsError::kAccessDenied, 70},
      // Only a copy's new file meets an existing entry; it is refused.
      {Operation::kBuiltinCommand, OsError::kAlreadyExists, 70},
      {Operation::kCompare, OsError::kAlreadyExists, 75},
      // A copy would be looser than its source, for all the program knows.
      {Operation::kOpenOutput, OsError::kModelUnreadable, 70},
      // What sits where the turn is kept and can be neither used nor put
      // aside.
      {Operation::kTakeTurn, OsError::kAccessDenied, 75},
      {Operation::kTakeTurn, OsError::kOther, 75},
      {Operation::kWrite, OsError::kModelUnreadable, 70},
      {Operation::kCompare, OsError::kModelUnreadable, 75},
      // What a copy of the built-in interpreter met, at the check after it.
      {Operation::kFailedCopy, OsError::kDiskFull, 61},
      {Operation::kFailedCopy, OsError::kNoHandles, 67},
      {Operation::kFailedCopy, OsError::kModelUnreadable, 70},
      {Operation::kFailedCopy, OsError::kSharingViolation, 75},
      {Operation::kFailedCopy, OsError::kAccessDenied, 75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "operation " << int(c.operation)
                                    << ", error " << int(c.error));
    EXPECT_EQ(int(ErrorFor(c.operation, c.error)), c.number);
  }
}

// Whatever a file operation was doing, a failing device reads the same.
TEST(ErrorTable, DeviceFailuresRaiseTheSameInEveryFileOperation) {
  struct Case {
    OsError error;
    int number;
  } cases[] = {
      {OsError::kWriteProtected, 70}, {OsError::kDeviceUnavailable, 68},
      {OsError::kNotReady, 71},       {OsError::kBadMedium, 72},
      {OsError::kWriteFault, 25},     {OsError::kIoError, 57},
  };
  for (Operation operation : kFileOperations) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "operation " << int(operation)
                                      << ", error " << int(c.error));
      EXPECT_EQ(int(ErrorFor(operation, c.error)), c.number);
    }
  }
}

}  // namespace
