// The one line a failed walk writes to standard error.
#pragma once

#include <string_view>

#include "common/write_all.h"

namespace sizewalk::folder_size {

// Writes "error: " + text + "\n" to file descriptor `fd` (standard error by
// default), with the text's control characters shown escaped (see
// escape_control_characters: a name cannot split the line or reach the
// terminal raw), in one piece under a process-wide lock, unbuffered, so the
// lines of concurrent failing walks never interleave. Without a usable stream
// (is_missing_stream) the line is dropped in silence; any other write failure
// throws std::runtime_error with a formatted message.
void write_error_line(std::string_view text, int fd = standard_error);

}  // namespace sizewalk::folder_size
