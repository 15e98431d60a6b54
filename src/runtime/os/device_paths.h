// Full names that Windows spells in its namespaces of devices, written
// without the system so that every platform's unit tests run it.
#pragma once

#include <string>
#include <string_view>

namespace runtime {

/// The full name `full_name` as the Win32 namespace spells it, where it
/// names a file on a drive or a share through the prefix `\\?\` or `\\.\`
/// of a namespace of devices: `\\?\C:\dir\file` is `C:\dir\file`, and
/// `\\?\UNC\server\share\file` is `\\server\share\file`. Any other name,
/// a device's among them, stays as it is, and nothing but the prefix is
/// changed.
std::string WithoutDevicePrefix(std::string_view full_name);

}  // namespace runtime
