/*
 * Opens directories by name relative to a handle, and on leaving a level either moves the cursor
 * up or drops it.
 */
#include "folder_size/sequential/reopen_cursor.h"

#include <utility>

#include "folder_size/walk_rules.h"

namespace sizewalk::folder_size {

std::expected<unique_dir_handle, os_error> reopen_cursor::descend(
    dir_handle from, std::string_view name) {
  name_.assign(name);
  ++reopened_;
  return open_directory(from, name_.c_str(), /*follow_link=*/false);
}

void reopen_cursor::leave(std::size_t level,
                          const std::optional<file_identity>& parent) {
  if (level == 0) root_.reset();
  if (!cursor_ || cursor_level_ != level) return;
  // The root keeps its own handle: no climb to it.
  if (level > 1 && parent) {
    // From level 3 a successful climb leaves the cursor at 2; a failed one falls through to the
    // reset.
    if (auto up = climb_to(cursor_.get(), 1, *parent)) {
      cursor_ = std::move(*up);
      cursor_level_ = level - 1;
      return;
    }
  }
  cursor_.reset();
}

}  // namespace sizewalk::folder_size
