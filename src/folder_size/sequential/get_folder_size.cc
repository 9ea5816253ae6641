/*
 * Sums file lengths by pulling items from a walker one at a time until it ends, fails or is
 * stopped. The root is checked before the walker is built. The leased variant only turns its lease
 * into settings and runs the same loop.
 */
#include "folder_size/sequential/get_folder_size.h"

#include <algorithm>
#include <utility>

#include "folder_size/walk_rules.h"

namespace sizewalk::folder_size {

result<std::uint64_t> get_folder_size(std::string path, walk_settings settings,
                                      const std::atomic<bool>* stop) {
  // Must precede the walker, which copies the settings; with no budget it would report a
  // descriptor shortage at once.
  if (settings.budget == nullptr)
    settings.budget = &descriptor_budget::process();
  if (auto checked = check_walk_root(path); !checked) {
    return std::unexpected(std::move(checked.error().error));
  }

  std::uint64_t total = 0;
  walker walk(std::move(path), settings);
  for (;;) {
    switch (walk.next()) {
      case walker::event::entry:
        // Once per directory: a relaxed load costs nothing beside its
        // listing.
        if (stop != nullptr && walk.entry().kind == entry_kind::directory &&
            stop->load(std::memory_order_relaxed)) {
          return std::unexpected(cancelled_error());
        }
        if (const auto length = walk.regular_file_length()) {
          total += *length;  // wraps modulo 2^64 by design
        }
        break;
      // The first error ends the walk and the partial total is dropped.
      case walker::event::error:
        return std::unexpected(report_traversal_failure(walk.error()));
      case walker::event::end:
        return total;
    }
  }
}

result<std::uint64_t> get_folder_size_within(std::string path,
                                             descriptor_lease lease,
                                             const std::atomic<bool>* stop) {
  walk_settings settings;
  // Clamping first keeps the unsigned subtraction from wrapping: a lease of 2 counts as 4 and
  // gives 1 listing, 8 gives 5, 20 counts as 13 and gives 10.
  settings.max_open_listings =
      std::clamp<std::size_t>(lease.size(), least_walk_descriptors,
                              most_walk_descriptors) -
      3;
  settings.budget = &descriptor_budget::process();
  // Stays true throughout the walk, as the lease parameter outlives the call below.
  settings.held_descriptors = lease.size();
  return get_folder_size(std::move(path), settings, stop);
}

}  // namespace sizewalk::folder_size
