// reopen_cursor: how a walk reaches again the directories whose listings
// were drained, and whose handles were closed with them, without resolving a
// path again.
//
// It keeps the root's handle and one more: the cursor, a drained directory
// reopened at some level of the walk's stack. A drained directory is reached
// by descending name by name, never following a link, from the cursor when
// that is an ancestor, else from the root; so no path is resolved whole and
// PATH_MAX does not apply. When the walk leaves the cursor's directory, the
// cursor climbs to the parent by "..", checked against the parent's identity
// (walk_rules' climb_to), if the walk will reach a drained directory again:
// every drained level with subdirectories left would otherwise be reopened
// from the root, and the walk would turn quadratic in its depth. It holds at
// most two handles, and a third one while it moves.
//
// Not thread-safe: belongs to the walker that made it.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "folder_size/port/platform.h"
#include "folder_size/port/unique_dir_handle.h"

namespace sizewalk::folder_size {

class reopen_cursor final {
 public:
  reopen_cursor() = default;
  reopen_cursor(const reopen_cursor&) = delete;
  reopen_cursor& operator=(const reopen_cursor&) = delete;

  // The root's handle, kept once its listing is drained: from then on the
  // root (level 0) is reached through it only, as its path may name
  // something else by now (or, if relative, after a change of the current
  // directory).
  void keep_root(unique_dir_handle root) noexcept { root_ = std::move(root); }

  // Why reach() failed: the level of the directory that could not be
  // opened again (at most the level asked for) and the error of its open.
  struct reach_failure {
    std::size_t level;
    os_error error;
  };

  // The handle of the drained directory at `level` of the walk's stack, which
  // stays valid until the next call of reach() or leave(). The root must be
  // kept first. `name_of(i)`, for 0 < i <= level, gives the name of the
  // directory at level i within the one at level i - 1 as a string_view.
  // Every directory opened on the way is counted in reopened(). On failure
  // the cursor is gone.
  template <class NameOf>
  [[nodiscard]] std::expected<dir_handle, reach_failure> reach(
      std::size_t level, const NameOf& name_of);

  // The walk leaves the directory at `level`. If the cursor is there, it
  // climbs to the parent when `parent` (the parent's identity, given only
  // when the walk will reach again a drained directory at the parent's level
  // or nearer the root) matches what ".." opens; otherwise it is let go.
  // Leaving level 0 lets go of the root.
  void leave(std::size_t level, const std::optional<file_identity>& parent);

  // Directories opened to reach drained ones so far.
  [[nodiscard]] std::size_t reopened() const noexcept { return reopened_; }

 private:
  [[nodiscard]] std::expected<unique_dir_handle, os_error> descend(
      dir_handle from, std::string_view name);

  unique_dir_handle root_;
  unique_dir_handle cursor_;
  std::size_t cursor_level_ = 0;
  std::size_t reopened_ = 0;
  std::string name_;  // NUL-terminated copy of the name being opened
};

template <class NameOf>
std::expected<dir_handle, reopen_cursor::reach_failure> reopen_cursor::reach(
    std::size_t level, const NameOf& name_of) {
  if (level == 0) return root_.get();
  if (cursor_ && cursor_level_ == level) return cursor_.get();
  // Start from the cursor when it is an ancestor; each step closes the
  // handle it came from.
  std::size_t at = 0;
  unique_dir_handle from;
  if (cursor_ && cursor_level_ < level) {
    from = std::move(cursor_);
    at = cursor_level_;
  }
  cursor_.reset();
  while (at < level) {
    ++at;
    auto child = descend(from ? from.get() : root_.get(), name_of(at));
    if (!child) return std::unexpected(reach_failure{at, child.error()});
    from = std::move(*child);
  }
  cursor_ = std::move(from);
  cursor_level_ = level;
  return cursor_.get();
}

}  // namespace sizewalk::folder_size
