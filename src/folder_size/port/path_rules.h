// How entry paths are joined and shown, for each platform's path style.
// Pure functions on text; any thread. The native style is the default, and
// the other one is there so that both can be checked on any platform.
#pragma once

#include <string>
#include <string_view>

namespace sizewalk::folder_size {

enum class path_style : unsigned char { posix, windows };

#if defined(_WIN32)
inline constexpr path_style native_path_style = path_style::windows;
#else
inline constexpr path_style native_path_style = path_style::posix;
#endif

// The separator put between a directory's path and an entry's name.
[[nodiscard]] constexpr char path_separator(
    path_style style = native_path_style) noexcept {
  return style == path_style::windows ? '\\' : '/';
}

// Whether `c` (a byte or a code point) separates names in a path: '/' on
// POSIX; '\' or '/' on Windows. No entry's name holds one.
[[nodiscard]] constexpr bool is_path_separator(
    char32_t c, path_style style = native_path_style) noexcept {
  return style == path_style::windows ? c == U'/' || c == U'\\' : c == U'/';
}

// Whether joining a name to `dir_path` needs a separator in between: not
// after a path that already ends in one (is_path_separator), and on Windows
// not after a bare drive prefix ("C:"), which names the drive's current
// directory.
[[nodiscard]] bool needs_separator(
    std::string_view dir_path, path_style style = native_path_style) noexcept;

// Readies the path of a directory for a name to be joined to it: appends
// path_separator(style) where needs_separator says so.
void append_separator_if_needed(std::string& dir_path,
                                path_style style = native_path_style);

// Joins `name` to the path of its directory, `dir_path`, with the
// platform's separator unless the path ends in one already
// (append_separator_if_needed). Returns where the name starts in `dir_path`.
std::size_t append_entry_name(std::string& dir_path, std::string_view name);
[[nodiscard]] std::string entry_path(std::string_view dir_path,
                                     std::string_view name);

// Joins `name` to `relative`, names below the root joined by the separator
// (open_directory_beneath's form; empty for the root itself).
void append_relative_name(std::string& relative, std::string_view name);

// A path (raw bytes of the walk) as text to show: on POSIX each maximal
// invalid UTF-8 part becomes U+FFFD; on Windows the bytes are WTF-8 and each
// unpaired surrogate becomes one U+FFFD.
[[nodiscard]] std::string path_for_display(
    std::string_view path, path_style style = native_path_style);

}  // namespace sizewalk::folder_size
