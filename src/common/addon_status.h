// Failure classes of sizewalk errors. Members 0..22 carry the numbers of the
// Node-API statuses of the same meaning; everything else reads Unknown.
// No Node-API include: the computation and the runtime use this too.
#pragma once

#include <cstdint>
#include <string_view>

namespace sizewalk {

enum class addon_status : std::uint32_t {
  Ok = 0,
  InvalidArg = 1,
  ObjectExpected = 2,
  StringExpected = 3,
  NameExpected = 4,
  FunctionExpected = 5,
  NumberExpected = 6,
  BooleanExpected = 7,
  ArrayExpected = 8,
  GenericFailure = 9,
  PendingException = 10,
  Cancelled = 11,
  EscapeCalledTwice = 12,
  HandleScopeMismatch = 13,
  CallbackScopeMismatch = 14,
  QueueFull = 15,
  Closing = 16,
  BigintExpected = 17,
  DateExpected = 18,
  ArrayBufferExpected = 19,
  DetachableArraybufferExpected = 20,
  WouldDeadlock = 21,
  NoExternalBuffersAllowed = 22,
  Unknown = 1024,
};

// Maps a Node-API status number, taken as unsigned 32 bits: below 23 it keeps
// its number, anything else (later host statuses, negative numbers) is Unknown.
[[nodiscard]] addon_status status_from_napi(std::uint32_t status) noexcept;

// The code text of a status ("GenericFailure", ...); "Unknown" for any value
// that is not 0..22. The view refers to static storage.
[[nodiscard]] std::string_view status_name(addon_status status) noexcept;

}  // namespace sizewalk
