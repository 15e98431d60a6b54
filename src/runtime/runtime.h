// Everything the patcher may ask of the machine, in one object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/console.h"
#include "runtime/files/files.h"
#include "runtime/files/read_versions.h"
#include "runtime/os/os.h"

namespace runtime {

/// The run-time services. Every operation either does its work or raises a
/// run-time error that names the caller's location; none returns a status.
class Runtime {
 public:
  explicit Runtime(Os& os) : os_(os), console_(os), files_(os, versions_) {}

  void OpenInput(std::string_view name, int number,
                 const Where& where = Where::current()) {
    files_.OpenInput(name, number, where);
  }
  void OpenOutput(std::string_view name, int number,
                  const Where& where = Where::current()) {
    files_.OpenOutput(name, number, where);
  }
  void OpenRandom(std::string_view name, int number,
                  const Where& where = Where::current()) {
    files_.OpenRandom(name, number, where);
  }
  std::uint64_t Length(int number, const Where& where = Where::current()) {
    return files_.Length(number, where);
  }
  bool AtEnd(int number, const Where& where = Where::current()) {
    return files_.AtEnd(number, where);
  }
  std::string_view ReadLine(int number, const Where& where = Where::current()) {
    return files_.ReadLine(number, where);
  }
  void WriteLine(int number, std::string_view line,
                 const Where& where = Where::current()) {
    files_.WriteLine(number, line, where);
  }
  void Close(int number, const Where& where = Where::current()) {
    files_.Close(number, where);
  }
  void CloseAll(const Where& where = Where::current()) {
    files_.CloseAll(where);
  }

  /// Runs a command line; open files are not written out first.
  void RunCommand(std::string_view command,
                  const Where& where = Where::current());
  /// Runs a copy command that makes `target`, which is then not read-only
  /// unless it was before.
  void RunCopyCommand(std::string_view command, std::string_view target,
                      const Where& where = Where::current());
  /// Raises 75 unless the two files exist and hold the same bytes, and
  /// `original`, if the run read it, is still the version it read: the
  /// check that a copy command really did its work, on the file meant.
  /// Where the built-in interpreter ran out of room for that copy, it
  /// raises 61 instead.
  void RequireSameBytes(std::string_view copy, std::string_view original,
                        const Where& where = Where::current());
  /// RequireSameBytes where `original` may hold nothing to copy: passes
  /// when it cannot be opened or is empty.
  void RequireSameBytesIfAny(std::string_view copy, std::string_view original,
                             const Where& where = Where::current());

  void PrintLine(std::string_view text) { console_.PrintLine(text); }

  Console& console() { return console_; }

 private:
  Os& os_;
  Console console_;
  /// The files opened for input, as they were then.
  ReadVersions versions_;
  /// What the built-in interpreter's latest command met, for the check
  /// after a copy to name; kNone after another interpreter.
  OsError command_failure_ = OsError::kNone;
  FileTable files_;
};

}  // namespace runtime
