// The process-wide fatal end: for failures that cannot become a value.
#pragma once

#include <string_view>

namespace sizewalk {

// Writes "sizewalk: fatal: " + diagnostic + "\n" to standard error and aborts
// the process. Any thread.
[[noreturn]] void fatal(std::string_view diagnostic) noexcept;

}  // namespace sizewalk
