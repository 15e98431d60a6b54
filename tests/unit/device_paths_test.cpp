#include "runtime/os/device_paths.h"

#include <gtest/gtest.h>

namespace runtime {
namespace {

TEST(WithoutDevicePrefix, FilesOnDrivesAndSharesLoseThePrefixDevicesKeepIt) {
  const struct {
    const char* name;
    const char* spelled;
  } kCases[] = {
      {R"(\\?\C:\Windows\System32\cmd.exe)", R"(C:\Windows\System32\cmd.exe)"},
      {R"(\\.\c:\windows\system32\CMD.EXE)", R"(c:\windows\system32\CMD.EXE)"},
      {R"(\\?\UNC\server\share\cmd.exe)", R"(\\server\share\cmd.exe)"},
      {R"(\\.\unc\server\share\cmd.exe)", R"(\\server\share\cmd.exe)"},
      // Only the prefix goes.
      {R"(\\?\C:\Windows\..\Windows\cmd.exe)",
       R"(C:\Windows\..\Windows\cmd.exe)"},
      // Devices and names without the prefix stay as they are.
      {R"(\\.\CON)", R"(\\.\CON)"},
      {R"(\\.\pipe\cmd.exe)", R"(\\.\pipe\cmd.exe)"},
      {R"(\\?\Volume{1b3b}\cmd.exe)", R"(\\?\Volume{1b3b}\cmd.exe)"},
      {R"(\\?\UNC\)", R"(\\?\UNC\)"},
      {R"(\\?\1:\cmd.exe)", R"(\\?\1:\cmd.exe)"},
      {R"(C:\Windows\System32\cmd.exe)", R"(C:\Windows\System32\cmd.exe)"},
      {R"(\\server\share\cmd.exe)", R"(\\server\share\cmd.exe)"},
      {R"(/??/C:/cmd.exe)", R"(/??/C:/cmd.exe)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WithoutDevicePrefix(c.name), c.spelled);
  }
}

}  // namespace
}  // namespace runtime
