// walk_error: what the walker reports when a directory cannot be listed, and
// the texts that sizewalk shows for it.
#pragma once

#include <optional>
#include <string>

#include "folder_size/port/platform.h"

namespace sizewalk::folder_size {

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
