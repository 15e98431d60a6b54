// The program's environment on Windows.
#include <cwchar>
#include <string>
#include <vector>

#include "runtime/os/environment.h"
#include "runtime/os/win32.h"

namespace runtime::win32 {

std::vector<std::wstring> SystemEnvironment() {
  std::vector<std::wstring> entries;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* entry = block; *entry != L'\0';
       entry += std::wcslen(entry) + 1) {
    entries.emplace_back(entry);
  }
  FreeEnvironmentStringsW(block);
  return entries;
}

std::vector<std::string> EnvironmentEntries() {
  std::vector<std::string> entries;
  for (const std::wstring& entry : SystemEnvironment()) {
    // Entries such as "=C:=C:\GAMES" are the command processor's record of
    // each drive's current directory, with no name: not variables.
    if (entry[0] == L'=') continue;
    entries.push_back(WithCapitalName(Narrow(entry)));
  }
  return entries;
}

}  // namespace runtime::win32
