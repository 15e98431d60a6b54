// What the fault sweep and the crash sweep share.
#pragma once

#include <gtest/gtest.h>

namespace fake {

/// Far more OS operations than a run of the patcher asks for: a sweep
/// that gets this far never ends.
inline constexpr long kMaxSweepPoints = 1000;

/// Failures recorded so far in the running test, so that a sweep stops
/// after the first point that fails.
inline int FailureCount() {
  return testing::UnitTest::GetInstance()
      ->current_test_info()
      ->result()
      ->total_part_count();
}

}  // namespace fake
