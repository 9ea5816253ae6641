// The one line a failed walk writes to standard error.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "common/write_all.h"

namespace sizewalk::folder_size {

// How long one line may wait for a full stream before the rest of it is
// dropped (the process's one rule for its own lines), and how many lines
// may wait behind it before later ones are.
inline constexpr std::chrono::milliseconds error_line_wait =
    standard_error_line_wait;
inline constexpr std::size_t max_waiting_error_lines = 32;

// Writes "error: " + text + "\n" to file descriptor `fd` (standard error by
// default), with the text's control characters shown escaped (see
// escape_control_characters: a name cannot split the line or reach the
// terminal raw), unbuffered.
//
// Never keeps the caller waiting on the stream, whatever its reader does:
// the line is tried at once, and what a full stream does not take then
// (a pipe nobody drains, blocking or not) goes to one writer thread of the
// process (started on first need), which gives each line up to
// error_line_wait and then drops the rest of it without a word; while
// max_waiting_error_lines wait for it, later lines are dropped. Lines to one
// stream leave whole, in the order of the calls, one never inside another;
// after a line cut short, the next begins with "\n" so that it stands on a
// line of its own. The caller waits only for other callers' writes that
// do not wait (on Windows, where a pipe cannot be written with a limit, for
// the whole write, as before).
//
// Failures of the write at once: without a usable stream (is_missing_stream)
// the line is dropped in silence; any other failure throws
// std::runtime_error with a formatted message. Failures met later by the
// writer thread drop the line in silence: its call has returned.
//
// `fd` need only stay open for the call: a line left to the writer holds a
// duplicate of it. Any thread.
void write_error_line(std::string_view text, int fd = standard_error);

}  // namespace sizewalk::folder_size
