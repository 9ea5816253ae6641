/*
 * Decides from the end of a directory's path whether a name can follow it directly, and turns raw
 * path bytes into text for display.
 */
#include "folder_size/path_rules.h"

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
  // An empty path answers true, so append_separator_if_needed turns it into the separator alone.
  if (dir_path.empty()) return true;
  const auto last = static_cast<unsigned char>(dir_path.back());
  if (is_path_separator(last, style)) return false;
  // On Windows "C:" stays bare, while "C:\dir" is longer than two bytes and gets a separator.
  return style == path_style::posix || !is_drive_prefix(dir_path);
}

void append_separator_if_needed(std::string& dir_path, path_style style) {
  if (needs_separator(dir_path, style)) dir_path += path_separator(style);
}

std::string path_for_display(std::string_view path, path_style style) {
  return style == path_style::windows ? lossy_wtf8(path) : lossy_utf8(path);
}

}  // namespace sizewalk::folder_size
