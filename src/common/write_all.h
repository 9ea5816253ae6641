// The raw write under every line sizewalk puts on standard error: unbuffered,
// so a line leaves in as few pieces as the system allows, and free of the C
// library's stdio state, so it works after static destructors have run.
#pragma once

#include <chrono>
#include <cstddef>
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
// and waiting on a non-blocking stream that is full until it takes more,
// however long that is. Stops at the first failure. Never touches errno's
// value for the caller beyond what the failed write set. Any thread.
[[nodiscard]] write_outcome write_all(stream_fd fd,
                                      std::string_view text) noexcept;

// What write_within did.
struct bounded_write {
  // The bytes of the text that were written, from its start.
  std::size_t written = 0;
  // As write_outcome's error: 0 when nothing failed.
  int error = 0;
  // The stream took no more before the wait ran out (error is 0 then).
  bool timed_out = false;
  [[nodiscard]] bool complete(std::string_view text) const noexcept {
    return written == text.size();
  }
};

// Writes what `fd` takes of `text` within `wait` (zero: what it takes now),
// retrying partial writes and interruptions; stops at the first failure, or
// when the stream is still full as the wait runs out. On POSIX it never waits
// past `wait`, whether the stream is non-blocking or not: a blocking stream
// is written only once poll says it takes more, in pieces of at most
// PIPE_BUF bytes, which a pipe then takes without waiting (a terminal whose
// buffer has less room than a piece may still hold the write up). On
// Windows, where a pipe cannot be written with a limit, `wait` is ignored
// and it waits as write_all does. Any thread.
[[nodiscard]] bounded_write write_within(
    stream_fd fd, std::string_view text,
    std::chrono::milliseconds wait) noexcept;

// How long a line of the process's own for standard error (a failed walk's,
// an abnormal end's, a fatal diagnostic) may wait for a full stream before
// the rest of it is dropped: whoever writes it, and the process, go on
// whether anyone reads standard error or not.
inline constexpr std::chrono::milliseconds standard_error_line_wait{1000};

// A stream of one's own onto where `fd` writes (a duplicate of it), for a
// write that may outlive the caller's hold on `fd`; closed by its
// destructor. Not valid (fd() < 0) when it could not be had. Move-only; one
// thread at a time.
class stream_copy final {
 public:
  explicit stream_copy(stream_fd fd) noexcept;
  stream_copy(stream_copy&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  stream_copy& operator=(stream_copy&&) = delete;
  stream_copy(const stream_copy&) = delete;
  stream_copy& operator=(const stream_copy&) = delete;
  ~stream_copy();

  [[nodiscard]] stream_fd fd() const noexcept { return fd_; }

 private:
  stream_fd fd_;
};

// Whether `error` (from write_outcome) means the stream is not there at all
// (EBADF on POSIX), as when a process runs with standard error closed.
[[nodiscard]] bool is_missing_stream(int error) noexcept;

}  // namespace sizewalk
