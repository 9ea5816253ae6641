#include "folder_size/sequential/get_folder_size.h"

#include <utility>

#include "folder_size/error_line.h"
#include "folder_size/port/platform.h"
#include "folder_size/walk_error.h"

namespace sizewalk::folder_size {

result<std::uint64_t> get_folder_size(std::string path,
                                      walk_settings settings) {
  // Any failure reads as no such path; so does a path with a NUL inside,
  // which names nothing.
  if (!read_path_metadata(path, /*follow_link=*/true)) {
    return std::unexpected(addon_error(addon_status::GenericFailure,
                                       "Path does not exist: " + path));
  }
  // A second query, as a path removed in between reads as no directory.
  const auto metadata = read_path_metadata(path, /*follow_link=*/true);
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
