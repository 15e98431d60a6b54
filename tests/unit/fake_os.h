// An in-memory machine for unit tests: files, console and interpreter.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "runtime/os.h"

namespace fake {

using runtime::Access;
using runtime::Handle;
using runtime::OsError;
using runtime::SeekOrigin;
using runtime::StartupCheck;

/// Files live in directories of full names; the current directory is
/// kCurrentDirectory. Names resolve without regard to ASCII case.
class FakeOs : public runtime::Os {
 public:
  static constexpr const char* kCurrentDirectory = "/game";

  struct File {
    std::string bytes;
    bool read_only = false;
  };

  FakeOs();

  /// Puts a file in the current directory.
  void Put(const std::string& name, std::string bytes, bool read_only = false);
  /// The bytes of a file in the current directory, or nothing.
  std::optional<std::string> Get(const std::string& name) const;
  /// Names of the files in the current directory, as stored.
  std::vector<std::string> Names() const;
  std::size_t open_handles() const { return handles_.size(); }

  std::map<std::string, File> files;
  std::set<std::string> directories;
  std::string console_bytes;
  bool stdout_console = false;
  bool stdin_console = false;
  int pauses = 0;
  int keys_awaited = 0;
  /// A console window made for the program alone, and its title.
  bool own_console_window = false;
  std::string console_title;
  int run_locks = 0;
  std::vector<std::string> environment;
  std::optional<std::string> default_interpreter;
  /// Every interpreter run: the interpreter and the command.
  std::vector<std::pair<std::string, std::string>> interpreter_runs;
  OsError interpreter_error = OsError::kNone;
  /// What a started interpreter does with its command.
  std::function<void(const std::string& command)> interpreter_effect;
  StartupCheck startup = StartupCheck::kOk;
  /// Bytes that can still be written; unlimited when empty.
  std::optional<std::size_t> disk_space;
  /// Errors that Open, Read or Write report for a given full name.
  std::map<std::string, OsError> open_errors;
  std::map<std::string, OsError> read_errors;
  std::map<std::string, OsError> write_errors;
  /// The size of every write, in order.
  std::vector<std::size_t> write_sizes;

  StartupCheck CheckStartup() override { return startup; }
  void HoldRunLock() override { ++run_locks; }
  std::string FullName(std::string_view name) override;
  OsError Open(const std::string& full_name, Access access,
               Handle* handle) override;
  OsError Create(const std::string& full_name, Handle* handle) override;
  OsError Read(Handle handle, char* buffer, std::size_t size,
               std::size_t* count) override;
  OsError Write(Handle handle, const char* data, std::size_t size,
                std::size_t* count) override;
  OsError Seek(Handle handle, std::int64_t offset, SeekOrigin origin,
               std::int64_t* position) override;
  OsError Truncate(Handle handle) override;
  OsError Close(Handle handle) override;
  OsError Remove(const std::string& full_name) override;
  OsError ReplaceByCopy(const std::string& source,
                        const std::string& target) override;
  bool StdoutIsConsole() override { return stdout_console; }
  bool StdinIsConsole() override { return stdin_console; }
  void WriteStdout(std::string_view bytes) override {
    console_bytes.append(bytes);
  }
  void PauseBriefly() override { ++pauses; }
  void AwaitKey() override { ++keys_awaited; }
  bool ConsoleClosesWithProgram() override { return own_console_window; }
  void TitleConsoleWindow(const std::string& title) override {
    console_title = title;
  }
  std::vector<std::string> Environment() override { return environment; }
  std::optional<std::string> DefaultInterpreter() override {
    return default_interpreter;
  }
  OsError RunInterpreter(const std::string& interpreter,
                         const std::string& command) override;

 private:
  struct OpenHandle {
    std::string name;
    Access access;
    std::size_t position = 0;
  };

  OsError Missing(const std::string& full_name) const;
  std::string Full(const std::string& name) const;

  std::map<Handle, OpenHandle> handles_;
  Handle next_handle_ = 100;
};

}  // namespace fake
