/*
 * Converts between raw status numbers, the enum and its printable names, with the size of one
 * table as the limit for both directions.
 */
#include "common/addon_status.h"

#include <array>

namespace sizewalk {
namespace {

// The position is the status number, so entries must stay in enum order: 9 gives GenericFailure.
constexpr std::array<std::string_view, 23> code_texts = {
    "Ok",
    "InvalidArg",
    "ObjectExpected",
    "StringExpected",
    "NameExpected",
    "FunctionExpected",
    "NumberExpected",
    "BooleanExpected",
    "ArrayExpected",
    "GenericFailure",
    "PendingException",
    "Cancelled",
    "EscapeCalledTwice",
    "HandleScopeMismatch",
    "CallbackScopeMismatch",
    "QueueFull",
    "Closing",
    "BigintExpected",
    "DateExpected",
    "ArrayBufferExpected",
    "DetachableArraybufferExpected",
    "WouldDeadlock",
    "NoExternalBuffersAllowed",
};

}  // namespace

addon_status status_from_napi(std::uint32_t status) noexcept {
  return status < code_texts.size() ? static_cast<addon_status>(status)
                                    : addon_status::Unknown;
}

std::string_view status_name(addon_status status) noexcept {
  const auto number = static_cast<std::uint32_t>(status);
  // Unknown is 1024, past the table, and so falls through to the text below.
  if (number < code_texts.size()) return code_texts[number];
  return "Unknown";
}

}  // namespace sizewalk
