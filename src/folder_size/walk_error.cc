/*
 * Builds the shown text in two layers: the walk error's text puts the path in front of the
 * failure's text, which is either a fixed description or the system's message with its code.
 */
#include "folder_size/walk_error.h"

#include <cstdint>

#include "common/text.h"
#include "folder_size/path_rules.h"
#include "folder_size/port/platform.h"

namespace sizewalk::folder_size {

std::string io_failure_text(const io_failure& failure) {
  if (!failure.os_code) return std::string(failure.description);
  const os_error code = *failure.os_code;
  std::string text(trim_trailing_white_space(os_error_message(code)));
  text += " (os error ";
  // An os_code of 2 ends the text with "(os error 2)".
  text += std::to_string(static_cast<std::int32_t>(code));
  text += ')';
  return text;
}

std::string walk_error_text(const walk_error& error) {
  if (!error.path) return io_failure_text(error.cause);
  std::string text = "IO error for operation on ";
  text += path_for_display(*error.path);
  text += ": ";
  text += io_failure_text(error.cause);
  return text;
}

}  // namespace sizewalk::folder_size
