#include "folder_size/error_line.h"

#include <mutex>
#include <stdexcept>
#include <string>

#include "common/text.h"
#include "common/write_all.h"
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
  // A crafted name must not split the line or drive the terminal.
  line += escape_control_characters(text);
  line += '\n';

  const std::lock_guard guard(stderr_lock());
  const write_outcome written = write_all(fd, line);
  if (written.ok() || is_missing_stream(written.error)) return;
  const io_failure failure =
      written.error == write_stalled
          ? io_failure{std::nullopt, "failed to write whole buffer"}
          : io_failure::from_os(written.error);
  throw std::runtime_error("failed printing to stderr: " +
                           io_failure_text(failure));
}

}  // namespace sizewalk::folder_size
