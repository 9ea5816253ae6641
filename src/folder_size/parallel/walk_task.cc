#include "folder_size/parallel/walk_task.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "folder_size/path_rules.h"
#include "folder_size/walk_rules.h"

namespace sizewalk::folder_size {
namespace {

constexpr auto turn_length = std::chrono::microseconds(1000);
// Shorter turns for the tasks that read slices: when they fill the pool, the
// task listing the directory, which they all wait for, gets a worker back
// sooner after each of its own turns.
constexpr auto slice_turn_length = std::chrono::microseconds(250);
// Entries read between two looks at the clock.
constexpr unsigned entries_between_clock_reads = 32;
// A directory's first regular files have their metadata read by the task
// that lists it; past these, the rest goes out to other tasks in slices.
constexpr std::size_t files_read_alone = 256;
constexpr std::size_t names_per_slice = 64;
// A listing is split, where it can be, once this many records of it are
// read (before its first slice), into parts of about records_per_part,
// at most parts_per_task for each task the walk may run: a part's last
// batch reads on past the part's end, and more parts than tasks let the
// tasks that finish first take more.
constexpr std::uint64_t records_before_split = files_read_alone;
constexpr double records_per_part = 4096;
constexpr std::size_t parts_per_task = 4;
// Frames a task keeps open; the one more handle it may hold is the
// directory being opened below the top frame.
constexpr std::size_t frame_budget = descriptors_per_task - 1;
static_assert(frame_budget >= 2);

void spawn_task(const std::shared_ptr<parallel_walk>& walk, bool opens_root) {
  walk->spawn([task = std::make_unique<walk_task>(walk, opens_root)]() mutable {
    walk_task::run(std::move(task));
  });
}

}  // namespace

void start_tasks(const std::shared_ptr<parallel_walk>& walk,
                 std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    try {
      spawn_task(walk, false);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {
      walk->tasks_not_started(count - i);
      throw;
    }
  }
}

std::shared_ptr<folder_size_walk> folder_size_walk::start(
    std::string root, folder_size_options options,
    std::shared_ptr<task_spawner> spawner, done_callback done) {
  auto walk = std::make_shared<parallel_walk>(
      std::move(root), std::move(options), std::move(spawner), std::move(done));
  walk->begin();
  spawn_task(walk, true);
  return walk;
}

walk_task::walk_task(std::shared_ptr<parallel_walk> walk, bool opens_root)
    : walk_(std::move(walk)), opens_root_(opens_root) {}

void walk_task::run(std::unique_ptr<walk_task> task) {
  const std::shared_ptr<parallel_walk> walk = task->walk_;
  task->turn_start_ = std::chrono::steady_clock::now();
  task->turn_end_ = task->turn_start_ + turn_length;
  for (;;) {
    outcome ended = outcome::stop;
    try {
      ended = task->work();
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {
      walk->panic();
    }
    if (ended == outcome::yield) {
      walk->add(task->counts_);
      try {
        walk->spawn(
            [next = std::move(task)]() mutable { run(std::move(next)); });
        return;
      } catch (const std::bad_alloc&) {
        throw;
      } catch (...) {
        // The next turn is gone, and the task with it: the walk stops.
        walk->panic();
      }
      if (walk->take_or_leave().last) walk->finish();
      return;
    }
    task->release_all();
    walk->add(task->counts_);
    auto next = walk->take_or_leave();
    if (next.item) {
      std::visit(
          [&](auto&& item) {
            using type = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<type, directory_item>) {
              task->item_.emplace(std::move(item));
            } else if constexpr (std::is_same_v<type, listing_part>) {
              task->part_.emplace(std::move(item));
            } else {
              task->slice_.emplace(std::move(item));
              task->slice_at_ = 0;
            }
          },
          std::move(*next.item));
      continue;
    }
    task.reset();
    if (next.last) walk->finish();
    return;
  }
}

walk_task::outcome walk_task::work() {
  if (opens_root_) {
    opens_root_ = false;
    open_root();
  }
  for (;;) {
    if (walk_->stopping()) return outcome::stop;
    if (turn_over()) return outcome::yield;
    if (slice_) {
      const outcome o = continue_slice();
      if (o != outcome::next_piece) return o;
      continue;
    }
    if (item_) {
      directory_item item = std::move(*item_);
      item_.reset();
      open_item(std::move(item));
      continue;
    }
    if (part_) {
      listing_part part = std::move(*part_);
      part_.reset();
      open_part(std::move(part));
      continue;
    }
    if (stack_.empty()) {
      if (spilled_.empty()) return outcome::next_piece;
      resume_spilled();
      continue;
    }
    frame& top = stack_.back();
    if (top.reader) {
      const outcome o = list_top();
      if (o != outcome::next_piece) return o;
      continue;
    }
    if (top.handed_slices) {
      // The frame may go before its subdirectories do: its slices must not
      // keep its handle open from the queue alone. Taken back one at a
      // time, other tasks still share them.
      auto slice = walk_->take_back_slice(top.handle.get());
      if (slice) {
        stat_names(top.handle->get(), slice->names);
      } else {
        top.handed_slices = false;
      }
      continue;
    }
    if (top.next_subdirectory < top.subdirectories.size()) {
      enter_next_subdirectory();
      continue;
    }
    pop_frame();
  }
}

void walk_task::open_root() {
  const std::string& root = walk_->root();
  if (auto checked = check_walk_root(root); !checked) {
    walk_->set_root_error(std::move(checked.error()));
    return;
  }
  ++counts_.directories;
  auto found = open_walk_root(root, /*follow_link=*/true);
  if (!found) {
    walk_->record_failure({}, root, std::move(found.error()));
    return;
  }
  if (!found->listing) return;
  auto& opened = *found->listing;
  if (!opened) {
    walk_->record_failure({}, root, walk_error{root, opened.error()});
    return;
  }
  std::optional<std::uint64_t> device;
  if (walk_->options().one_file_system) {
    if (const auto identity = read_identity(opened->get())) {
      device = identity->device;
    }
  }
  auto handle = std::make_shared<const unique_dir_handle>(std::move(*opened));
  walk_->set_root(handle, device);
  path_ = walk_->root_prefix();
  key_.clear();
  push_frame(std::move(handle));
}

void walk_task::open_item(directory_item item) {
  if (walk_->after_failure(item.at)) return;
  path_ = walk_->root_prefix();
  path_ += item.relative;
  key_ = std::move(item.at);
  auto opened = open_directory_beneath(walk_->root_handle(), item.relative);
  if (!opened) {
    // A link or a file by now: the walker would not enter it either.
    if (is_not_a_directory(opened.error())) return;
    ++counts_.directories;
    walk_->record_failure(
        key_, path_, walk_error{path_, io_failure::from_os(opened.error())});
    return;
  }
  if (on_other_device(*opened)) return;
  ++counts_.directories;
  push_frame(std::make_shared<const unique_dir_handle>(std::move(*opened)));
}

void walk_task::open_part(listing_part part) {
  walk_position first = part.at;
  first.push_back(part.ordinal_base + part.range.begin);
  if (walk_->after_failure(first)) return;
  path_ = walk_->root_prefix();
  path_ += part.relative;
  key_ = std::move(part.at);
  // A handle of its own: the listing's position belongs to the open file.
  auto own = open_same_directory(part.directory->get());
  part.directory.reset();
  if (!own) {
    walk_->record_failure(
        std::move(first), key_.empty() ? walk_->root() : path_,
        walk_error{std::nullopt, io_failure::from_os(own.error())});
    return;
  }
  push_frame(std::make_shared<const unique_dir_handle>(std::move(*own)));
  frame& f = stack_.back();
  f.reader->reset(f.handle->get(), part.range);
  f.ranged = true;
  f.ordinal_base = part.ordinal_base;
}

walk_task::outcome walk_task::list_top() {
  frame& f = stack_.back();
  listing_record record;
  unsigned countdown = entries_between_clock_reads;
  for (;;) {
    if (walk_->stopping()) return outcome::stop;
    if (--countdown == 0) {
      countdown = entries_between_clock_reads;
      if (turn_over()) return outcome::yield;
    }
    switch (f.reader->next(record)) {
      case listing_reader::status::record:
        take_record(f, record);
        if (!f.ranged && f.next_ordinal == records_before_split &&
            walk_->splits()) {
          split_listing(f);
        }
        break;
      case listing_reader::status::failed: {
        walk_->record_failure(
            listing_failure_at(f), key_.empty() ? walk_->root() : path_,
            walk_error{std::nullopt, io_failure::from_os(f.reader->error())});
        end_listing(f);
        return outcome::next_piece;
      }
      case listing_reader::status::end:
        end_listing(f);
        return outcome::next_piece;
    }
  }
}

walk_position walk_task::listing_failure_at(const frame& f) const {
  // After the entries read so far, and all below them.
  walk_position at = key_;
  at.push_back(f.ranged ? f.ordinal_base + f.reader->position()
                        : f.next_ordinal);
  return at;
}

void walk_task::take_record(frame& f, const listing_record& record) {
  const std::uint64_t ordinal =
      f.ranged ? f.ordinal_base + record.position : f.next_ordinal++;
  if (walk_->excluded(record.name)) return;
  const dir_handle directory = f.handle->get();
  entry_kind kind = record.kind;
  if (kind == entry_kind::unknown) {
    // Whether to count or enter it is for its metadata to tell.
    const auto own = read_entry_metadata(directory, record.name);
    if (!own) return;
    kind = own->kind;
    if (kind == entry_kind::regular && !walk_->needs_stats()) {
      count_bytes(own->length);
      return;
    }
  }
  switch (kind) {
    case entry_kind::directory:
      f.subdirectories.push_back({f.names.size(), ordinal});
      f.names.append(record.name);
      f.names.push_back('\0');
      return;
    case entry_kind::regular:
      break;
    default:
      return;
  }
  if (record.length && walk_->options().hard_links == hard_link_rule::each) {
    count_bytes(walk_->options().size == size_rule::allocated ? record.allocated
                                                              : *record.length);
    return;
  }
  if (walk_->splits() && !f.ranged && f.files_read++ >= files_read_alone) {
    f.slice_names.append(record.name);
    f.slice_names.push_back('\0');
    if (++f.slice_files == names_per_slice) offer_slice(f);
    return;
  }
  count_file(directory, record.name);
}

void walk_task::offer_slice(frame& f) {
  // Reading the listing is the one part of a large directory that no other
  // task can share: the lister only lists, the metadata goes out.
  start_tasks(walk_,
              walk_->hand_on(
                  stat_slice{f.handle, std::exchange(f.slice_names, {})}));
  f.handed_slices = true;
  f.slice_files = 0;
}

void walk_task::stat_names(dir_handle directory, const std::string& names) {
  for (std::size_t at = 0; at < names.size();) {
    if (walk_->stopping()) return;
    const char* name = names.c_str() + at;
    at += std::strlen(name) + 1;
    count_file(directory, name);
  }
}

void walk_task::split_listing(frame& f) {
  const std::uint64_t reached = f.reader->position();
  const auto end = listing_positions_end(f.handle->get(), reached);
  if (!end || reached == 0 || reached >= *end) return;
  // The positions are spread evenly: those passed so far tell how many
  // records are left.
  const double left = static_cast<double>(f.next_ordinal) *
                      static_cast<double>(*end - reached) /
                      static_cast<double>(reached);
  const std::size_t parts =
      std::min(static_cast<std::size_t>(left / records_per_part),
               walk_->max_tasks() * parts_per_task);
  if (parts < 2) return;
  f.ranged = true;
  f.ordinal_base = f.next_ordinal;
  const std::uint64_t width = (*end - reached) / parts;
  const std::size_t prefix = walk_->root_prefix().size();
  const std::string relative = path_.substr(prefix);
  std::vector<work_item> items;
  items.reserve(parts - 1);
  for (std::size_t k = 1; k < parts; ++k) {
    const std::uint64_t begin = reached + k * width;
    // The last part to the end of the listing, whatever its positions.
    const std::uint64_t part_end = k + 1 == parts ? UINT64_MAX : begin + width;
    items.emplace_back(listing_part{
        f.handle, relative, key_, f.ordinal_base, {begin, part_end}});
  }
  f.reader->limit(reached + width);
  f.handed_parts = true;
  start_tasks(walk_, walk_->hand_on(std::move(items)));
}

void walk_task::end_listing(frame& f) {
  if (!f.slice_names.empty()) {
    stat_names(f.handle->get(), f.slice_names);
    f.slice_names.clear();
    f.slice_files = 0;
  }
  if (f.handed_parts) {
    // As with slices: the queue must not hold the directory's handle once
    // this frame is done with it. A part taken back is read through the
    // frame's own handle.
    if (auto part = walk_->take_back_part(f.handle.get())) {
      f.reader->reset(f.handle->get(), part->range);
      return;
    }
    f.handed_parts = false;
  }
  spare_reader_ = std::move(f.reader);
}

walk_task::outcome walk_task::continue_slice() {
  const stat_slice& s = *slice_;
  if (!slice_handle_) {
    // A handle of its own: tasks that share one open directory contend for
    // its reference count at every query.
    auto own = open_same_directory(s.directory->get());
    if (own) slice_handle_ = std::move(*own);
  }
  const dir_handle directory =
      slice_handle_ ? slice_handle_.get() : s.directory->get();
  unsigned countdown = entries_between_clock_reads;
  while (slice_at_ < s.names.size()) {
    if (walk_->stopping()) return outcome::stop;
    if (--countdown == 0) {
      countdown = entries_between_clock_reads;
      if (std::chrono::steady_clock::now() >= turn_start_ + slice_turn_length) {
        return outcome::yield;
      }
    }
    const char* name = s.names.c_str() + slice_at_;
    slice_at_ += std::strlen(name) + 1;
    count_file(directory, name);
  }
  slice_.reset();
  slice_handle_.reset();
  return outcome::next_piece;
}

void walk_task::count_file(dir_handle directory, const char* name) {
  if (!walk_->needs_stats()) {
    const auto own = read_entry_metadata(directory, name);
    if (own && own->kind == entry_kind::regular) count_bytes(own->length);
    return;
  }
  const auto stats = read_file_stats(directory, name);
  if (!stats || stats->kind != entry_kind::regular) return;
  const folder_size_options& options = walk_->options();
  if (options.hard_links == hard_link_rule::once && stats->links > 1 &&
      !walk_->hard_links().insert(stats->identity)) {
    return;
  }
  count_bytes(options.size == size_rule::allocated ? stats->allocated
                                                   : stats->length);
}

void walk_task::enter_next_subdirectory() {
  if (walk_->directories_wanted()) hand_over_pending();
  if (stack_.size() >= frame_budget) spill_oldest();
  frame& f = stack_.back();
  if (f.next_subdirectory == f.subdirectories.size()) return;
  const pending_directory next = f.subdirectories[f.next_subdirectory++];
  const char* name = f.names.c_str() + next.name_at;
  key_.push_back(next.ordinal);
  if (walk_->after_failure(key_)) {
    key_.pop_back();
    return;
  }
  auto opened = open_directory(f.handle->get(), name, false);
  if (!opened) {
    const os_error code = opened.error();
    if (const auto now = replaced_directory(f.handle->get(), name, code)) {
      // Counted as what it is now.
      if (now->kind == entry_kind::regular) count_bytes(now->length);
      key_.pop_back();
      return;
    }
    ++counts_.directories;
    std::string path = entry_path(path_, name);
    walk_->record_failure(key_, path,
                          walk_error{path, io_failure::from_os(code)});
    key_.pop_back();
    return;
  }
  if (on_other_device(*opened)) {
    key_.pop_back();
    return;
  }
  ++counts_.directories;
  append_entry_name(path_, name);
  // Its last subdirectory opened, a frame's handle is needed no more: a
  // chain of directories holds one handle, not one per level.
  if (f.next_subdirectory == f.subdirectories.size()) stack_.pop_back();
  push_frame(std::make_shared<const unique_dir_handle>(std::move(*opened)));
}

std::vector<work_item> walk_task::items_of(
    std::string_view relative, const walk_position& at,
    const std::string& names, const std::vector<pending_directory>& pending,
    std::size_t first) {
  std::vector<work_item> items;
  items.reserve(pending.size() - first);
  for (std::size_t j = first; j < pending.size(); ++j) {
    directory_item item;
    item.relative = relative;
    append_relative_name(item.relative, names.c_str() + pending[j].name_at);
    item.at = at;
    item.at.push_back(pending[j].ordinal);
    items.emplace_back(std::move(item));
  }
  return items;
}

void walk_task::hand_over_pending() {
  if (!spilled_.empty()) {
    // The shallowest spilled frame: the largest part of the tree left.
    spilled_frame& s = spilled_.front();
    auto items = items_of(s.relative, s.at, s.names, s.subdirectories, 0);
    spilled_.erase(spilled_.begin());
    start_tasks(walk_, walk_->hand_on(std::move(items)));
    return;
  }
  const std::size_t prefix = walk_->root_prefix().size();
  for (std::size_t i = 0; i < stack_.size(); ++i) {
    frame& f = stack_[i];
    const bool top = i + 1 == stack_.size();
    const std::size_t keep = top ? 1 : 0;
    if (f.subdirectories.size() - f.next_subdirectory <= keep) continue;
    const walk_position at(
        key_.begin(), key_.begin() + static_cast<std::ptrdiff_t>(f.key_len));
    auto items =
        items_of(std::string_view(path_).substr(prefix, f.path_len - prefix),
                 at, f.names, f.subdirectories, f.next_subdirectory + keep);
    f.subdirectories.resize(f.next_subdirectory + keep);
    if (!top) stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(i));
    start_tasks(walk_, walk_->hand_on(std::move(items)));
    return;
  }
}

