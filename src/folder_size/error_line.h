// The one line a failed walk writes to standard error.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "common/line_writer.h"
#include "common/write_all.h"

namespace sizewalk::folder_size {

// How long one line may wait for a full stream, and how many may wait
// (line_writer.h, whose writer takes the line).
inline constexpr std::chrono::milliseconds error_line_wait = own_line_wait;
inline constexpr std::size_t max_waiting_error_lines = max_waiting_own_lines;

// Writes "error: " + text + "\n" to file descriptor `fd` (standard error by
// default), with the text's control characters shown escaped (see
// escape_control_characters: a name cannot split the line or reach the
// terminal raw), through write_own_line (common/line_writer.h): never keeps
// the caller waiting on the stream, whatever its reader does; lines leave
// whole and in order, one cut short is ended before the next.
//
// Failures of the write at once: without a usable stream (is_missing_stream)
// the line is dropped in silence; any other failure throws
// std::runtime_error with a formatted message. Failures met later by the
// writer thread drop the line in silence: its call has returned. Any
// thread.
void write_error_line(std::string_view text, int fd = standard_error);

}  // namespace sizewalk::folder_size
