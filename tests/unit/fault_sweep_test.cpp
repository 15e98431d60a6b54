// The fault sweep: a first run of the patcher is repeated with its 1st,
// 2nd, 3rd ... OS operation failing, until a run no longer reaches the
// fault. Whatever fails, Rune.ini must be wholly old or wholly patched,
// success must never be claimed without the patch, a backup that holds
// data must survive, and an error must be reported as one the failure
// maps to.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "patcher/patch_driver.h"
#include "runtime/errors/error.h"
#include "runtime/errors/error_table.h"
#include "runtime/errors/messages.h"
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
using fake::kSuccessReport;
using fake::Operation;
using fake::Persistence;
using fake::SweepConfiguration;
using fake::TextFile;
using runtime::OsError;
using Lines = std::vector<std::string>;
using Numbers = std::set<int>;

// A model whose access list cannot be read is Windows' own failure.
constexpr OsError kErrors[] = {OsError::kNotFound, OsError::kAccessDenied,
                               OsError::kDiskFull, OsError::kIoError,
                               OsError::kModelUnreadable};

// The run-time operations that make each kind of OS call; the table of
// error numbers says what each of them raises. A failed step of a copy is
// caught by the check that follows it, which names the copy's failure
// (kFailedCopy) or its own (kCompare).
constexpr runtime::Operation kCheck = runtime::Operation::kCompare;
constexpr runtime::Operation kCopy = runtime::Operation::kFailedCopy;
struct Caller {
  Operation call;
  std::vector<runtime::Operation> operations;
};
const Caller kCallers[] = {
    {Operation::kTakeTurn, {runtime::Operation::kTakeTurn}},
    {Operation::kOpen,
     {runtime::Operation::kOpenInput, runtime::Operation::kOpenRandom, kCheck,
      kCopy}},
    {Operation::kCreate, {runtime::Operation::kCreateRandom}},
    {Operation::kRead, {runtime::Operation::kRead, kCheck}},
    // Taking a file's length.
    {Operation::kSeek, {runtime::Operation::kRead}},
    {Operation::kWrite, {runtime::Operation::kWrite}},
    // Only a mount point written in place is cut at its end.
    {Operation::kTruncate, {kCheck, kCopy}},
    // Only the close of an output file is checked, and that of a copy's new
    // file.
    {Operation::kClose, {runtime::Operation::kWrite, kCheck, kCopy}},
    // The same steps put an output file's new file in its place.
    {Operation::kResolveLinks,
     {kCheck, kCopy, runtime::Operation::kOpenOutput}},
    {Operation::kIdentify,
     {runtime::Operation::kOpenInput, kCheck, kCopy,
      runtime::Operation::kOpenOutput}},
    {Operation::kHoldTarget, {kCheck, kCopy, runtime::Operation::kOpenOutput}},
    {Operation::kCreateNew, {kCheck, kCopy, runtime::Operation::kOpenOutput}},
    {Operation::kCopyBlock, {kCheck, kCopy}},
    {Operation::kSync, {kCheck, kCopy}},
    {Operation::kRenameOver, {kCheck, kCopy, runtime::Operation::kOpenOutput}},
    {Operation::kSyncDirectory, {kCheck, kCopy}},
    // The final delete is not checked, nor is the removal of leftovers
    // before the run.
    {Operation::kRemove, {}},
    {Operation::kListDirectory, {}},
    {Operation::kRunInterpreter, {runtime::Operation::kStartInterpreter}},
};

std::set<std::string> AllowedErrorTexts(const std::set<Operation>& failed,
                                        OsError error) {
  std::set<std::string> texts;
  for (const Caller& caller : kCallers) {
    if (!failed.contains(caller.call)) continue;
    for (runtime::Operation operation : caller.operations) {
      // A backup that is not found is made instead.
      if (error == OsError::kNotFound &&
          operation == runtime::Operation::kOpenRandom) {
        continue;
      }
      texts.emplace(runtime::ErrorText(runtime::ErrorFor(operation, error)));
    }
  }
  return texts;
}

