// A test tool for the Windows program: prints, for each file named, the
// accounts that its access control list grants anything to, as one line:
// the name, a colon, and each account's security identifier (S-1-1-0 is
// Everyone). A file without a list (open to all) shows "no list"; one
// whose security cannot be read shows the error code. Usage:
// access_list FILE...
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>

namespace {

void PrintGrants(const char* name) {
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error =
      GetNamedSecurityInfoA(name, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, &list, nullptr, &descriptor);
  std::printf("%s:", name);
  if (error != ERROR_SUCCESS) {
    std::printf(" error %lu\n", error);
    return;
  }
  if (list == nullptr) std::printf(" no list");
  for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(list, i, reinterpret_cast<void**>(&header)) ||
        header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      continue;
    }
    auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    char* sid = nullptr;
    if (allowed->Mask != 0 &&
        ConvertSidToStringSidA(&allowed->SidStart, &sid)) {
      std::printf(" %s", sid);
      LocalFree(sid);
    }
  }
  std::printf("\n");
  LocalFree(descriptor);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) PrintGrants(argv[i]);
  return 0;
}
