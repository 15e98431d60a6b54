// Feeds arbitrary bytes, as the content of Rune.ini, to line input and the
// section scanner on the in-memory machine of the unit tests. The lines
// read are checked against a plain byte-by-byte reading of the line
// rules, the output against those lines, and an output that got the
// package line is scanned again, which must leave it alone.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "patcher/section_scanner.h"
#include "runtime/errors/error.h"
#include "runtime/files/files.h"
#include "runtime/runtime.h"
#include "support/fake_os.h"

namespace {

using Lines = std::vector<std::string>;

constexpr int kInput = 1;
constexpr int kOutput = 2;

void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "violated: %s\n", what);
  std::abort();
}

// The lines of `bytes` read without any buffering: the data ends at the
// first Ctrl-Z, NUL bytes are dropped, a CR ends a line unless line feeds
// directly precede it, and a LF right after that CR is part of the line
// end. Nothing when a line reaches the length that line input refuses.
std::optional<Lines> PlainLines(std::string_view bytes) {
  bytes = bytes.substr(0, bytes.find('\x1a'));
  Lines lines;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::string line;
    bool after_line_feed = false;
    while (at < bytes.size()) {
      const char c = bytes[at++];
      if (c == '\0') continue;
      if (c == '\r' && !after_line_feed) {
        if (at < bytes.size() && bytes[at] == '\n') ++at;
        break;
      }
      after_line_feed = c == '\n';
      line.push_back(c);
      if (line.size() >= runtime::kMaxLineLength) return std::nullopt;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string Joined(const Lines& lines) {
  std::string bytes;
  for (const std::string& line : lines) bytes += line + "\r\n";
  return bytes;
}

// True when `output` holds `lines` with the package line inserted right
// before one of the empty lines.
bool HasOneInsertion(const std::string& output, const Lines& lines) {
  const std::string inserted = std::string(patcher::kPackageLine) + "\r\n";
  const std::string joined = Joined(lines);
  if (output.size() != joined.size() + inserted.size()) return false;
  const std::size_t prefix =
      std::mismatch(joined.begin(), joined.end(), output.begin()).first -
      joined.begin();
  const std::size_t suffix =
      std::mismatch(joined.rbegin(), joined.rend(), output.rbegin()).first -
      joined.rbegin();
  std::size_t offset = 0;
  for (const std::string& line : lines) {
    if (line.empty() && offset <= prefix && joined.size() - offset <= suffix &&
        output.compare(offset, inserted.size(), inserted) == 0) {
      return true;
    }
    offset += line.size() + 2;
  }
  return false;
}

// Scans `input` into a new file and checks the result; nothing when a line
// was too long, which raises error 5.
std::optional<patcher::ScanResult> CheckedScan(const std::string& input,
                                               std::string* output) {
  const std::optional<Lines> lines = PlainLines(input);
  fake::FakeOs os;
  os.Put("Rune.ini", input);
  std::optional<patcher::ScanResult> result;
  {
    runtime::Runtime runtime(os);
    try {
      runtime.OpenInput("Rune.ini", kInput);
      runtime.OpenOutput("mwn_rune.ini", kOutput);
      result = patcher::Scan(runtime, kInput, kOutput);
      runtime.CloseAll();
    } catch (const runtime::RunTimeError& error) {
      Require(error.number == runtime::ErrorNumber::kIllegalFunctionCall,
              "the only error a scan raises is 5");
    }
  }
  Require(os.open_handles() == 0, "every handle is closed");
  Require(result.has_value() == lines.has_value(),
          "error 5 exactly for a line of 32,767 bytes or more");
  if (!result) return std::nullopt;
  *output = *os.Get("mwn_rune.ini");
  if (result->file_changed) {
    Require(result->package_line_present, "an inserted line is present");
    Require(HasOneInsertion(*output, *lines),
            "the output is the input lines plus one package line");
  } else {
    Require(*output == Joined(*lines), "the output is the input lines");
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string output;
  const std::optional<patcher::ScanResult> first = CheckedScan(
      std::string(reinterpret_cast<const char*>(data), size), &output);
  if (!first || !first->file_changed) return 0;
  std::string again;
  // Written lines end in CR LF, so a last line that ended in a bare LF
  // reads back 2 bytes longer and may then be too long.
  const std::optional<patcher::ScanResult> second = CheckedScan(output, &again);
  if (!second) return 0;
  Require(!second->file_changed && second->package_line_present,
          "a patched output is left alone");
  return 0;
}
