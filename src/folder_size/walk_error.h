// walk_error: what the walker reports when a directory cannot be listed, and
// the texts and fields that sizewalk shows for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/addon_error.h"
#include "folder_size/port/platform.h"

namespace sizewalk::folder_size {

struct walk_error {
  // The path whose operation failed, as raw bytes; empty when reading the
  // next name of an already open listing failed.
  std::optional<std::string> path;
  io_failure cause;
};

// The name Node's fs gives listing a directory (fs.readdir), which is what
// every failure of a walk is: opening a directory, reading its names, or
// finding the root.
inline constexpr std::string_view listing_syscall = "scandir";

// A failure of the system on one directory, in the fields of Node's own fs
// errors, so a caller reads it as data rather than from a message.
struct system_failure {
  std::string path;              // the directory; valid UTF-8 (U+FFFD else)
  std::int32_t errno_value = 0;  // Node's errno; 0 for a failure of our own
  std::string_view code;         // "EACCES", ...; "UNKNOWN" for our own
  std::string_view syscall = listing_syscall;
  std::string reason;  // the system's text, without "(os error N)"
};

// The fields of `failure` on the directory `dir_path` (raw bytes).
[[nodiscard]] system_failure system_failure_of(std::string_view dir_path,
                                               const io_failure& failure);

// A walk's failure: the error as getFolderSize shows it and, when the system
// refused a directory, that refusal's fields.
struct walk_failure {
  addon_error error;
  std::optional<system_failure> system;
};

// The OS message without trailing white space, or the fixed description.
[[nodiscard]] std::string io_failure_reason(const io_failure& failure);

// "<io_failure_reason> (os error N)", or the fixed description.
[[nodiscard]] std::string io_failure_text(const io_failure& failure);

// "IO error for operation on <path>: <io text>" with a path (shown with U+FFFD
// for bytes that are not UTF-8), or the io text alone.
[[nodiscard]] std::string walk_error_text(const walk_error& error);

}  // namespace sizewalk::folder_size
