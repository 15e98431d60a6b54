#include "patcher/patch_driver.h"
#include "runtime/os/os.h"
#include "runtime/program.h"

/// The program's name and version, for `strings` to find in the binary.
[[gnu::used]] constexpr char kVersion[] = "mw_inst3 " MW_VERSION;

int main() {
  auto os = runtime::MakeSystemOs();
  return runtime::RunProgram(*os, patcher::Patch);
}
