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

/// The text of a message id; an id without a record gives the text of
/// kUnprintableError.
std::string_view MessageText(std::uint16_t id);
std::string_view MessageText(MessageId id);

/// The text of a run-time error: message id 1000h + its number.
std::string_view ErrorText(ErrorNumber number);

}  // namespace runtime
