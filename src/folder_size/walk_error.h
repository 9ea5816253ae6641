// walk_error: what the walker reports when a directory cannot be listed, and
// the texts that sizewalk shows for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sizewalk::folder_size {

// An I/O failure: an operating-system error code, or a failure of our own
// with a fixed description.
struct io_failure {
  std::optional<int> os_code;
  std::string_view description;  // used when os_code is empty; static text

  static io_failure from_os(int code) noexcept { return {code, {}}; }
};

struct walk_error {
  // The path whose operation failed, as raw bytes; empty when reading the
  // next name of an already open listing failed.
  std::optional<std::string> path;
  io_failure cause;
};

// "<OS message without trailing white space> (os error N)", or the fixed
// description.
[[nodiscard]] std::string io_failure_text(const io_failure& failure);

// "IO error for operation on <path>: <io text>" with a path (shown with U+FFFD
// for bytes that are not UTF-8), or the io text alone.
[[nodiscard]] std::string walk_error_text(const walk_error& error);

}  // namespace sizewalk::folder_size
