// POSIX side of write_all: write(2) with its EINTR loop.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/write_all.h"

namespace sizewalk {
namespace {

using clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, rounded up so that a wait that has not
// quite run out is not taken for one that has.
int left_until(clock::time_point deadline) noexcept {
  const auto left = deadline - clock::now();
  if (left <= clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

// Waits until `fd` takes more or `deadline` passes: 1 when it may take more
// (or has a fault the write will name), 0 on time out, -1 with errno.
int wait_writable(stream_fd fd, clock::time_point deadline) noexcept {
  for (;;) {
    pollfd ready{fd, POLLOUT, 0};
    const int n = ::poll(&ready, 1, left_until(deadline));
    if (n >= 0) return n;
    if (errno != EINTR) return -1;
  }
}

}  // namespace

write_outcome write_all(stream_fd fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking stream that is full (Node sets O_NONBLOCK on a piped
      // standard error): wait until it takes more, as a blocking write would.
      pollfd ready{fd, POLLOUT, 0};
      if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
      return write_outcome{errno};
    }
    return write_outcome{n < 0 ? errno : write_stalled};
  }
  return write_outcome{};
}

bounded_write write_within(stream_fd fd, std::string_view text,
                           std::chrono::milliseconds wait) noexcept {
  const clock::time_point deadline = clock::now() + wait;
  bounded_write done;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) {
    done.error = errno;
    return done;
  }
  // A blocking write could wait without limit; asked only once poll says
  // there is room, and for no more than a pipe takes whole, it does not.
  const bool blocking = (flags & O_NONBLOCK) == 0;
  // Whether there is room before the deadline; else `done` says why not.
  const auto room = [&] {
    const int ready = wait_writable(fd, deadline);
    if (ready < 0) done.error = errno;
    if (ready == 0) done.timed_out = true;
    return ready > 0;
  };
  while (done.written < text.size()) {
    if (blocking && !room()) return done;
    const std::size_t rest = text.size() - done.written;
    const std::size_t piece =
        blocking ? std::min<std::size_t>(rest, PIPE_BUF) : rest;
    const ssize_t n = ::write(fd, text.data() + done.written, piece);
    if (n > 0) {
      done.written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!room()) return done;
      continue;
    }
    done.error = n < 0 ? errno : write_stalled;
    return done;
  }
  return done;
}

stream_copy::stream_copy(stream_fd fd) noexcept
    // Above the standard streams, so that it never takes the place of one
    // that is closed; never inherited by a child.
    : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 3)) {}

stream_copy::~stream_copy() {
  if (fd_ < 0) return;
  const int saved = errno;
  ::close(fd_);
  errno = saved;
}

bool is_missing_stream(int error) noexcept { return error == EBADF; }

}  // namespace sizewalk