void walk_task::spill_oldest() {
  frame& f = stack_.front();
  const std::size_t prefix = walk_->root_prefix().size();
  const std::string_view relative =
      std::string_view(path_).substr(prefix, f.path_len - prefix);
  walk_position at(key_.begin(),
                   key_.begin() + static_cast<std::ptrdiff_t>(f.key_len));
  const auto identity = read_identity(f.handle->get());
  if (!identity) {
    start_tasks(walk_, walk_->hand_on(items_of(relative, at, f.names,
                                               f.subdirectories,
                                               f.next_subdirectory)));
  } else {
    spilled_frame& s = spilled_.emplace_back();
    s.relative = relative;
    s.at = std::move(at);
    s.identity = *identity;
    s.names = std::move(f.names);
    s.subdirectories.assign(
        f.subdirectories.begin() +
            static_cast<std::ptrdiff_t>(f.next_subdirectory),
        f.subdirectories.end());
  }
  stack_.erase(stack_.begin());
}

void walk_task::resume_spilled() {
  spilled_frame s = std::move(spilled_.back());
  spilled_.pop_back();
  if (walk_->after_failure(s.at)) {
    cursor_.reset();
    return;
  }
  std::shared_ptr<const unique_dir_handle> handle;
  if (s.relative.empty()) {
    handle = walk_->shared_root();
    cursor_.reset();
  } else {
    handle = climb_to(s);
  }
  path_ = walk_->root_prefix();
  path_ += s.relative;
  key_ = std::move(s.at);
  if (!handle) {
    auto opened = open_directory_beneath(walk_->root_handle(), s.relative);
    if (!opened) {
      // Opened once already: the tree changed since.
      walk_->record_failure(
          key_, path_, walk_error{path_, io_failure::from_os(opened.error())});
      return;
    }
    handle = std::make_shared<const unique_dir_handle>(std::move(*opened));
  }
  frame& f = stack_.emplace_back();
  f.handle = std::move(handle);
  f.path_len = path_.size();
  f.key_len = key_.size();
  f.names = std::move(s.names);
  f.subdirectories = std::move(s.subdirectories);
}