// The number that error locations give a source file.
int FileNumber(std::string_view path) {
  for (const runtime::SourceFile& file : runtime::SourceFiles()) {
    if (file.path == path) return file.number;
  }
  ADD_FAILURE() << path << " is not numbered";
  return 0;
}

struct Report {
  std::string text;
  int file_number;
};

// The error reports that make up the whole console, or nothing when it
// holds anything else.
std::optional<std::vector<Report>> ErrorReports(const std::string& console) {
  static const std::regex kReport(
      "\r\n([^\r\n]+) in module MW_INST3 at address ([0-9A-F]{4}):"
      "[0-9A-F]{4}\r\n");
  std::vector<Report> reports;
  std::smatch match;
  for (auto at = console.cbegin(); at != console.cend(); at = match[0].second) {
    if (!std::regex_search(at, console.cend(), match, kReport,
                           std::regex_constants::match_continuous)) {
      return std::nullopt;
    }
    reports.push_back({match[1], std::stoi(match[2], nullptr, 16)});
  }
  if (reports.empty()) return std::nullopt;
  return reports;
}

struct Sweep {
  Persistence persistence;
  OsError error;
  std::optional<std::string> backup;  // mwk_rune.bak before the run
};

// Every step of a crash-safe copy, each of which a sweep must fail.
const std::set<Operation> kCopySteps = {
    Operation::kResolveLinks,  Operation::kHoldTarget, Operation::kCreateNew,
    Operation::kCopyBlock,     Operation::kSync,       Operation::kRenameOver,
    Operation::kSyncDirectory,
};

