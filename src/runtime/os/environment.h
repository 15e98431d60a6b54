// The environment as the Windows seam hands it on, written without the
// system so that every platform's unit tests run it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace runtime {

/// The environment entry `entry` as Os::Environment gives it where names
/// ignore letter case: its name in capitals, so that the system's
/// "ComSpec" is found as COMSPEC.
std::string WithCapitalName(std::string entry);

/// The environment block for the command interpreter: the entries of
/// `entries`, in their order, with COPYCMD=/Y in place of any COPYCMD
/// entry, where the system's order of names puts it. Each entry ends in a
/// NUL, the block in one more.
std::wstring InterpreterEnvironment(
    const std::vector<std::wstring_view>& entries);

}  // namespace runtime
