// Run-time errors: how a failing operation ends the program.
#pragma once

#include <cstdint>
#include <source_location>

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

/// Where in the program's code a failing operation was called: a number
/// for the source file and the line in it.
struct Location {
  std::uint16_t segment = 0;
  std::uint16_t offset = 0;

  static Location Of(const std::source_location& where);
  friend bool operator==(const Location&, const Location&) = default;
};

/// A raised run-time error in flight to the program's top level. On purpose
/// not a std::exception, so that no generic handler swallows it.
struct RunTimeError {
  ErrorNumber number;
  Location location;
};

/// Ends the current operation with a run-time error; never returns.
[[noreturn]] void Raise(ErrorNumber number, const std::source_location& where);

}  // namespace runtime
