#include "runtime/errors/messages.h"

#include <array>
#include <cstddef>
#include <iterator>

namespace runtime {
namespace {

struct Message {
  std::uint16_t id;
  std::string_view text;
};

/// The message id of an error's text: 1000h + its number.
constexpr std::uint16_t ErrorId(ErrorNumber number) {
  return static_cast<std::uint16_t>(0x1000 + static_cast<int>(number));
}

constexpr std::uint16_t Id(MessageId id) {
  return static_cast<std::uint16_t>(id);
}

/// The pieces of a report and the start-up failures.
constexpr Message kOtherMessages[] = {
    {Id(MessageId::kUnprintableError), "Unprintable error"},
    {Id(MessageId::kIn), " in "},
    {Id(MessageId::kModule), "module "},
    {Id(MessageId::kAtAddress), " at address "},
    {Id(MessageId::kHitAnyKey), "Hit any key to return to system"},
    {Id(MessageId::kRequiresNewerSystem), "Requires DOS 2.10 or later"},
    {Id(MessageId::kMemoryArenaError), "DOS memory-arena error"},
    {Id(MessageId::kFarHeapCorrupt), "Far heap corrupt"},
    {Id(MessageId::kStartupOutOfMemory), "Out of memory"},
};

/// The error texts under their ids, then the other messages.
consteval auto AllMessages() {
  std::array<Message, std::size(kErrorMessages) + std::size(kOtherMessages)>
      messages{};
  std::size_t next = 0;
  for (const ErrorMessage& error : kErrorMessages) {
    messages[next++] = {ErrorId(error.number), error.text};
  }
  for (const Message& message : kOtherMessages) messages[next++] = message;
  return messages;
}

/// Whether no two records share an id, so that none is hidden.
consteval bool IdsAreUnique(const auto& messages) {
  for (std::size_t i = 0; i < messages.size(); ++i) {
    for (std::size_t k = i + 1; k < messages.size(); ++k) {
      if (messages[i].id == messages[k].id) return false;
    }
  }
  return true;
}

constexpr auto kMessages = AllMessages();
static_assert(IdsAreUnique(kMessages), "two messages share an id");

}  // namespace

std::string_view MessageText(std::uint16_t id) {
  for (const Message& message : kMessages) {
    if (message.id == id) return message.text;
  }
  return MessageText(Id(MessageId::kUnprintableError));
}

std::string_view MessageText(MessageId id) { return MessageText(Id(id)); }

std::string_view ErrorText(ErrorNumber number) {
  return MessageText(ErrorId(number));
}

}  // namespace runtime
