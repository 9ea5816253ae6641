/*
 * Turns an io_failure into what a caller reads, either as separate fields or as one line of text.
 * Both forms take the system's message from io_failure_reason and branch on whether os_code is
 * set; without a code, the fixed description stands alone and no number is appended.
 */
#include "folder_size/walk_error.h"

#include <cstdint>

#include "common/text.h"
#include "folder_size/port/path_rules.h"
#include "folder_size/port/platform.h"

namespace sizewalk::folder_size {

system_failure system_failure_of(std::string_view dir_path,
                                 const io_failure& failure) {
  system_failure fields;
  fields.path = path_for_display(dir_path);
  fields.reason = io_failure_reason(failure);
  if (failure.os_code) {
    const node_error_name name = node_error_of(*failure.os_code);
    fields.errno_value = name.errno_value;
    fields.code = name.code;
  } else {
    // errno_value keeps its default of 0 here, as there is no OS code to translate.
    fields.code = "UNKNOWN";
  }
  return fields;
}

std::string io_failure_reason(const io_failure& failure) {
  if (!failure.os_code) return std::string(failure.description);
  return std::string(
      trim_trailing_white_space(os_error_message(*failure.os_code)));
}

std::string io_failure_text(const io_failure& failure) {
  if (!failure.os_code) return std::string(failure.description);
  std::string text = io_failure_reason(failure);
  text += " (os error ";
  // Printed as signed 32-bit, so a code with bit 31 set comes out negative: 0x80070005 reads as
  // -2147024891.
  text += std::to_string(static_cast<std::int32_t>(*failure.os_code));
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
