// The replace on the in-memory machine: the names of its new files, and
// the removal of those that crashes left.
#include "runtime/files/replace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "patcher/patch_driver.h"
#include "runtime/files/read_versions.h"
#include "runtime/os/temporary_name.h"
#include "runtime/program.h"
#include "support/fake_os.h"
#include "support/forwarding_os.h"
#include "support/test_support.h"

namespace {

using fake::FakeOs;
using runtime::OsError;
using Names = std::vector<std::string>;

TEST(ReplaceByCopy, PassesOverNewFileNamesAlreadyTaken) {
  FakeOs os;
  os.Put("source.ini", "new");
  os.Put("target.ini", "old");
  os.Put("mw_inst3-00000000.tmp", "another copy's");
  os.Put("mw_inst3-00000001.tmp", "another copy's");
  EXPECT_EQ(runtime::ReplaceByCopy(os, os.FullName("source.ini"),
                                   os.FullName("target.ini")),
            OsError::kNone);
  EXPECT_EQ(os.Get("target.ini"), "new");
  EXPECT_EQ(os.Get("mw_inst3-00000000.tmp"), "another copy's");
  EXPECT_EQ(os.Get("mw_inst3-00000001.tmp"), "another copy's");
  EXPECT_EQ(os.Names(), (Names{"mw_inst3-00000000.tmp", "mw_inst3-00000001.tmp",
                               "source.ini", "target.ini"}));
  // The copy's new file is made as the source's, before any byte of it.
  const std::vector<FakeOs::Made> made = {
      {"/game/mw_inst3-00000002.tmp", "/game/source.ini", "/game/target.ini"}};
  EXPECT_EQ(os.created_like, made);
}

TEST(ReplaceByCopy, ANewFileWhoseCloseFailsNeverTakesTheName) {
  // A close can be the first to tell that written data was lost (NFS, a
  // quota), so the copy is not whole.
  for (const OsError error : {OsError::kDiskFull, OsError::kIoError}) {
    FakeOs os;
    os.Put("source.ini", "new");
    os.Put("target.ini", "old");
    os.close_errors["/game/mw_inst3-00000000.tmp"] = error;
    EXPECT_EQ(runtime::ReplaceByCopy(os, os.FullName("source.ini"),
                                     os.FullName("target.ini")),
              error);
    EXPECT_EQ(os.Get("target.ini"), "old");
    EXPECT_EQ(os.Names(), (Names{"source.ini", "target.ini"}));
  }
}

TEST(ReplaceByCopy, AMountPointIsOverwrittenInPlaceOnceTheSourceIsDurable) {
  for (const std::string old : {"a longer old version", ""}) {
    SCOPED_TRACE(old);
    FakeOs os;
    os.Put("target.ini", old);
    os.mount_points.insert("/game/target.ini");
    // A source not yet on the disk, as the program's own output file is.
    runtime::Handle handle;
    ASSERT_EQ(os.Create(os.FullName("source.ini"), &handle), OsError::kNone);
    std::size_t written = 0;
    ASSERT_EQ(os.Write(handle, "new", 3, &written), OsError::kNone);
    ASSERT_EQ(os.Close(handle), OsError::kNone);

    EXPECT_EQ(runtime::ReplaceByCopy(os, os.FullName("source.ini"),
                                     os.FullName("target.ini")),
              OsError::kNone);
    EXPECT_EQ(os.Get("target.ini"), "new");
    EXPECT_EQ(os.Names(), (Names{"source.ini", "target.ini"}));
    EXPECT_EQ(os.open_handles(), 0u);
    // Both survive a loss of power: the source had to be durable before
    // the target was cut.
    os.LosePower(fake::PowerLoss::kAllNotDurable);
    EXPECT_EQ(os.Get("source.ini"), "new");
    EXPECT_EQ(os.Get("target.ini"), "new");
  }
}

TEST(ReplaceByCopy, AMountPointIsWrittenFromWhatWasCopiedWhateverHasItsName) {
  // Another account renames the copy's own files away as the rename is
  // refused, and puts files of its choice under their names.
  FakeOs os;
  os.Put("source.ini", "new");
  os.Put("target.ini", "old");
  os.mount_points.insert("/game/target.ini");
  os.on_mount_point = [&os] {
    for (const std::string& name : os.Names()) {
      if (name != "target.ini") os.Put(name, "chosen");
    }
  };
  EXPECT_EQ(runtime::ReplaceByCopy(os, os.FullName("source.ini"),
                                   os.FullName("target.ini")),
            OsError::kNone);
  EXPECT_EQ(os.Get("target.ini"), "new");
  EXPECT_EQ(os.open_handles(), 0u);
}

/// Another program's save of `name`, in place or by a rename, as the copy
/// makes its new file durable or as it is given its name.
class SavedDuringTheCopy : public fake::ForwardingOs {
 public:
  SavedDuringTheCopy(FakeOs& os, std::string name, bool in_place,
                     bool at_rename)
      : ForwardingOs(os),
        fake_(os),
        name_(std::move(name)),
        in_place_(in_place),
        at_rename_(at_rename) {}
  OsError Sync(runtime::Handle handle) override {
    if (!at_rename_) Save();
    return ForwardingOs::Sync(handle);
  }
  OsError RenameOver(const std::string& from, const std::string& to,
                     runtime::Handle hold) override {
    if (at_rename_) Save();
    return ForwardingOs::RenameOver(from, to, hold);
  }

