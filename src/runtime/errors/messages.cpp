#include "runtime/errors/messages.h"

#include <array>

namespace runtime {
namespace {

struct Message {
  std::uint16_t id;
  std::string_view text;
};

constexpr std::uint16_t ErrorId(int number) {
  return static_cast<std::uint16_t>(0x1000 + number);
}

constexpr std::uint16_t Id(MessageId id) {
  return static_cast<std::uint16_t>(id);
}

// Searched from the start; the first record with an id wins.
constexpr std::array kMessages = {
    Message{ErrorId(5), "Illegal function call"},
    Message{ErrorId(7), "Out of memory"},
    Message{ErrorId(14), "Out of string space"},
    Message{ErrorId(25), "Device fault"},
    Message{ErrorId(52), "Bad file name or number"},
    Message{ErrorId(53), "File not found"},
    Message{ErrorId(54), "Bad file mode"},
    Message{ErrorId(55), "File already open"},
    Message{ErrorId(57), "Device I/O error"},
    Message{ErrorId(61), "Disk full"},
    Message{ErrorId(62), "Input past end of file"},
    Message{ErrorId(64), "Bad file name"},
    Message{ErrorId(67), "Too many files"},
    Message{ErrorId(68), "Device unavailable"},
    Message{ErrorId(70), "Permission denied"},
    Message{ErrorId(71), "Disk not ready"},
    Message{ErrorId(72), "Disk-media error"},
    Message{ErrorId(75), "Path/File access error"},
    Message{ErrorId(76), "Path not found"},
    Message{Id(MessageId::kUnprintableError), "Unprintable error"},
    Message{Id(MessageId::kIn), " in "},
    Message{Id(MessageId::kModule), "module "},
    Message{Id(MessageId::kAtAddress), " at address "},
    Message{Id(MessageId::kHitAnyKey), "Hit any key to return to system"},
    Message{Id(MessageId::kRequiresNewerSystem), "Requires DOS 2.10 or later"},
    Message{Id(MessageId::kMemoryArenaError), "DOS memory-arena error"},
    Message{Id(MessageId::kFarHeapCorrupt), "Far heap corrupt"},
    Message{Id(MessageId::kStartupOutOfMemory), "Out of memory"},
};

}  // namespace

std::string_view MessageText(std::uint16_t id) {
  for (const Message& message : kMessages) {
    if (message.id == id) return message.text;
  }
  return MessageText(Id(MessageId::kUnprintableError));
}

std::string_view MessageText(MessageId id) { return MessageText(Id(id)); }

std::string_view ErrorText(ErrorNumber number) {
  return MessageText(ErrorId(static_cast<int>(number)));
}

}  // namespace runtime
