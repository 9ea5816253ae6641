#include "folder_size/get_folder_size.h"

#include <utility>

#include "folder_size/error_line.h"
#include "folder_size/platform.h"
#include "folder_size/walk_error.h"

namespace sizewalk::folder_size {
namespace {

// A text with a NUL inside would be cut short by the C string and name
// another path, so it names nothing.
std::expected<file_metadata, int> follow_metadata(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected(ENOENT);
  return read_metadata(current_dir, path.c_str(), true);
}

}  // namespace

result<std::uint64_t> get_folder_size(std::string path,
                                      walk_settings settings) {
  if (!follow_metadata(path)) {
    return std::unexpected(addon_error(addon_status::GenericFailure,
                                       "Path does not exist: " + path));
  }
  // A second query, as a path removed in between reads as no directory.
  const auto metadata = follow_metadata(path);
  if (!metadata || metadata->kind != entry_kind::directory) {
    return std::unexpected(addon_error(addon_status::GenericFailure,
                                       "Path is not a directory: " + path));
  }

  std::uint64_t total = 0;
  walker walk(std::move(path), settings);
  for (;;) {
    switch (walk.next()) {
      case walker::event::entry:
        if (const auto length = walk.regular_file_length()) {
          total += *length;  // wraps modulo 2^64 by design
        }
        break;
      case walker::event::error: {
        const std::string text = walk_error_text(walk.error());
        write_error_line(text);
        return std::unexpected(
            addon_error(addon_status::GenericFailure,
                        "Failed to traverse directory: " + text));
      }
      case walker::event::end:
        return total;
    }
  }
}

}  // namespace sizewalk::folder_size
