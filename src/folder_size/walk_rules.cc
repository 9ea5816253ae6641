/*
 * Checks and opens the root of a walk, words its failures, and recovers when the tree changes
 * underneath it. check_walk_root judges the path alone and keeps no handle, so open_walk_root
 * queries it afresh and can still fail after a successful check. The last two functions work from
 * open handles and answer nullopt when the caller must fall back on its own handling.
 */
#include "folder_size/walk_rules.h"

#include <utility>

#include "folder_size/error_line.h"
#include "folder_size/port/path_rules.h"

namespace sizewalk::folder_size {
namespace {

addon_error failure_about(std::string_view text, std::string_view rest) {
  std::string reason(text);
  reason += rest;
  return addon_error(addon_status::GenericFailure, reason);
}

}  // namespace

std::expected<void, walk_failure> check_walk_root(const std::string& root) {
  // Any failure reads as no such path; so does a path with a NUL inside,
  // which names nothing.
  if (const auto first = read_path_metadata(root, /*follow_link=*/true);
      !first) {
    walk_failure failure{failure_about(no_such_path_text, root), std::nullopt};
    // A failure without an OS code leaves `system` empty, so the caller then gets only the error
    // text.
    if (first.error().os_code) {
      failure.system = system_failure_of(root, first.error());
    }
    return std::unexpected(std::move(failure));
  }
  // A second query, as a path removed in between reads as no directory.
  const auto metadata = read_path_metadata(root, /*follow_link=*/true);
  if (!metadata || metadata->kind != entry_kind::directory) {
    // A successful query that finds, say, a regular file carries no error of its own, so the
    // not-a-directory code is supplied to fill the fields.
    const io_failure refused = metadata
                                   ? io_failure::from_os(not_a_directory_code())
                                   : metadata.error();
    walk_failure failure{failure_about(not_a_directory_text, root),
                         std::nullopt};
    if (refused.os_code) failure.system = system_failure_of(root, refused);
    return std::unexpected(std::move(failure));
  }
  return {};
}

addon_error report_traversal_failure(const walk_error& error) {
  const std::string text = walk_error_text(error);
  // Standard error gets the bare text; only the returned error carries the prefix.
  write_error_line(text);
  return failure_about(traversal_failure_text, text);
}

std::expected<walk_root, walk_error> open_walk_root(const std::string& root,
                                                    bool follow_link) {
  // The root's own kind tells whether its link is followed.
  const auto own = read_path_metadata(root, /*follow_link=*/false);
  if (!own) return std::unexpected(walk_error{root, own.error()});
  walk_root found{*own, std::nullopt};
  if (own->kind == entry_kind::directory) {
    // A refused open is stored in `listing`, not returned as an error, so the root's metadata
    // still reaches the caller.
    found.listing.emplace(open_directory_path(root, /*follow_link=*/false));
  } else if (own->kind == entry_kind::symlink && follow_link) {
    const auto target = read_path_metadata(root, /*follow_link=*/true);
    if (!target) return std::unexpected(walk_error{root, target.error()});
    // A link to a file leaves `listing` unset, and `own` still describes the link.
    if (target->kind == entry_kind::directory) {
      found.listing.emplace(open_directory_path(root, /*follow_link=*/true));
    }
  }
  return found;
}

std::optional<file_metadata> replaced_directory(dir_handle parent,
                                                const char* name,
                                                os_error code) noexcept {
  if (!is_not_a_directory(code)) return std::nullopt;
  const auto now = read_entry_metadata(parent, name);
  if (!now || now->kind == entry_kind::directory) return std::nullopt;
  return *now;
}

std::optional<unique_dir_handle> climb_to(dir_handle from, std::size_t levels,
                                          const file_identity& expected) {
  // Empty on the first round, so the climb starts at `from`, which stays the caller's to close.
  unique_dir_handle up;
  for (; levels > 0; --levels) {
    auto parent = open_parent(up ? up.get() : from);
    if (!parent) return std::nullopt;
    up = std::move(*parent);
  }
  // Only the final directory is compared: with levels 2 from a/b/c, that is a. With levels 0, `up`
  // would still be empty here, hence the minimum of 1.
  const auto identity = read_identity(up.get());
  if (!identity || *identity != expected) return std::nullopt;
  return up;
}

}  // namespace sizewalk::folder_size
