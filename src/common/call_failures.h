// The failures any background call of the addon may end with, whatever its
// work: it ended abnormally (a task that threw), or it was cancelled. Both
// the walks and the call bridge give them, so they are written here once.
#pragma once

#include "common/addon_error.h"

namespace sizewalk {

// The whole reason of a call whose work ended by an exception.
inline constexpr const char* panic_text = "Panic in async function";
// The whole reason of a walk that was told to stop.
inline constexpr const char* cancelled_text = "The walk was cancelled";

// GenericFailure with panic_text.
[[nodiscard]] inline addon_error panic_error() {
  return addon_error(addon_status::GenericFailure, panic_text);
}

// Cancelled with cancelled_text.
[[nodiscard]] inline addon_error cancelled_error() {
  return addon_error(addon_status::Cancelled, cancelled_text);
}

}  // namespace sizewalk
