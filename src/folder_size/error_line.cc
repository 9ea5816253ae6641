/*
 * Builds the complete line in memory, hands it over in one call, and turns an error code returned
 * by that call into an exception.
 */
#include "folder_size/error_line.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "common/line_writer.h"
#include "common/text.h"
#include "folder_size/walk_error.h"

namespace sizewalk::folder_size {

void write_error_line(std::string_view text, int fd) {
  std::string line;
  // Seven bytes of prefix plus one newline: a 10-byte text reserves 18.
  line.reserve(text.size() + 8);
  line += "error: ";
  // A crafted name must not split the line or drive the terminal.
  line += escape_control_characters(text);
  // Added after the escaping, which would otherwise escape this newline too.
  line += '\n';
  const int error = write_own_line(std::move(line), fd);
  if (error == 0) return;
  // A stall carries no system error code, so it gets fixed wording instead of from_os.
  const io_failure failure =
      error == write_stalled
          ? io_failure{std::nullopt, "failed to write whole buffer"}
          : io_failure::from_os(error);
  throw std::runtime_error("failed printing to stderr: " +
                           io_failure_text(failure));
}

}  // namespace sizewalk::folder_size
