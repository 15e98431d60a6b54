#include "patcher/patch_driver.h"
#include "runtime/os.h"
#include "runtime/program.h"

int main() {
  auto os = runtime::MakeSystemOs();
  return runtime::RunProgram(*os, patcher::Patch);
}
