/*
 * Joins directory paths and entry names as plain text, with needs_separator as the one rule behind
 * the joins that start from a directory's path.
 */
#include "folder_size/port/path_rules.h"

#include "common/text.h"
#include "common/utf16.h"

namespace sizewalk::folder_size {
namespace {

bool is_drive_prefix(std::string_view path) noexcept {
  if (path.size() != 2 || path[1] != ':') return false;
  const char letter = path[0];
  return (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
}

}  // namespace

bool needs_separator(std::string_view dir_path, path_style style) noexcept {
  // An empty path gets a separator too, so joining "a" gives "/a" on POSIX; append_relative_name
  // therefore tests for empty itself.
  if (dir_path.empty()) return true;
  const auto last = static_cast<unsigned char>(dir_path.back());
  if (is_path_separator(last, style)) return false;
  // "C:" joined to "a" stays "C:a"; a separator would turn it into the drive's root.
  return style == path_style::posix || !is_drive_prefix(dir_path);
}

void append_separator_if_needed(std::string& dir_path, path_style style) {
  if (needs_separator(dir_path, style)) dir_path += path_separator(style);
}

std::string path_for_display(std::string_view path, path_style style) {
  return style == path_style::windows ? lossy_wtf8(path) : lossy_utf8(path);
}

std::size_t append_entry_name(std::string& dir_path, std::string_view name) {
  append_separator_if_needed(dir_path);
  // Taken after the separator: "/a" and "b" give "/a/b" and 3.
  const std::size_t start = dir_path.size();
  dir_path += name;
  return start;
}

std::string entry_path(std::string_view dir_path, std::string_view name) {
  std::string path(dir_path);
  append_entry_name(path, name);
  return path;
}

void append_relative_name(std::string& relative, std::string_view name) {
  if (!relative.empty()) relative += path_separator();
  relative += name;
}

}  // namespace sizewalk::folder_size
