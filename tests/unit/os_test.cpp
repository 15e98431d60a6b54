// Tests of the real operating-system seam that hold on every platform.
#include "runtime/os/os.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "os_test.h"
#include "runtime/files/replace.h"
#include "support/faulty_os.h"
#include "support/sweep.h"

namespace runtime {
namespace {

// The length is in characters, not bytes: the Cyrillic name takes 9 bytes but counts as 5 (the
// slash and four letters), the Japanese one 7 bytes but 3. None of these characters lies beyond
// U+FFFF, so a count of UTF-16 code units and a count of code points agree here.
TEST_F(OsTest, NameLengthCountsCharacters) {
  // Names that every platform counts alike; os-posix_test.cpp and
  // os-win32_test.cpp hold the rest.
  const struct {
    std::string name;
    std::size_t length;
  } kCases[] = {
      {"/game/rune.ini", 14},
      {"/\xD0\x98\xD0\xB3\xD1\x80\xD1\x8B", 5},  // Cyrillic
      {"/\xE6\x97\xA5\xE6\x9C\xAC", 3},          // Japanese
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(os_->NameLength(c.name), c.length);
  }
}

// Each part of a name that exists takes the spelling on the disk, and a part that does not keeps
// the one given. Both slashes separate parts, and empty parts and "." drop out. So in
// ".\dir//../DIR/./rune.INI" the ".." cancels the first "dir", and DIR and rune.INI are then
// matched to Dir and Rune.ini.
TEST_F(OsTest, FullNameTakesTheSpellingOfExistingEntries) {
  fs::create_directory(root_ / "Dir");
  WriteFile(root_ / "Dir" / "Rune.ini", "x");
  // This is the near miss for "A{1}.INI" below: a fold that just sets or clears bit 0x20 would
  // take '{' for '[' and wrongly find this file.
  WriteFile(root_ / "a[1].ini", "x");
  // The relative names in the table are resolved against the current directory, so it has to be
  // root_ for Path(c.expected) to be the right answer.
  fs::current_path(root_);

  const struct {
    std::string name;
    std::string expected;
  } kCases[] = {
      {"dir/rune.ini", "Dir/Rune.ini"},
      {"DIR\\RUNE.INI", "Dir/Rune.ini"},
      {".\\dir//../DIR/./rune.INI", "Dir/Rune.ini"},
      {"dir/New.TXT", "Dir/New.TXT"},
      {"Missing\\ReadMe.txt", "Missing/ReadMe.txt"},
      // Only A-Z and a-z fold: '[' and '{' differ by the same bit.
      {"A{1}.INI", "A{1}.INI"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(os_->FullName(c.name), Path(c.expected));
  }
  // A name that is already absolute gets the same treatment, whatever the current directory.
  EXPECT_EQ(os_->FullName(root_.string() + "/DIR/rune.ini"),
            Path("Dir/Rune.ini"));
}

// With several candidates the choice must not depend on the spelling asked for: RUNE.INI, the
// first of the three in byte order, wins even where "rune.ini" matches another entry exactly.
TEST_F(OsTest, FullNameChoosesOneOfEntriesDifferingOnlyInCase) {
  WriteFile(root_ / "rune.ini", "lower");
  WriteFile(root_ / "RUNE.INI", "upper");
  WriteFile(root_ / "Rune.ini", "mixed");
  // Where letter case is ignored, the three writes above land in one file, so fewer than three
  // entries are listed and there is nothing to choose between.
  if (EntriesOf(root_).size() != 3) {
    GTEST_SKIP() << "the file system ignores letter case";
  }
  fs::current_path(root_);
  for (const char* spelling :
       {"rune.ini", "RUNE.INI", "Rune.Ini", "rUNE.ini"}) {
    SCOPED_TRACE(spelling);
    const std::string full_name = os_->FullName(spelling);
    EXPECT_EQ(full_name, Path("RUNE.INI"));
    // The contents prove that the name returned opens that very entry, and not another one that
    // differs only in case.
    EXPECT_EQ(ReadThroughOs(full_name), "upper");
  }
}

// A missing last part is kNotFound, while a missing directory anywhere before it is kPathNotFound,
// however many levels are missing. Opening for writing gives the same errors, as Open does not
// make the file.
TEST_F(OsTest, OpenTellsMissingFilesFromMissingDirectories) {
  fs::create_directory(root_ / "Dir");
  const struct {
    std::string name;
    Access access;
    OsError expected;
  } kCases[] = {
      {"none.ini", Access::kRead, OsError::kNotFound},
      {"Dir/none.ini", Access::kReadWrite, OsError::kNotFound},
      {"NoDir/none.ini", Access::kRead, OsError::kPathNotFound},
      {"NoDir/Deeper/none.ini", Access::kWrite, OsError::kPathNotFound},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Handle handle = 0;
    EXPECT_EQ(os_->Open(Path(c.name), c.access, &handle), c.expected);
  }
}

// One handle is followed through writing, seeking, cutting and reading, so each step depends on
// the position that the step before it left. The carriage return and the \x1A byte, which a text
// mode could translate or take for the end of the file, must come through as plain bytes.
TEST_F(OsTest, FilesAreReadWrittenAndCutAsBytes) {
  const std::string name = Path("data.bin");
  Handle handle = 0;
  ASSERT_EQ(os_->Create(name, &handle), OsError::kNone);
  std::size_t count = 0;
  // The 14 bytes are 7 for "hello\r\n", 1 for \x1A and 6 for " world".
  ASSERT_EQ(os_->Write(handle, "hello\r\n\x1A world", 14, &count),
            OsError::kNone);
  EXPECT_EQ(count, 14u);
  std::int64_t position = -1;
  // Seven bytes back from the end of 14 is position 7, just after "hello\r\n".
  ASSERT_EQ(os_->Seek(handle, -7, SeekOrigin::kEnd, &position), OsError::kNone);
  EXPECT_EQ(position, 7);
  // Truncate takes no length: it cuts at the handle's current position, so the seek has to come
  // first. The seek to the end that follows shows the new length, 7.
  ASSERT_EQ(os_->Truncate(handle), OsError::kNone);
  ASSERT_EQ(os_->Seek(handle, 0, SeekOrigin::kEnd, &position), OsError::kNone);
  EXPECT_EQ(position, 7);
  ASSERT_EQ(os_->Seek(handle, 2, SeekOrigin::kBegin, &position),
            OsError::kNone);
  char buffer[16];
  ASSERT_EQ(os_->Read(handle, buffer, sizeof buffer, &count), OsError::kNone);
  EXPECT_EQ(std::string(buffer, count), "llo\r\n");
  // Reading at the end of the file is a success with a count of 0, not an error, so a reading loop
  // has to stop on the count.
  ASSERT_EQ(os_->Read(handle, buffer, sizeof buffer, &count), OsError::kNone);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(os_->Close(handle), OsError::kNone);

  // Opening keeps the contents; an existing file is never created anew.
  ASSERT_EQ(os_->Open(name, Access::kReadWrite, &handle), OsError::kNone);
  ASSERT_EQ(os_->Close(handle), OsError::kNone);
  EXPECT_EQ(ReadFile(name), "hello\r\n");
  EXPECT_EQ(os_->Create(name, &handle), OsError::kAlreadyExists);
  EXPECT_EQ(ReadFile(name), "hello\r\n");
}

// The seam refuses to remove or replace a file that lacks write permission. POSIX by itself would
// allow both, since there they depend on the permissions of the directory and not on those of the
// file.
TEST_F(OsTest, FileWithoutWritePermissionIsOnlyRead) {
  const fs::path locked = root_ / "locked.ini";
  WriteFile(locked, "keep me");
  WriteFile(root_ / "source.ini", "new contents");
  fs::permissions(locked, fs::perms::owner_read | fs::perms::group_read |
                              fs::perms::others_read);

  Handle handle = 0;
  EXPECT_EQ(os_->Open(locked.string(), Access::kWrite, &handle),
            OsError::kAccessDenied);
  EXPECT_EQ(os_->Open(locked.string(), Access::kReadWrite, &handle),
            OsError::kAccessDenied);
  // That the name is taken counts before the permissions do, so this is kAlreadyExists and not
  // kAccessDenied.
  EXPECT_EQ(os_->Create(locked.string(), &handle), OsError::kAlreadyExists);
  EXPECT_EQ(ReplaceByNewFile(*os_, locked.string(), kNoHandle, &handle),
            OsError::kAccessDenied);
  EXPECT_EQ(os_->Remove(locked.string()), OsError::kAccessDenied);
  EXPECT_EQ(ReplaceByCopy(*os_, Path("source.ini"), locked.string()),
            OsError::kAccessDenied);

  EXPECT_EQ(ReadThroughOs(locked.string()), "keep me");
  // The refused replaces must not leave a new file of their own beside the target either.
  EXPECT_EQ(EntriesOf(root_),
            (std::set<std::string>{"locked.ini", "source.ini"}));
}

// The rows run in order and share one directory: the first removes gone.ini, which is why the
// second, with the same name, finds nothing. A directory is refused even when it is empty.
TEST_F(OsTest, RemoveDeletesOnlyFiles) {
  WriteFile(root_ / "gone.ini", "x");
  fs::create_directory(root_ / "Dir");
  const struct {
    std::string name;
    OsError expected;
  } kCases[] = {
      {"gone.ini", OsError::kNone},
      {"gone.ini", OsError::kNotFound},
      {"NoDir/gone.ini", OsError::kPathNotFound},
      {"Dir", OsError::kAccessDenied},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(os_->Remove(Path(c.name)), c.expected);
  }
  EXPECT_EQ(EntriesOf(root_), std::set<std::string>{"Dir"});
}

TEST_F(OsTest, ReplaceByCopyCopiesEveryByteAndKeepsPermissions) {
  const std::string bytes = AwkwardBytes();
  WriteFile(root_ / "source.bin", bytes);
  WriteFile(root_ / "target.bin", "old contents");
  fs::permissions(root_ / "target.bin", fs::perms::owner_read |
                                            fs::perms::owner_write |
                                            fs::perms::group_read);
  // The permissions are read back instead of being compared with the ones set above, because a
  // platform may keep only some of them; Windows, for one, has just a read-only flag here.
  const fs::perms before = fs::status(root_ / "target.bin").permissions();

  ASSERT_EQ(ReplaceByCopy(*os_, Path("source.bin"), Path("target.bin")),
            OsError::kNone);
  EXPECT_TRUE(ReadFile(root_ / "target.bin") == bytes);
  EXPECT_TRUE(ReadFile(root_ / "source.bin") == bytes);
  EXPECT_EQ(fs::status(root_ / "target.bin").permissions(), before);

  // A new target gets what any newly made file gets.
  WriteFile(root_ / "reference.bin", "");
  ASSERT_EQ(ReplaceByCopy(*os_, Path("source.bin"), Path("new.bin")),
            OsError::kNone);
  EXPECT_TRUE(ReadFile(root_ / "new.bin") == bytes);
  // The expected value comes from a file made in the same process, as the permissions of a new
  // file depend on settings such as the umask.
  EXPECT_EQ(fs::status(root_ / "new.bin").permissions(),
            fs::status(root_ / "reference.bin").permissions());

  // Onto itself: read wholly before anything is replaced.
  ASSERT_EQ(ReplaceByCopy(*os_, Path("new.bin"), Path("new.bin")),
            OsError::kNone);
  EXPECT_TRUE(ReadFile(root_ / "new.bin") == bytes);

  EXPECT_EQ(EntriesOf(root_),
            (std::set<std::string>{"new.bin", "reference.bin", "source.bin",
                                   "target.bin"}));
}

TEST_F(OsTest, FailedReplaceByCopyLeavesTargetAsItWas) {
  WriteFile(root_ / "source.ini", "new");
  WriteFile(root_ / "target.ini", "old");
  fs::create_directory(root_ / "Dir");
  // Taken once before the loop: no case may add or remove an entry, so the same list holds after
  // each of them.
  const std::set<std::string> entries = EntriesOf(root_);
  const struct {
    std::string source;
    std::string target;
    OsError expected;
  } kCases[] = {
      {"missing.ini", "target.ini", OsError::kNotFound},
      {"NoDir/missing.ini", "target.ini", OsError::kPathNotFound},
      {"Dir", "target.ini", OsError::kAccessDenied},
      {"source.ini", "Dir", OsError::kAccessDenied},
      {"source.ini", "NoDir/target.ini", OsError::kPathNotFound},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.source + " -> " + c.target);
    EXPECT_EQ(ReplaceByCopy(*os_, Path(c.source), Path(c.target)), c.expected);
    EXPECT_EQ(ReadFile(root_ / "target.ini"), "old");
    EXPECT_EQ(EntriesOf(root_), entries);
    // A copy onto a directory must not put the file, or a temporary one, inside it.
    EXPECT_TRUE(fs::is_empty(root_ / "Dir"));
  }
}

TEST_F(OsTest, ReplaceByCopyFailingAtAnyStepLeavesNoTraceOnTheDisk) {
  // The fault sweep of a replace on the real file system, with the real
  // seam's handles, holds and entries: whichever step fails, the target is
  // whole, no new file stays, and nothing still holds the target, which
  // would refuse the next replace.
  const std::string bytes = AwkwardBytes();
  WriteFile(root_ / "source.bin", bytes);
  const std::set<std::string> entries = {"source.bin", "target.bin"};
  // Each round moves the fault one operation further on. The sweep is complete when a round meets
  // no fault, since fail_at then lies beyond the last operation of a replace; kMaxSweepPoints only
  // bounds the loop.
  for (long fail_at = 1; fail_at < fake::kMaxSweepPoints; ++fail_at) {
    SCOPED_TRACE(testing::Message() << "fault at operation " << fail_at);
    // Every round needs the old contents back, because the replace that ends the round before has
    // put the copy in place.
    WriteFile(root_ / "target.bin", "old");
    fake::FaultyOs faulty(*os_, fail_at, OsError::kIoError,
                          fake::Persistence::kTransient);
    const OsError error =
        ReplaceByCopy(faulty, Path("source.bin"), Path("target.bin"));
    const std::string target = ReadFile(root_ / "target.bin");
    if (faulty.failed().empty()) {
      EXPECT_EQ(error, OsError::kNone);
      EXPECT_EQ(target, bytes);
      EXPECT_EQ(EntriesOf(root_), entries);
      break;
    }
    // Either the old contents or the whole copy is acceptable, but never a part or a mixture of
    // them.
    EXPECT_TRUE(target == "old" || target == bytes);
    if (error != OsError::kNone && target == bytes) {
      // Only what follows the rename may fail once the copy is in place.
      EXPECT_EQ(faulty.failed(),
                std::set<fake::Operation>{fake::Operation::kSyncDirectory});
    }
    // Only the failed removal of the new file leaves it, for a later run.
    std::set<std::string> left = EntriesOf(root_);
    if (faulty.failed().contains(fake::Operation::kRemove)) {
      // This goes through the real os_ and not through the faulty one, so the injected fault
      // cannot disturb the clean-up.
      RemoveStaleTemporaries(*os_, os_->DirectoryOf(Path("target.bin")));
      left = EntriesOf(root_);
    }
    EXPECT_EQ(left, entries);
    EXPECT_EQ(ReplaceByCopy(*os_, Path("source.bin"), Path("target.bin")),
              OsError::kNone);
    if (fake::FailureCount() > 0) break;
  }
}

TEST_F(OsTest, WhatIsNotAFileIsRefusedWithoutWaiting) {
  WriteFile(root_ / "source.ini", "new");
  fs::create_directory(root_ / "Dir");
  ExpectRefusedAsNoFile("Dir");
  EXPECT_FALSE(fs::exists(root_ / "copy.ini"));
}

TEST_F(OsTest, IdentifyNameTellsTheVersionTheNameGivesNow) {
  WriteFile(root_ / "file.ini", "old");
  WriteFile(root_ / "saved.ini", "new");
  Handle handle = 0;
  ASSERT_EQ(os_->Open(Path("file.ini"), Access::kRead, &handle),
            OsError::kNone);
  FileIdentity opened;
  ASSERT_EQ(os_->Identify(handle, &opened), OsError::kNone);
  FileIdentity named;
  EXPECT_EQ(os_->IdentifyName(Path("file.ini"), &named), OsError::kNone);
  EXPECT_EQ(named, opened);
  // The handle is closed before the rename, since on Windows a file held open for reading refuses
  // to have another renamed over it.
  EXPECT_EQ(os_->Close(handle), OsError::kNone);
  // A save by a rename gives the name another file.
  fs::rename(root_ / "saved.ini", root_ / "file.ini");
  EXPECT_EQ(os_->IdentifyName(Path("file.ini"), &named), OsError::kNone);
  EXPECT_NE(named, opened);
  EXPECT_EQ(os_->IdentifyName(Path("missing.ini"), &named), OsError::kNotFound);
}

TEST_F(OsTest, AHoldFindsTheFileThatTheProgramMadeAfterItsNameWasMissing) {
  // The look of ResolveLinks may answer for the hold that follows it, but
  // not once the program has made the file, in any of its ways.
  WriteFile(root_ / "source.ini", "new");
  Handle source = 0;
  ASSERT_EQ(os_->Open(Path("source.ini"), Access::kRead, &source),
            OsError::kNone);
  // An ASSERT that fails in one of these returns from the lambda alone, so the loop below still
  // goes on to its hold.
  const std::function<void(const std::string&)> kMakers[] = {
      [&](const std::string& name) {
        Handle made = kNoHandle;
        ASSERT_EQ(os_->Create(name, &made), OsError::kNone);
        os_->Close(made);
      },
      [&](const std::string& name) {
        Handle made = kNoHandle;
        ASSERT_EQ(os_->CreateNew(name, source, source, &made), OsError::kNone);
        os_->Close(made);
      },
      [&](const std::string& name) {
        WriteFile(Path("other.ini"), "other");
        ASSERT_EQ(os_->RenameOver(Path("other.ini"), name, kNoHandle),
                  OsError::kNone);
      },
  };
  int number = 0;
  for (const auto& make : kMakers) {
    // Each maker gets a name of its own, made1.ini to made3.ini, because the look must find the
    // name missing before the file is made.
    const std::string name = Path("made" + std::to_string(++number) + ".ini");
    SCOPED_TRACE(name);
    std::string resolved;
    ASSERT_EQ(os_->ResolveLinks(name, &resolved), OsError::kNone);
    make(resolved);
    Handle hold = kNoHandle;
    // What ResolveLinks saw is out of date by now, so the hold must look at the disk again instead
    // of reusing that answer.
    EXPECT_EQ(os_->HoldTarget(source, resolved, &hold), OsError::kNone);
    if (hold != kNoHandle) os_->Close(hold);
  }
  os_->Close(source);
}

// A name is taken whether a file or a directory has it, and a refusal changes neither the file's
// contents nor the list of entries.
TEST_F(OsTest, CreateNewNeverOpensOrFollowsAnExistingEntry) {
  WriteFile(root_ / "file.ini", "keep me");
  fs::create_directory(root_ / "Dir");
  const std::set<std::string> entries = EntriesOf(root_);
  for (const std::string name : {"file.ini", "Dir"}) {
    ExpectCreateNewRefused(name);
  }
  EXPECT_EQ(ReadFile(root_ / "file.ini"), "keep me");
  EXPECT_EQ(EntriesOf(root_), entries);
}

TEST_F(OsTest, CopyBlockMovesBytesFromAnyFileToAnother) {
  const std::string bytes = AwkwardBytes();
  WriteFile(root_ / "source.bin", bytes);
  Handle from = 0;
  ASSERT_EQ(os_->Open(Path("source.bin"), Access::kRead, &from),
            OsError::kNone);
  EXPECT_TRUE(CopyByBlocks(from, bytes.size()) == bytes);
  EXPECT_EQ(os_->Close(from), OsError::kNone);
}

// These errors tell that the interpreter itself could not be started, so the command is not run.
// They separate a missing program from a missing directory just as Open does for files.
TEST_F(OsTest, RunInterpreterThatCannotStartFails) {
  const struct {
    std::string name;
    OsError expected;
  } kCases[] = {
      {"no-such-program", OsError::kNotFound},
      {"NoDir/no-such-program", OsError::kPathNotFound},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(os_->RunInterpreter(Path(c.name), "echo hi"), c.expected);
  }
}

TEST_F(OsTest, AConsoleSharedWithWhatStartedTheTestsIsNotTheProgramsOwn) {
  // The tests are started from a terminal, a script or a test runner, or
  // have no console at all: a run there must never wait for a key.
  EXPECT_FALSE(os_->ConsoleClosesWithProgram());
}

}  // namespace
}  // namespace runtime
