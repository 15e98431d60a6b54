// A machine that hands every call on to another one: the base of machines
// that change a few operations and leave the rest alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/os/os.h"

namespace fake {

/// Forwards every operation of runtime::Os to `inner`.
class ForwardingOs : public runtime::Os {
 public:
  using Access = runtime::Access;
  using Handle = runtime::Handle;
  using OsError = runtime::OsError;
  using SeekOrigin = runtime::SeekOrigin;
  using StartupCheck = runtime::StartupCheck;

  // Keeps a reference and takes no ownership: `inner` has to outlive this object. Being explicit,
  // it never turns a machine into a wrapper unasked.
  explicit ForwardingOs(runtime::Os& inner) : inner_(inner) {}

  StartupCheck CheckStartup() override { return inner_.CheckStartup(); }
  // A derived machine that overrides an operation can still reach `inner` by the qualified name,
  // as FaultyOs does with ForwardingOs::TakeTurn.
  OsError TakeTurn(std::optional<std::chrono::milliseconds> patience) override {
    return inner_.TakeTurn(patience);
  }
  // Returns nothing, so there is no error to inject; FaultyOs inherits it as it is, and a call
  // here does not advance its count.
  void EndTurn() override { inner_.EndTurn(); }
  std::string FullName(std::string_view name) override {
    return inner_.FullName(name);
  }
  std::size_t NameLength(const std::string& full_name) override {
    return inner_.NameLength(full_name);
  }
  // The handle is the one `inner` issues, with no table or translation in between, so it has to
  // come back to the same machine in Read, Write, Seek and Close.
  OsError Open(const std::string& full_name, Access access,
               Handle* handle) override {
    return inner_.Open(full_name, access, handle);
  }
  OsError Create(const std::string& full_name, Handle* handle) override {
    return inner_.Create(full_name, handle);
  }
  // `inner` fills the caller's buffer and count directly, so a short count arrives here unchanged.
  OsError Read(Handle handle, char* buffer, std::size_t size,
               std::size_t* count) override {
    return inner_.Read(handle, buffer, size, count);
  }
  OsError Write(Handle handle, const char* data, std::size_t size,
                std::size_t* count) override {
    return inner_.Write(handle, data, size, count);
  }
  OsError Seek(Handle handle, std::int64_t offset, SeekOrigin origin,
               std::int64_t* position) override {
    return inner_.Seek(handle, offset, origin, position);
  }
  OsError Truncate(Handle handle) override { return inner_.Truncate(handle); }
  // FaultyOs also calls this on its failure paths, in Close and in RenameOver, to release a handle
  // while reporting another error.
  OsError Close(Handle handle) override { return inner_.Close(handle); }
  // The answer is a plain bool, so a caller cannot tell a failed query from a real answer by an
  // error code.
  bool IsReadOnly(const std::string& full_name) override {
    return inner_.IsReadOnly(full_name);
  }
  void ClearReadOnly(const std::string& full_name) override {
    inner_.ClearReadOnly(full_name);
  }
  OsError Remove(const std::string& full_name) override {
    return inner_.Remove(full_name);
  }
  std::string DirectoryOf(const std::string& full_name) override {
    return inner_.DirectoryOf(full_name);
  }
  std::string JoinName(const std::string& directory,
                       std::string_view name) override {
    return inner_.JoinName(directory, name);
  }
  OsError ListDirectory(const std::string& directory,
                        std::vector<std::string>* names) override {
    return inner_.ListDirectory(directory, names);
  }
  OsError ResolveLinks(const std::string& full_name,
                       std::string* resolved) override {
    return inner_.ResolveLinks(full_name, resolved);
  }
  OsError Identify(Handle handle, runtime::FileIdentity* identity) override {
    return inner_.Identify(handle, identity);
  }
  OsError CreateNew(const std::string& full_name, Handle model, Handle like,
                    Handle* handle) override {
    return inner_.CreateNew(full_name, model, like, handle);
  }
  OsError CopyBlock(Handle from, Handle to, std::size_t max,
                    std::size_t* copied) override {
    return inner_.CopyBlock(from, to, max, copied);
  }
  OsError Sync(Handle handle) override { return inner_.Sync(handle); }
  // The hold obtained here is handed on untouched and is meant for RenameOver, so both calls have
  // to reach the same machine.
  OsError HoldTarget(Handle source, const std::string& target,
                     Handle* hold) override {
    return inner_.HoldTarget(source, target, hold);
  }
  OsError RenameOver(const std::string& from, const std::string& to,
                     Handle hold) override {
    return inner_.RenameOver(from, to, hold);
  }
  OsError SyncDirectory(const std::string& directory) override {
    return inner_.SyncDirectory(directory);
  }
  // Nothing is remembered in this class: the name, like the state behind HoldInterrupts and
  // AllowInterrupts, is left to `inner`.
  void RemoveOnInterrupt(const std::string& full_name) override {
    inner_.RemoveOnInterrupt(full_name);
  }
  void HoldInterrupts() override { inner_.HoldInterrupts(); }
  void AllowInterrupts() override { inner_.AllowInterrupts(); }
  bool StdoutIsConsole() override { return inner_.StdoutIsConsole(); }
  bool StdinIsConsole() override { return inner_.StdinIsConsole(); }
  void WriteStdout(std::string_view bytes) override {
    inner_.WriteStdout(bytes);
  }
  void WriteStderr(std::string_view bytes) override {
    inner_.WriteStderr(bytes);
  }
  // An empty optional passes through as it is, here and in the two interpreter queries below; no
  // default is put in its place.
  std::optional<int> CursorColumn() override { return inner_.CursorColumn(); }
  void PauseBriefly() override { inner_.PauseBriefly(); }
  void AwaitKey() override { inner_.AwaitKey(); }
  bool ConsoleClosesWithProgram() override {
    return inner_.ConsoleClosesWithProgram();
  }
  void TitleConsoleWindow(const std::string& title) override {
    inner_.TitleConsoleWindow(title);
  }
  std::vector<std::string> Environment() override {
    return inner_.Environment();
  }
  std::optional<std::string> DefaultInterpreter() override {
    return inner_.DefaultInterpreter();
  }
  std::optional<std::string> SystemInterpreter() override {
    return inner_.SystemInterpreter();
  }
  // Independent of RunInterpreter, which does not consult this answer here; overriding one leaves
  // the other as it was.
  bool MayStartInterpreter(const std::string& interpreter) override {
    return inner_.MayStartInterpreter(interpreter);
  }
  OsError RunInterpreter(const std::string& interpreter,
                         const std::string& command) override {
    return inner_.RunInterpreter(interpreter, command);
  }

 private:
  // The only state of the class. Wrappers around the same machine share its files, handles and
  // turn, and a wrapper can itself be wrapped. Calls that `inner` makes on itself do not come back
  // through the wrapper, so a derived class sees only what its own callers ask for; FaultyOs
  // therefore counts those calls and not the inner steps behind them. A reference cannot be
  // reseated, so a wrapper stays with one machine for life and cannot be assigned to.
  runtime::Os& inner_;
};

}  // namespace fake
