#include "folder_size/error_line.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <string>

#include "folder_size/walk_error.h"

namespace sizewalk::folder_size {
namespace {

// Leaked: a walk still running at process exit may write a line after
// static destructors have run.
std::mutex& stderr_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}

}  // namespace

void write_error_line(std::string_view text, int fd) {
  std::string line;
  line.reserve(text.size() + 8);
  line += "error: ";
  line += text;
  line += '\n';

  const std::lock_guard guard(stderr_lock());
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const int code = n < 0 ? errno : 0;
    if (code == EBADF) return;
    const io_failure failure =
        n < 0 ? io_failure::from_os(code)
              : io_failure{std::nullopt, "failed to write whole buffer"};
    throw std::runtime_error("failed printing to stderr: " +
                             io_failure_text(failure));
  }
}

}  // namespace sizewalk::folder_size
