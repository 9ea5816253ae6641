// The process-wide fatal end: for failures that cannot become a value.
#pragma once

#include <string_view>

namespace sizewalk {

// Writes "sizewalk: fatal: " + diagnostic + "\n" to standard error and ends
// the process at once: abort() (on Windows, status 3 without exit handlers,
// as abort() ends there). Any thread.
[[noreturn]] void fatal(std::string_view diagnostic) noexcept;

}  // namespace sizewalk
