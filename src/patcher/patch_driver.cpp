#include "patcher/patch_driver.h"

#include <string_view>

#include "patcher/section_scanner.h"

namespace patcher {
namespace {

constexpr int kFirstFile = 1;
constexpr int kSecondFile = 2;

constexpr std::string_view kSuccess =
    "Success! Rune.ini file was updated correctly";
constexpr std::string_view kAlreadyPresent =
    "Rune.ini file already had the required line, no changes were made";
constexpr std::string_view kNotFound[] = {
    "ERROR: An unknown error occured",
    "No changes were made, required line was not found.",
    "Make sure you are running this program from the Rune\\System directory",
    "and that Rune.ini exists in the same directory as this program.",
    "",
    "If that's not the problem, you'll have to make the change manually.",
};

// The one-time backup: only an empty one, as the probe makes it, is filled,
// and the filling is checked: it only ever holds the untouched Rune.ini.
void KeepOneTimeBackup(runtime::Runtime& runtime) {
  runtime.OpenRandom("mwk_rune.bak", kFirstFile);
  const auto backup_length = runtime.Length(kFirstFile);
  runtime.Close(kFirstFile);
  if (backup_length != 0) return;
  runtime.RunCopyCommand("copy rune.ini mwk_rune.bak > nul", "mwk_rune.bak");
  runtime.RequireSameBytesIfAny("mwk_rune.bak", "rune.ini");
}

// Keeps the version before the patch, then puts the patched file in place,
// checking each copy: no step goes on from a copy that is not whole.
void ReplaceConfiguration(runtime::Runtime& runtime) {
  runtime.RunCopyCommand("copy rune.ini mwk_rune.ini > nul", "mwk_rune.ini");
  runtime.RequireSameBytes("mwk_rune.ini", "rune.ini");
  runtime.RunCommand("copy mwn_rune.ini Rune.ini > nul");
  runtime.RequireSameBytes("Rune.ini", "mwn_rune.ini");
}

}  // namespace

void Patch(runtime::Runtime& runtime) {
  KeepOneTimeBackup(runtime);
  runtime.OpenInput("rune.ini", kFirstFile);
  runtime.OpenOutput("mwn_rune.ini", kSecondFile);
  const ScanResult scan = Scan(runtime, kFirstFile, kSecondFile);
  runtime.Close(kFirstFile);
  runtime.Close(kSecondFile);

  // A run that inserted the line reports success, although the scan also
  // counts the line as present then.
  if (scan.file_changed) {
    ReplaceConfiguration(runtime);
    runtime.PrintLine(kSuccess);
  } else if (scan.package_line_present) {
    runtime.PrintLine(kAlreadyPresent);
  } else {
    for (std::string_view line : kNotFound) runtime.PrintLine(line);
  }
  runtime.RunCommand("del mwn_rune.ini");
}

}  // namespace patcher
