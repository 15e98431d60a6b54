// The message table: every text the run-time services print.
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/errors/error.h"

namespace runtime {

/// Message ids of the report pieces and the start-up failures.
enum class MessageId : std::uint16_t {
  kUnprintableError = 0x10FF,
  kIn = 0x8001,
  kModule = 0x8002,
  kAtAddress = 0x8003,
  kHitAnyKey = 0x8004,
  kRequiresNewerSystem = 0x9800,
  kMemoryArenaError = 0x9801,
  kFarHeapCorrupt = 0x9802,
  kStartupOutOfMemory = 0x9803,
};

/// A run-time error and its text.
struct ErrorMessage {
  ErrorNumber number;
  std::string_view text;
};

/// The text of every error number the run-time raises; a number without
/// one would be reported as "Unprintable error".
inline constexpr ErrorMessage kErrorMessages[] = {
    {ErrorNumber::kIllegalFunctionCall, "Illegal function call"},
    {ErrorNumber::kOutOfMemory, "Out of memory"},
    {ErrorNumber::kOutOfStringSpace, "Out of string space"},
    {ErrorNumber::kDeviceFault, "Device fault"},
    {ErrorNumber::kBadFileNameOrNumber, "Bad file name or number"},
    {ErrorNumber::kFileNotFound, "File not found"},
    {ErrorNumber::kBadFileMode, "Bad file mode"},
    {ErrorNumber::kFileAlreadyOpen, "File already open"},
    {ErrorNumber::kDeviceIoError, "Device I/O error"},
    {ErrorNumber::kDiskFull, "Disk full"},
    {ErrorNumber::kInputPastEndOfFile, "Input past end of file"},
    {ErrorNumber::kBadFileName, "Bad file name"},
    {ErrorNumber::kTooManyFiles, "Too many files"},
    {ErrorNumber::kDeviceUnavailable, "Device unavailable"},
    {ErrorNumber::kPermissionDenied, "Permission denied"},
    {ErrorNumber::kDiskNotReady, "Disk not ready"},
    {ErrorNumber::kDiskMediaError, "Disk-media error"},
    {ErrorNumber::kPathFileAccessError, "Path/File access error"},
    {ErrorNumber::kPathNotFound, "Path not found"},
};

/// Whether `number` is one of the declared error numbers, with a text.
constexpr bool HasErrorText(ErrorNumber number) {
  for (const ErrorMessage& message : kErrorMessages) {
    if (message.number == number) return true;
  }
  return false;
}

/// The text of a message id; an id without a record gives the text of
/// kUnprintableError.
std::string_view MessageText(std::uint16_t id);
std::string_view MessageText(MessageId id);

/// The text of a run-time error: message id 1000h + its number.
std::string_view ErrorText(ErrorNumber number);

}  // namespace runtime