// Runs the patcher with operation `fail_at` failing and checks what it
// left; the kinds of operation failed, none when the run did not reach
// the fault.
std::set<Operation> RunWithFault(const Sweep& sweep, long fail_at) {
  const std::string old_bytes = TextFile(SweepConfiguration(false));
  const std::string patched_bytes = TextFile(SweepConfiguration(true));
  FakeOs fake;
  fake.Put("Rune.ini", old_bytes);
  if (sweep.backup) fake.Put("mwk_rune.bak", *sweep.backup);
  FaultyOs os(fake, fail_at, sweep.error, sweep.persistence);
  runtime::RunProgram(os, patcher::Patch);

  const std::string& console = fake.console_bytes;
  const std::optional<std::string> rune_ini = fake.Get("Rune.ini");
  const std::optional<std::string> backup = fake.Get("mwk_rune.bak");
  const std::optional<std::string> previous = fake.Get("mwk_rune.ini");
  const bool hit = !os.failed().empty();
  SCOPED_TRACE(testing::Message()
               << "fault at operation " << fail_at << ", console "
               << testing::PrintToString(console));

  // The delete after the report is not checked, but the interpreter tells
  // what went wrong.
  std::string success = TextFile({kSuccessReport});
  if (os.failed().contains(Operation::kRemove)) {
    success += sweep.error == OsError::kNotFound ? "File not found\r\n"
                                                 : "Access denied\r\n";
  }
  if (console == success) {
    EXPECT_EQ(rune_ini, patched_bytes);
  } else if (auto reports = ErrorReports(console)) {
    EXPECT_TRUE(hit);
    const std::set<std::string> allowed =
        AllowedErrorTexts(os.failed(), sweep.error);
    for (std::size_t i = 0; i < reports->size(); ++i) {
      const Report& report = (*reports)[i];
      EXPECT_TRUE(allowed.contains(report.text)) << report.text;
      // The first report names the patcher or the program end, every
      // later one the closing of files after an error.
      if (i == 0) {
        EXPECT_TRUE(report.file_number ==
                        FileNumber("src/patcher/patch_driver.cpp") ||
                    report.file_number ==
                        FileNumber("src/patcher/section_scanner.cpp") ||
                    report.file_number == FileNumber("src/runtime/program.cpp"))
            << report.file_number;
      } else {
        EXPECT_EQ(report.file_number, FileNumber("src/runtime/error_stop.cpp"));
      }
    }
  } else {
    ADD_FAILURE() << "neither the success report nor error reports";
  }

  EXPECT_TRUE(rune_ini == old_bytes || rune_ini == patched_bytes);
  // Rune.ini is never replaced without a copy of its previous version.
  if (rune_ini == patched_bytes) {
    EXPECT_EQ(previous, old_bytes);
  }
  // A "not found" for the backup itself tells the program there is none,
  // and it makes a new one, as it must: the system's answer is all it has.
  const bool told_no_backup =
      sweep.error == OsError::kNotFound &&
      os.failed_names().contains(fake.FullName("mwk_rune.bak"));
  if (sweep.backup && told_no_backup) {
    EXPECT_TRUE(backup == sweep.backup || backup == old_bytes);
  } else if (sweep.backup) {
    EXPECT_EQ(backup, sweep.backup);
  } else {
    EXPECT_TRUE(!backup || backup->empty() || backup == old_bytes);
  }
  // The backup that this run made is checked once filled: a run that goes
  // on never leaves it empty, for a later run to fill with the patch.
  if (!sweep.backup && backup == "") {
    EXPECT_EQ(rune_ini, old_bytes);
    EXPECT_FALSE(previous);
    EXPECT_FALSE(fake.Get("mwn_rune.ini"));
  }
  EXPECT_EQ(fake.open_handles(), 0u);
  // Every file that received bytes was new, and had its access from the
  // file whose bytes they were before the first of them.
  EXPECT_EQ(fake.filled_without_model, Lines{});
  EXPECT_EQ(fake.written_in_place, Lines{});
  // A copy that fails removes its new file, unless the removal fails too.
  if (!os.failed().contains(Operation::kRemove)) {
    EXPECT_EQ(fake::Temporaries(fake), Lines{});
  }
  if (!hit) {
    EXPECT_EQ(console, TextFile({kSuccessReport}));
    EXPECT_EQ(backup, sweep.backup.value_or(old_bytes));
    EXPECT_FALSE(fake.Get("mwn_rune.ini"));
  }
  return os.failed();
}

TEST(FaultSweep, NoFailingOperationBreaksTheFilesOrGoesUnreported) {
  long points = 0;
  for (Persistence persistence :
       {Persistence::kTransient, Persistence::kPersistent}) {
    for (OsError error : kErrors) {
      for (const std::optional<std::string>& backup :
           {std::optional<std::string>(),
            std::optional<std::string>(TextFile({"[URL]", "Old=1"}))}) {
        const Sweep sweep{persistence, error, backup};
        SCOPED_TRACE(testing::Message()
                     << (persistence == Persistence::kTransient ? "transient"
                                                                : "persistent")
                     << " error " << static_cast<int>(error)
                     << (backup ? ", backup with data" : ", no backup"));
        // A sweep stops at its first faulty point, which tells enough.
        const int failures = FailureCount();
        std::set<Operation> failed;
        long fail_at = 1;
        for (std::set<Operation> run = RunWithFault(sweep, fail_at);
             !run.empty() && fail_at < kMaxSweepPoints &&
             FailureCount() == failures;
             run = RunWithFault(sweep, ++fail_at)) {
          failed.insert(run.begin(), run.end());
        }
        EXPECT_LT(fail_at, kMaxSweepPoints);
        if (FailureCount() == failures) {
          for (Operation step : kCopySteps) {
            EXPECT_TRUE(failed.contains(step))
                << "copy step " << static_cast<int>(step) << " never failed";
          }
        }
        points += fail_at;
      }
    }
  }
  std::cout << "[ sweep    ] " << points << " fault points tried\n";
}

}  // namespace
