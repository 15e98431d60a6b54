#include "runtime/os/environment.h"

#include <algorithm>

#include "runtime/ascii.h"

namespace runtime {
namespace {

/// The name of the environment entry `entry`; the name of an entry such
/// as "=C:=C:\GAMES" begins with its '='.
std::wstring_view EntryName(std::wstring_view entry) {
  return entry.substr(0, entry.find(L'=', 1));
}

/// Compares the names `a` and `b` as the system orders its environment,
/// without regard to ASCII letter case.
int CompareNames(std::wstring_view a, std::wstring_view b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const wchar_t upper_a = UpperAsciiCase(a[i]);
    const wchar_t upper_b = UpperAsciiCase(b[i]);
    if (upper_a != upper_b) return upper_a < upper_b ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace

std::string WithCapitalName(std::string entry) {
  const auto name_end = entry.begin() + std::min(entry.find('='), entry.size());
  std::transform(entry.begin(), name_end, entry.begin(), UpperAsciiCase<char>);
  return entry;
}

// cmd.exe's copy then never asks before it overwrites a file, a question
// that nobody would see behind "> nul" and that would keep the run waiting.
std::wstring InterpreterEnvironment(
    const std::vector<std::wstring_view>& entries) {
  constexpr std::wstring_view kCopyCmd = L"COPYCMD";
  constexpr std::wstring_view kOverwrite = L"COPYCMD=/Y";
  std::wstring block;
  bool placed = false;
  const auto place_overwrite = [&] {
    block.append(kOverwrite).push_back(L'\0');
    placed = true;
  };
  for (const std::wstring_view entry : entries) {
    const int order = CompareNames(EntryName(entry), kCopyCmd);
    if (order == 0) continue;
    if (order > 0 && !placed) place_overwrite();
    block.append(entry).push_back(L'\0');
  }
  if (!placed) place_overwrite();
  block.push_back(L'\0');
  return block;
}

}  // namespace runtime
