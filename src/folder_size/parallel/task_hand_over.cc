// Handing work over: pending directories go to other tasks while workers
// are free, and every hand-over starts the tasks the walk asks for.
#include <cstddef>
#include <utility>
#include <vector>

#include "folder_size/parallel/walk_task.h"
#include "folder_size/walk_rules.h"

namespace sizewalk::folder_size {

// Moves work from this task to the walk's queue and starts one task for each lease the walk
// returns. Each call of hand_over_pending draws on a single frame, spilled or on the stack.
// items_of turns its entries into items that own their names and position, and the entries leave
// the frame before the items are queued, so no directory is walked twice.
void walk_task::hand_on(std::vector<work_item> items) {
  start_tasks(walk_, walk_->hand_on(std::move(items)));
}

void walk_task::hand_on(stat_slice slice) {
  start_tasks(walk_, walk_->hand_on(std::move(slice)));
}

void walk_task::hand_on_freed_seat() {
  start_tasks(walk_, walk_->seat_given_up());
}

std::vector<work_item> walk_task::items_of(std::string_view relative,
                                           const walk_position& at,
                                           const pending_list& pending,
                                           std::size_t first,
                                           breakdown_node* node) {
  std::vector<work_item> items;
  // `first` must not exceed the number of entries, or this unsigned subtraction wraps.
  items.reserve(pending.entries.size() - first);
  for (std::size_t j = first; j < pending.entries.size(); ++j) {
    const pending_list::directory& d = pending.entries[j];
    directory_item item;
    item.relative = relative;
    append_relative_name(item.relative, pending.name_of(d));
    item.at = at;
    // A directory with ordinal 7 listed at {4, 1} gets {4, 1, 7}.
    item.at.push_back(d.ordinal);
    item.node = node;
    items.emplace_back(std::move(item));
  }
  return items;
}

// Every frame's path is a prefix of path_, so its length is enough; the view lasts only until
// path_ changes.
std::string_view walk_task::relative_of(const frame& f) const {
  const std::size_t prefix = walk_->root_prefix().size();
  return std::string_view(path_).substr(prefix, f.path_len - prefix);
}

walk_position walk_task::position_of(const frame& f) const {
  return walk_position(key_.begin(),
                       key_.begin() + static_cast<std::ptrdiff_t>(f.key_len));
}

// `depth` is the parent's, hence the strict comparison: its subdirectories lie one level deeper.
bool walk_task::hands_over_below(std::size_t depth) noexcept {
  return depth < deepest_hand_over;
}

void walk_task::hand_over_pending() {
  if (!spilled_.empty()) {
    // The shallowest spilled frame: the largest part of the tree left. Those
    // on the stack lie deeper still.
    spilled_frame& s = spilled_.front();
    if (!hands_over_below(s.at.size())) return;
    auto items = items_of(s.relative, s.at, s.pending, s.pending.next, s.node);
    spilled_.erase(spilled_.begin());
    hand_on(std::move(items));
    return;
  }
  for (std::size_t i = 0; i < stack_.size(); ++i) {
    frame& f = stack_[i];
    // Later frames have longer keys, so none of them can qualify either.
    if (!hands_over_below(f.key_len)) return;
    const bool top = i + 1 == stack_.size();
    const std::size_t keep = top ? 1 : 0;
    if (f.pending.left() <= keep) continue;
    auto items = items_of(relative_of(f), position_of(f), f.pending,
                          f.pending.next + keep, f.node);
    // With 7 entries, next at 2 and one kept, entries 3 to 6 go out and entry 2 stays.
    f.pending.entries.resize(f.pending.next + keep);
    if (!top) stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(i));
    hand_on(std::move(items));
    return;
  }
}

}  // namespace sizewalk::folder_size