 private:
  void Save() {
    if (saved_) return;
    saved_ = true;
    if (in_place_) {
      fake_.Rewrite(name_, "saved");
    } else {
      fake_.Put(name_, "saved");
    }
  }

  FakeOs& fake_;
  std::string name_;
  bool in_place_;
  bool at_rename_;
  bool saved_ = false;
};

TEST(ReplaceByCopy, ASaveOfTheTargetBeforeItIsReplacedIsKept) {
  // Saved in place or by a rename after the target was held, before the
  // rename or at its very moment; and a mount point saved before it is
  // written in place.
  for (const int kind : {0, 1, 2, 3, 4}) {
    const bool mounted = kind == 4;
    const bool in_place = kind < 2;
    const bool at_rename = kind % 2 == 1;
    SCOPED_TRACE(mounted ? "mount point"
                         : std::string(in_place ? "in place" : "by rename") +
                               (at_rename ? ", at the rename" : ""));
    FakeOs fake;
    fake.Put("source.ini", "new");
    fake.Put("target.ini", "old");
    if (mounted) {
      fake.mount_points.insert("/game/target.ini");
      fake.on_mount_point = [&fake] { fake.Rewrite("target.ini", "saved"); };
    }
    SavedDuringTheCopy saving(fake, "target.ini", in_place, at_rename);
    runtime::Os& os = mounted ? static_cast<runtime::Os&>(fake) : saving;
    EXPECT_EQ(runtime::ReplaceByCopy(os, os.FullName("source.ini"),
                                     os.FullName("target.ini")),
              OsError::kSharingViolation);
    EXPECT_EQ(fake.Get("target.ini"), "saved");
    EXPECT_EQ(fake.Names(), (Names{"source.ini", "target.ini"}));
    EXPECT_EQ(fake.open_handles(), 0u);
  }
}

TEST(ReplaceByCopy, AFileChangedSinceItWasReadIsNeitherCopiedNorReplaced) {
  for (const bool source_changed : {true, false}) {
    for (const bool in_place : {true, false}) {
      SCOPED_TRACE(std::string(source_changed ? "source" : "target") +
                   (in_place ? " rewritten" : " renamed over"));
      FakeOs os;
      os.Put("source.ini", "new");
      os.Put("target.ini", "old");
      const std::string changed = source_changed ? "source.ini" : "target.ini";
      runtime::ReadVersions versions;
      runtime::Handle handle;
      ASSERT_EQ(os.Open(os.FullName(changed), runtime::Access::kRead, &handle),
                OsError::kNone);
      ASSERT_EQ(versions.Note(os, os.FullName(changed), handle),
                OsError::kNone);
      os.Close(handle);
      // Same length: only the file's version tells.
      if (in_place) {
        os.Rewrite(changed, "NEW");
      } else {
        os.Put(changed, "NEW");
      }
      const std::string target_before = *os.Get("target.ini");
      EXPECT_EQ(runtime::ReplaceByCopy(os, os.FullName("source.ini"),
                                       os.FullName("target.ini"), &versions),
                OsError::kSharingViolation);
      EXPECT_EQ(os.Get("target.ini"), target_before);
      EXPECT_EQ(os.Names(), (Names{"source.ini", "target.ini"}));
    }
  }
}

// Records, at each block of a copy, what an interruption would remove.
class WatchedOs : public fake::ForwardingOs {
 public:
  explicit WatchedOs(FakeOs& os) : ForwardingOs(os), os_(os) {}

  OsError CopyBlock(Handle from, Handle to, std::size_t max,
                    std::size_t* copied) override {
    removed_on_interrupt.push_back(os_.interrupt_file);
    held.push_back(os_.interrupts_held);
    return ForwardingOs::CopyBlock(from, to, max, copied);
  }

  Names removed_on_interrupt;
  std::vector<int> held;

 private:
  FakeOs& os_;
};

TEST(ReplaceByCopy, AnInterruptionDuringTheCopyRemovesItsNewFile) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failing copy" : "copy");
    FakeOs os;
    os.Put("source.ini", "new");
    os.Put("target.ini", "old");
    if (fails)
      os.write_errors["/game/mw_inst3-00000000.tmp"] = OsError::kIoError;
    WatchedOs watched(os);
    runtime::ReplaceByCopy(watched, os.FullName("source.ini"),
                           os.FullName("target.ini"));
    ASSERT_FALSE(watched.removed_on_interrupt.empty());
    for (std::size_t i = 0; i < watched.held.size(); ++i) {
      EXPECT_EQ(watched.removed_on_interrupt[i], "/game/mw_inst3-00000000.tmp");
      EXPECT_EQ(watched.held[i], 0);
    }
    // Once the file has its name, or is gone, nothing is to be removed.
    EXPECT_EQ(os.interrupt_file, "");
    EXPECT_EQ(os.interrupts_held, 0);
  }
}

