// walk_position: where an entry sits in the walk order that both walks
// share. Pure data; any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace sizewalk::folder_size {

// Where an item sits in the sequential walker's order: the listing ordinal
// of each directory on the way from the root, then the item's own. The root
// is the empty position; a failure to list further after k entries of a
// directory sits at that directory's position plus k. Lexicographic order is
// walk order. A listing read in ranges numbers its records past the first
// ones by their listing positions instead (listing_part), which keep the
// same order.
using walk_position = std::vector<std::uint64_t>;

}  // namespace sizewalk::folder_size
