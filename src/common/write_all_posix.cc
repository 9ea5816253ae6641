// POSIX side of write_all: write(2) with its EINTR loop.
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "common/write_all.h"

namespace sizewalk {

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

bool is_missing_stream(int error) noexcept { return error == EBADF; }

}  // namespace sizewalk
