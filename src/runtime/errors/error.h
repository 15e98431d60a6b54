// Run-time errors: how a failing operation ends the program.
#pragma once

#include <cstdint>
#include <source_location>
#include <span>
#include <string_view>

namespace runtime {

/// The error numbers the run-time services raise; each has a message.
enum class ErrorNumber : std::uint8_t {
  kIllegalFunctionCall = 5,
  kOutOfMemory = 7,
  kOutOfStringSpace = 14,
  kDeviceFault = 25,
  kBadFileNameOrNumber = 52,
  kFileNotFound = 53,
  kBadFileMode = 54,
  kFileAlreadyOpen = 55,
  kDeviceIoError = 57,
  kDiskFull = 61,
  kInputPastEndOfFile = 62,
  kBadFileName = 64,
  kTooManyFiles = 67,
  kDeviceUnavailable = 68,
  kPermissionDenied = 70,
  kDiskNotReady = 71,
  kDiskMediaError = 72,
  kPathFileAccessError = 75,
  kPathNotFound = 76,
};

/// The call site of an operation, which a raised error names.
using Where = std::source_location;

/// A source file that calls the run-time services, and its number.
struct SourceFile {
  std::uint16_t number;
  std::string_view path;  ///< from the top of the source tree
};

/// Every numbered source file; a call from any other file has number 0.
std::span<const SourceFile> SourceFiles();

/// Where in the program's code a failing operation was called.
struct Location {
  std::uint16_t file_number = 0;
  std::uint16_t line = 0;

  static Location Of(const Where& where);
  friend bool operator==(const Location&, const Location&) = default;
};

/// A raised run-time error in flight to the program's top level. On purpose
/// not a std::exception, so that no generic handler swallows it.
struct RunTimeError {
  ErrorNumber number;
  Location location;
};

/// Ends the current operation with a run-time error; never returns.
[[noreturn]] void Raise(ErrorNumber number, const Where& where);

}  // namespace runtime