std::shared_ptr<const unique_dir_handle> walk_task::climb_to(
    const spilled_frame& target) {
  const std::shared_ptr<const unique_dir_handle> cursor = std::move(cursor_);
  if (!cursor || cursor_depth_ <= target.at.size()) return nullptr;
  auto up = folder_size::climb_to(
      cursor->get(), cursor_depth_ - target.at.size(), target.identity);
  if (!up) return nullptr;
  return std::make_shared<const unique_dir_handle>(std::move(*up));
}

void walk_task::push_frame(std::shared_ptr<const unique_dir_handle> handle) {
  frame& f = stack_.emplace_back();
  f.handle = std::move(handle);
  f.path_len = path_.size();
  f.key_len = key_.size();
  f.reader = spare_reader_ ? std::move(spare_reader_)
                           : std::make_unique<listing_reader>();
  f.reader->reset(f.handle->get());
}

void walk_task::pop_frame() {
  if (stack_.size() == 1 && !spilled_.empty()) {
    // What the next spilled frame is reached from.
    cursor_ = std::move(stack_.back().handle);
    cursor_depth_ = stack_.back().key_len;
  }
  stack_.pop_back();
  if (stack_.empty()) return;
  path_.resize(stack_.back().path_len);
  key_.resize(stack_.back().key_len);
}

bool walk_task::on_other_device(const unique_dir_handle& opened) const {
  if (!walk_->options().one_file_system) return false;
  const auto identity = read_identity(opened.get());
  return identity && walk_->other_device(identity->device);
}

bool walk_task::turn_over() noexcept {
  return std::chrono::steady_clock::now() >= turn_end_;
}

void walk_task::release_all() noexcept {
  stack_.clear();
  spilled_.clear();
  cursor_.reset();
  slice_handle_.reset();
  slice_.reset();
  item_.reset();
  part_.reset();
}

}  // namespace sizewalk::folder_size
