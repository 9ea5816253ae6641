// get_folder_size: the total length of the regular files below a folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/addon_error.h"
#include "folder_size/descriptor_budget.h"
#include "folder_size/sequential/walker.h"

namespace sizewalk::folder_size {

// The descriptors a walk asks of the process's descriptor_budget: its floor
// is one listing and the three handles beside it (the root's, the reopen
// cursor and the one it opens as it moves: walker.h); with the most it
// keeps walk_settings' ten listings open.
inline constexpr std::size_t least_walk_descriptors = 1 + 3;
inline constexpr std::size_t most_walk_descriptors =
    walk_settings{}.max_open_listings + 3;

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
// An open that fails for want of descriptors is tried again as the
// process's descriptor_budget says (descriptor_budget.h), holding no lease
// of it, and reported only once nothing it can wait for will free one.
// Runs wholly on the calling thread; never writes to the file system. Throws
// only when the error line cannot be written (std::runtime_error) or memory
// runs out (std::bad_alloc).
[[nodiscard]] result<std::uint64_t> get_folder_size(
    std::string path, walk_settings settings = {},
    const std::atomic<bool>* stop = nullptr);

// As above, within `lease` of the process's budget (least_walk_descriptors
// at least, most_walk_descriptors at most): as many listings open at once
// as it leaves beside the three other handles; the lease goes with the
// walk's end.
[[nodiscard]] result<std::uint64_t> get_folder_size_within(
    std::string path, descriptor_lease lease,
    const std::atomic<bool>* stop = nullptr);

}  // namespace sizewalk::folder_size
