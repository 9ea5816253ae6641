// line_writer: the process's one writer of its own lines to standard error
// (a failed walk's error line, the report of a task that ended abnormally),
// so that no caller waits on a reader that does not drain.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "common/write_all.h"

namespace sizewalk {

// How long one line may wait for a full stream before the rest of it is
// dropped, and how many lines may wait behind it before later ones are.
inline constexpr std::chrono::milliseconds own_line_wait =
    standard_error_line_wait;
inline constexpr std::size_t max_waiting_own_lines = 32;

// Writes `line` (whole, its newline included) to file descriptor `fd`,
// unbuffered, and never keeps the caller waiting on the stream, whatever its
// reader does: the line is tried at once, and what a full stream does not
// take then (a pipe nobody drains, blocking or not) goes to one writer
// thread of the process (started on first need), which gives each line up
// to own_line_wait and then drops the rest of it without a word; while
// max_waiting_own_lines wait for it, later lines are dropped. Lines to one
// stream leave whole, in the order of the calls, one never inside another;
// after a line cut short, the next begins with "\n" so that it stands on a
// line of its own. The caller waits only for other callers' writes that do
// not wait (on Windows, where a pipe cannot be written with a limit, for
// the whole write).
//
// Returns 0 when the line was written or left to the writer, and when there
// is no usable stream (is_missing_stream: the line is dropped in silence);
// else the failure of the write at once, as write_outcome's error (the
// system's code, or write_stalled). Failures met later by the writer
// thread drop the line in silence: its call has returned. Throws nothing
// but what allocating a copy of the line throws.
//
// `fd` need only stay open for the call: a line left to the writer holds a
// duplicate of it. Any thread.
[[nodiscard]] int write_own_line(std::string line, stream_fd fd);

}  // namespace sizewalk
