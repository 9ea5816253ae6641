// walk_rules: the rules of a walk that callers see, whichever engine walks.
// The sequential walker (sequential/) and the split walk (parallel/) differ
// in how they schedule directories; both take every rule below from here, so
// the parallel count can be held to the sequential one. This file includes
// neither engine.
//
// Pure functions over the platform seam; any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/addon_error.h"
#include "common/call_failures.h"         // panic_error, cancelled_error
#include "folder_size/port/path_rules.h"  // append_entry_name, entry_path
#include "folder_size/port/platform.h"
#include "folder_size/port/unique_dir_handle.h"
#include "folder_size/walk_error.h"

namespace sizewalk::folder_size {

// The fixed texts of the public contract: callers match on them, so they
// are written here and nowhere else. Each is a prefix of the reason, the
// rest being the path as given or the walk error's text.
inline constexpr std::string_view no_such_path_text = "Path does not exist: ";
inline constexpr std::string_view not_a_directory_text =
    "Path is not a directory: ";
inline constexpr std::string_view traversal_failure_text =
    "Failed to traverse directory: ";
// Checks that `root` names a directory, following links: GenericFailure
// no_such_path_text + root when it cannot be queried at all (a path with a
// NUL inside names nothing), else not_a_directory_text + root when a second
// query does not find a directory (a path removed in between included). The
// system's fields are the failed query's, or the refusal to list what is no
// directory (ENOTDIR), as listing the root would give them.
[[nodiscard]] std::expected<void, walk_failure> check_walk_root(
    const std::string& root);

// A traversal failure as the caller sees it: writes "error: <text>\n" to
// standard error (write_error_line) and returns GenericFailure
// traversal_failure_text + text, where text is walk_error_text(error).
// Throws what write_error_line throws.
[[nodiscard]] addon_error report_traversal_failure(const walk_error& error);

// The root of a walk, looked at by its own metadata.
struct walk_root {
  file_metadata own;  // the root's own metadata (a link's, not its target's)
  // Set when the root is to be listed: a directory, or a link to one when
  // `follow_link` allows; the open handle, or why it would not open.
  std::optional<std::expected<unique_dir_handle, io_failure>> listing;
};
// Reads the root's own metadata and, when it is a link and `follow_link`,
// its target's; opens it when either says directory. Fails, naming the root,
// when a metadata query fails (nothing is known of the root then). The path
// is resolved here once; below it the walk goes by handles.
[[nodiscard]] std::expected<walk_root, walk_error> open_walk_root(
    const std::string& root, bool follow_link);

// The own metadata of the entry `name` listed in `directory`, for an entry
// whose listing did not tell its kind or a regular file whose length is
// needed: read relative to the listing's directory, never through a link,
// so a link below the root counts as itself.
[[nodiscard]] inline std::expected<file_metadata, os_error> read_entry_metadata(
    dir_handle directory, const char* name) noexcept {
  return read_metadata(directory, name, /*follow_link=*/false);
}

// An entry listed as a directory that open_directory then refused with
// `code`: what it is now, when it is no directory any more (swapped for a
// link, most likely, which must not be entered); the walk then takes it as
// that kind. Nothing when the refusal has another cause or the entry still
// reads as a directory: the failure to open it stands.
[[nodiscard]] std::optional<file_metadata> replaced_directory(
    dir_handle parent, const char* name, os_error code) noexcept;

// The directory `levels` (at least 1) above the open directory `from`,
// reached by ".." and accepted only when its identity is `expected`: else
// the tree changed, or a link was met on the way, and the caller reaches it
// by names again. Never resolves a path.
[[nodiscard]] std::optional<unique_dir_handle> climb_to(
    dir_handle from, std::size_t levels, const file_identity& expected);

}  // namespace sizewalk::folder_size
