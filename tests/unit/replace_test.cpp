// The replace on the in-memory machine: the names of its new files, and
// the removal of those that crashes left.
#include "runtime/files/replace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "patcher/patch_driver.h"
#include "runtime/program.h"
#include "support/fake_os.h"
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

}  // namespace