TEST(StaleTemporaries, ARunRemovesThoseOfCopiesAndNothingElse) {
  Names kept = {
      "MW_INST3-00000000.tmp",  "mw_inst3-0000000.tmp",
      "mw_inst3-000000000.tmp", "mw_inst3-0000000g.tmp",
      "mw_inst3-00000000.TMP",  "mw_inst3-00000000.tmp.bak",
      "mw_inst3-0000ABCD.tmp",  "mw_inst3-0000abcd.tmp",
      "xmw_inst3-00000000.tmp",
  };
  const Names removed = {"mw_inst3-00000000.tmp", "mw_inst3-0123cdef.tmp"};
  FakeOs os;
  for (const std::string& name : kept) os.Put(name, "x");
  for (const std::string& name : removed) os.Put(name, "x");
  // Read-only is honoured here too.
  os.SetReadOnly(std::string(FakeOs::kCurrentDirectory) +
                 "/mw_inst3-0000abcd.tmp");
  os.Put("Rune.ini", fake::TextFile({fake::kHeader, fake::kPackage, ""}));

  runtime::RunProgram(os, patcher::Patch);
  kept.insert(kept.end(), {"Rune.ini", "mwk_rune.bak"});
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(os.Names(), kept);
}

/// The current directory's files after a run of the patcher on `os`, and
/// what it told.
std::pair<std::map<std::string, std::string>, std::string> RunPatch(
    FakeOs& os) {
  runtime::RunProgram(os, patcher::Patch);
  std::map<std::string, std::string> files;
  for (const std::string& name : os.Names()) files[name] = *os.Get(name);
  return {files, os.console_bytes};
}

TEST(StaleTemporaries, AsideNamesTellTheirTargetAndNothingElseIsOne) {
  EXPECT_EQ(runtime::AsideName("Rune.ini"), "mw_inst3-Rune.ini.old");
  EXPECT_EQ(runtime::AsideTarget("mw_inst3-Rune.ini.old"), "Rune.ini");
  for (const char* name :
       {"mw_inst3-.old", "MW_INST3-Rune.ini.old", "mw_inst3-Rune.ini.OLD",
        "mw_inst3-Rune.ini.old.tmp", "xmw_inst3-Rune.ini.old", "Rune.ini",
        "mw_inst3-00000000.tmp"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(runtime::AsideTarget(name), std::nullopt);
  }
}

TEST(StaleTemporaries, AnOldFileLeftAsideGetsItsNameBackDurably) {
  // As a crash leaves a replace between its two renames: the old version
  // aside, the whole new one at its temporary name, no Rune.ini.
  const std::string old = fake::TextFile(fake::SweepConfiguration(false));
  FakeOs os;
  os.Put("mw_inst3-Rune.ini.old", old);
  os.Put("mw_inst3-00000000.tmp",
         fake::TextFile(fake::SweepConfiguration(true)));
  runtime::RemoveStaleTemporaries(os, os.FullName("."));
  EXPECT_EQ(os.Names(), Names{"Rune.ini"});
  os.LosePower(fake::PowerLoss::kAllNotDurable);
  EXPECT_EQ(os.Get("Rune.ini"), old);

  // The run then goes on as one that found the old version in place.
  FakeOs found_aside;
  found_aside.Put("mw_inst3-Rune.ini.old", old);
  found_aside.Put("mw_inst3-00000000.tmp",
                  fake::TextFile(fake::SweepConfiguration(true)));
  FakeOs found_old;
  found_old.Put("Rune.ini", old);
  EXPECT_EQ(RunPatch(found_aside), RunPatch(found_old));
  EXPECT_EQ(found_aside.Get("Rune.ini"),
            fake::TextFile(fake::SweepConfiguration(true)));
}

TEST(StaleTemporaries, AnOldFileLeftAsideNeverReplacesAFileOfItsName) {
  // A game saved the name meanwhile, in any letter case: the save is newer.
  for (const std::string saved : {"Rune.ini", "RUNE.INI"}) {
    SCOPED_TRACE(saved);
    const std::string save = fake::TextFile(fake::SweepConfiguration(false));
    FakeOs os;
    os.Put("mw_inst3-Rune.ini.old", "the old version");
    os.Put(saved, save);
    runtime::RemoveStaleTemporaries(os, os.FullName("."));
    EXPECT_EQ(os.Names(), Names{saved});
    EXPECT_EQ(os.Get(saved), save);

    FakeOs found_aside;
    found_aside.Put("mw_inst3-Rune.ini.old", "the old version");
    found_aside.Put(saved, save);
    FakeOs found_save;
    found_save.Put(saved, save);
    EXPECT_EQ(RunPatch(found_aside), RunPatch(found_save));
  }
}

}  // namespace
