// Processes on Windows: which command interpreter, and starting it.
#include <optional>
#include <string>
#include <vector>

#include "runtime/os/environment.h"
#include "runtime/os/win32.h"

namespace runtime::win32 {

std::optional<std::string> DefaultInterpreterOf() {
  const std::optional<std::wstring> directory = CurrentDirectory();
  // A network path as current directory has no current drive to name.
  if (!directory || directory->size() < 2 || (*directory)[1] != L':') {
    return std::nullopt;
  }
  return Narrow(directory->substr(0, 2)) + "\\COMMAND.COM";
}

std::optional<std::string> SystemInterpreterOf() {
  const std::optional<std::wstring> directory =
      FilledText([](wchar_t* buffer, DWORD size) {
        return GetSystemDirectoryW(buffer, size);
      });
  if (!directory) return std::nullopt;
  return JoinName(Narrow(*directory), "cmd.exe");
}

OsError StartAndWait(const std::string& interpreter,
                     const std::string& command) {
  // The program name is quoted so that a space in it does not split it;
  // the command goes on the line exactly as given.
  const std::wstring program = Wide(interpreter);
  std::wstring line = L"\"" + program + L"\" /C " + Wide(command);
  const std::vector<std::wstring> own = SystemEnvironment();
  std::wstring environment = InterpreterEnvironment(
      std::vector<std::wstring_view>(own.begin(), own.end()));
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr,
                      &startup, &process)) {
    return LastError();
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return OsError::kNone;
}

}  // namespace runtime::win32
