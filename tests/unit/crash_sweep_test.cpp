// The crash sweep: a first run of the patcher is cut by a loss of power
// after its 1st, 2nd, 3rd ... OS operation, until a run ends before the
// cut. Whatever the disk loses, Rune.ini must be wholly old or wholly
// patched, a success reported before the cut must have lasted, a backup
// that holds data must survive, and the next run must finish the job and
// leave no temporary file.
#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "patcher/patch_driver.h"
#include "runtime/program.h"
#include "support/fake_os.h"
#include "support/faulty_os.h"
#include "support/sweep.h"
#include "support/test_support.h"

namespace {

using fake::FailureCount;
using fake::FakeOs;
using fake::FaultyOs;
using fake::kMaxSweepPoints;
using fake::Persistence;
using fake::PowerLoss;
using fake::SweepConfiguration;
using fake::TextFile;
using Names = std::vector<std::string>;

const std::string kSuccess = TextFile({fake::kSuccessReport});
const std::string kAlreadyPresent = TextFile({fake::kAlreadyPresentReport});

/// A machine whose power goes after operation `cut`: from then on every
/// operation fails without touching the disk, and nothing reaches the
/// console, so the files and the console stay as they were at the cut.
class PowerCutOs : public FaultyOs {
 public:
  PowerCutOs(FakeOs& os, long cut)
      : FaultyOs(os, cut + 1, OsError::kIoError, Persistence::kPersistent) {}

  /// Whether the run reached the cut.
  bool cut() const { return !failed().empty(); }

  void WriteStdout(std::string_view bytes) override {
    if (!cut()) FaultyOs::WriteStdout(bytes);
  }
};

struct Sweep {
  PowerLoss loss;
  std::optional<std::string> backup;  // mwk_rune.bak before the run
  /// Rune.ini is a mount point of its own, overwritten in place.
  bool mounted = false;
};

// Cuts a first run after operation `cut`, checks what the disk kept and
// what a next run makes of it; true when the run reached the cut.
bool RunWithPowerCut(const Sweep& sweep, long cut) {
  const std::string old_bytes = TextFile(SweepConfiguration(false));
  const std::string patched_bytes = TextFile(SweepConfiguration(true));
  FakeOs fake;
  fake.Put("Rune.ini", old_bytes);
  if (sweep.mounted) fake.mount_points.insert(fake.FullName("Rune.ini"));
  if (sweep.backup) fake.Put("mwk_rune.bak", *sweep.backup);
  PowerCutOs os(fake, cut);
  runtime::RunProgram(os, patcher::Patch);
  const bool claimed_success = fake.console_bytes == kSuccess;
  SCOPED_TRACE(testing::Message()
               << "power cut after operation " << cut << ", console "
               << testing::PrintToString(fake.console_bytes));

  fake.LosePower(sweep.loss);
  const std::optional<std::string> rune_ini = fake.Get("Rune.ini");
  if (sweep.mounted && rune_ini != old_bytes && rune_ini != patched_bytes) {
    // Cut while written in place: both versions are whole beside it, and
    // the user puts the patched one back, as the documentation says.
    EXPECT_EQ(fake.Get("mwk_rune.ini"), old_bytes);
    EXPECT_EQ(fake.Get("mwn_rune.ini"), patched_bytes);
    fake.Rewrite("Rune.ini", fake.Get("mwn_rune.ini").value_or(""));
  } else {
    EXPECT_TRUE(rune_ini == old_bytes || rune_ini == patched_bytes)
        << testing::PrintToString(rune_ini);
  }
  if (claimed_success) {
    EXPECT_EQ(fake.Get("Rune.ini"), patched_bytes);
  }
  if (sweep.backup) {
    EXPECT_EQ(fake.Get("mwk_rune.bak"), sweep.backup);
  }

  fake.console_bytes.clear();
  runtime::RunProgram(fake, patcher::Patch);
  EXPECT_TRUE(fake.console_bytes == kSuccess ||
              fake.console_bytes == kAlreadyPresent)
      << testing::PrintToString(fake.console_bytes);
  EXPECT_EQ(fake.Get("Rune.ini"), patched_bytes);
  EXPECT_EQ(fake.Get("mwk_rune.bak"), sweep.backup.value_or(old_bytes));
  EXPECT_EQ(fake.Get("mwk_rune.ini"), old_bytes);
  EXPECT_EQ(fake.Names(), (Names{"Rune.ini", "mwk_rune.bak", "mwk_rune.ini"}));
  return os.cut();
}

TEST(CrashSweep, PowerLossAtAnyMomentLeavesWholeFilesThatTheNextRunFinishes) {
  for (PowerLoss loss :
       {PowerLoss::kAllNotDurable, PowerLoss::kUnflushedData}) {
    const char* model = loss == PowerLoss::kAllNotDurable
                            ? "everything not durable lost"
                            : "unflushed data lost";
    long points = 0;
    for (const std::optional<std::string>& backup :
         {std::optional<std::string>(),
          std::optional<std::string>(TextFile({"[URL]", "Old=1"}))}) {
      SCOPED_TRACE(testing::Message()
                   << model << (backup ? ", backup with data" : ", no backup"));
      // A sweep stops at its first faulty point, which tells enough.
      const int failures = FailureCount();
      long cut = 0;
      while (RunWithPowerCut({loss, backup}, cut) && cut < kMaxSweepPoints &&
             FailureCount() == failures) {
        ++cut;
      }
      EXPECT_LT(cut, kMaxSweepPoints);
      points += cut + 1;
    }
    std::cout << "[ sweep    ] " << points << " power cuts tried, " << model
              << "\n";
  }
}

TEST(CrashSweep, AMountedRuneIniCutWhileWrittenInPlaceHasBothVersionsBeside) {
  for (PowerLoss loss :
       {PowerLoss::kAllNotDurable, PowerLoss::kUnflushedData}) {
    SCOPED_TRACE(loss == PowerLoss::kAllNotDurable
                     ? "everything not durable lost"
                     : "unflushed data lost");
    const int failures = FailureCount();
    long cut = 0;
    while (
        RunWithPowerCut({.loss = loss, .backup = {}, .mounted = true}, cut) &&
        cut < kMaxSweepPoints && FailureCount() == failures) {
      ++cut;
    }
    EXPECT_LT(cut, kMaxSweepPoints);
  }
}

}  // namespace
