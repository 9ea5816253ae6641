// get_folder_size: the total length of the regular files below a folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/addon_error.h"
#include "folder_size/sequential/walker.h"

namespace sizewalk::folder_size {

// Validates that `path` names a directory (following links), then walks it
// and sums the lengths of the regular files met, modulo 2^64, once per name.
// Errors have status GenericFailure and one of the reasons
//   "Path does not exist: <path>", "Path is not a directory: <path>",
//   "Failed to traverse directory: <walk error text>".
// On a traversal error it first writes "error: <text>\n" to standard error.
// Entries whose metadata cannot be read add nothing, in silence.
// Once `stop` (when given) reads true, which any thread may set, the walk
// ends at the next directory it meets, with status Cancelled and reason
// "The walk was cancelled".
// Runs wholly on the calling thread; never writes to the file system. Throws
// only when the error line cannot be written (std::runtime_error) or memory
// runs out (std::bad_alloc).
[[nodiscard]] result<std::uint64_t> get_folder_size(
    std::string path, walk_settings settings = {},
    const std::atomic<bool>* stop = nullptr);

}  // namespace sizewalk::folder_size
