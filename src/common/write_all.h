// The raw write under every line sizewalk puts on standard error: unbuffered,
// so a line leaves in as few pieces as the system allows, and free of the C
// library's stdio state, so it works after static destructors have run.
#pragma once

#include <string_view>

namespace sizewalk {

// A C runtime file descriptor: standard error is 2 on every platform.
using stream_fd = int;
inline constexpr stream_fd standard_error = 2;

// What write_all reports besides success.
struct write_outcome {
  // 0 when every byte was written; else the system's error code, or
  // write_stalled when a write took no byte and reported no error.
  int error = 0;
  [[nodiscard]] bool ok() const noexcept { return error == 0; }
};
inline constexpr int write_stalled = -1;

// Writes all of `text` to `fd`, retrying partial writes and interruptions,
// and waiting on a non-blocking stream that is full until it takes more.
// Stops at the first failure. Never touches errno's value for the caller
// beyond what the failed write set. Any thread.
[[nodiscard]] write_outcome write_all(stream_fd fd,
                                      std::string_view text) noexcept;

// Whether `error` (from write_outcome) means the stream is not there at all
// (EBADF on POSIX), as when a process runs with standard error closed.
[[nodiscard]] bool is_missing_stream(int error) noexcept;

}  // namespace sizewalk
