// The descent of a task: it opens its directories, reads their listings,
// counts their files and steps down and up its stack of frames.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "folder_size/parallel/walk_task.h"
#include "folder_size/port/path_rules.h"
#include "folder_size/walk_rules.h"

namespace sizewalk::folder_size {

void walk_task::open_root() {
  const std::string& root = walk_->root();
  if (auto checked = check_walk_root(root); !checked) {
    walk_->set_root_error(std::move(checked.error()));
    return;
  }
  if (breakdown* tree = walk_->tree()) node_ = tree->root();
  ++counts_.directories;
  auto found = open_walk_root(root, /*follow_link=*/true);
  for (auto shortage = out_of_descriptors();
       found && found->listing && !*found->listing &&
       found->listing->error().os_code &&
       shortage.again(*found->listing->error().os_code);) {
    found = open_walk_root(root, /*follow_link=*/true);
  }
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
  for (auto shortage = out_of_descriptors();
       !opened && shortage.again(opened.error());) {
    opened = open_directory_beneath(walk_->root_handle(), item.relative);
  }
  // Its own name, the last of the relative path's.
  const std::string_view name =
      std::string_view(item.relative)
          .substr(item.relative.rfind(path_separator()) + 1);
  if (!opened) {
    // A link or a file by now: the walker would not enter it either.
    if (is_not_a_directory(opened.error())) return;
    switch_node(node_of(key_.size(), name, item.node));
    ++counts_.directories;
    if (walk_->options().modified_times) {
      // Its own time, as when its parent's task fails to open it.
      if (const auto stats =
              read_file_stats(walk_->root_handle(), item.relative.c_str())) {
        note_time(stats->modified);
      }
    }
    walk_->record_failure(
        key_, path_, walk_error{path_, io_failure::from_os(opened.error())});
    return;
  }
  if (on_other_device(*opened)) return;
  switch_node(node_of(key_.size(), name, item.node));
  ++counts_.directories;
  push_frame(std::make_shared<const unique_dir_handle>(std::move(*opened)));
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
        if (!f.shares.ranged && f.next_ordinal == records_before_split &&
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
  at.push_back(f.shares.ranged ? f.shares.ordinal_base + f.reader->position()
                               : f.next_ordinal);
  return at;
}

void walk_task::take_record(frame& f, const listing_record& record) {
  const std::uint64_t ordinal = f.shares.ranged
                                    ? f.shares.ordinal_base + record.position
                                    : f.next_ordinal++;
  if (walk_->excluded(record.name)) return;
  if (f.shares.seat) ++shared_entries_;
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
      f.pending.entries.push_back({f.pending.names.size(), ordinal});
      f.pending.names.append(record.name);
      f.pending.names.push_back('\0');
      return;
    case entry_kind::regular:
      break;
    default:
      if (walk_->options().modified_times) note_other(directory, record);
      return;
  }
  if (record.length && walk_->options().hard_links == hard_link_rule::each) {
    const std::uint64_t bytes = walk_->options().size == size_rule::allocated
                                    ? record.allocated
                                    : *record.length;
    count_bytes(bytes);
    if (walk_->keeps_details()) {
      note_file(path_, key_, record.name, bytes, record.allocated,
                record.modified);
    }
    return;
  }
  if (walk_->splits() && !f.shares.ranged &&
      f.shares.files_read++ >= files_read_alone) {
    add_to_slice(f, record.name, ordinal);
    return;
  }
  count_file(directory, record.name, ordinal, key_, path_);
}

void walk_task::note_other(dir_handle directory, const listing_record& record) {
  if (record.length) {
    note_time(record.modified);
  } else if (const auto stats = read_file_stats(directory, record.name)) {
    note_time(stats->modified);
  }
}

void walk_task::note_file(std::string_view path, const walk_position& at,
                          const char* name, std::uint64_t bytes,
                          std::uint64_t allocated, file_time modified) {
  const folder_size_options& options = walk_->options();
  if (options.modified_times) note_time(modified);
  if (walk_->tree() != nullptr && walk_->tree()->lists_files(at.size())) {
    listed_.push_back({name, bytes, allocated, modified});
  }
  if (options.largest_files != 0 && (largest_.size() < options.largest_files ||
                                     bytes >= largest_.front().bytes)) {
    keep_largest(largest_, options.largest_files,
                 {entry_path(path, name), bytes, allocated, modified});
  }
}

void walk_task::end_listing(frame& f) {
  if (!f.shares.slice_names.empty()) {
    stat_names(f.handle->get(), f.shares.slice_names, f.shares.slice_ordinals,
               key_, path_);
    f.shares.slice_names.clear();
    f.shares.slice_ordinals.clear();
    f.shares.slice_files = 0;
  }
  if (f.shares.handed_parts && take_back_part(f)) return;
  spare_reader_ = std::move(f.reader);
  if (f.shares.seat) {
    // Parts of it may wait for the seat this task leaves.
    f.shares.seat.reset();
    hand_on_freed_seat();
  }
}

void walk_task::count_file(dir_handle directory, const char* name,
                           std::uint64_t ordinal, const walk_position& at,
                           std::string_view path) {
  if (!walk_->needs_stats()) {
    const auto own = read_entry_metadata(directory, name);
    if (own && own->kind == entry_kind::regular) count_bytes(own->length);
    return;
  }
  const auto stats = read_file_stats(directory, name);
  if (!stats || stats->kind != entry_kind::regular) return;
  const folder_size_options& options = walk_->options();
  const std::uint64_t length =
      options.size == size_rule::allocated ? stats->allocated : stats->length;
  if (walk_->keeps_details()) {
    // Every name of a file with several is listed, whatever hard_links says.
    note_file(path, at, name, length, stats->allocated, stats->modified);
  }
  if (options.hard_links == hard_link_rule::once && stats->links > 1) {
    if (walk_->places_hard_links()) {
      place_file(stats->identity, length, ordinal, at);
      return;
    }
    if (!walk_->hard_links().insert(stats->identity)) return;
  }
  count_bytes(length);
}

void walk_task::place_file(const file_identity& identity, std::uint64_t length,
                           std::uint64_t ordinal, const walk_position& at) {
  // The name's position cut to the breakdown's depth: that still tells
  // which node the least one is in, and keeps each file's record small.
  const std::size_t depth = walk_->tree()->depth();
  walk_position position(
      at.begin(),
      at.begin() + static_cast<std::ptrdiff_t>(std::min(at.size(), depth)));
  if (position.size() < depth) position.push_back(ordinal);
  if (walk_->hard_links().place(identity, std::move(position), node_, length)) {
    // In the totals at once, so that progress shows it; in its node at the
    // end, once its first name is known.
    walk_counts first{length, 1, 0};
    walk_->add(first);
  }
}

breakdown_node* walk_task::node_of(std::size_t level, std::string_view name,
                                   breakdown_node* parent) {
  breakdown* tree = walk_->tree();
  if (tree == nullptr || !tree->keeps(level)) return parent;
  return tree->add_child(parent, name);
}

void walk_task::enter_next_subdirectory() {
  if (walk_->directories_wanted()) hand_over_pending();
  if (stack_.size() >= frames_allowed_) spill_oldest();
  if (stack_.back().pending.left() == 0) return;
  const pending_list::directory next =
      stack_.back().pending.entries[stack_.back().pending.next++];
  key_.push_back(next.ordinal);
  if (walk_->after_failure(key_)) {
    key_.pop_back();
    return;
  }
  auto opened = open_directory(stack_.back().handle->get(),
                               stack_.back().pending.name_of(next), false);
  if (!opened && is_out_of_descriptors(opened.error())) {
    opened = open_when_short(next, opened.error());
  }
  // Only now: a shortage may have given up the frames below it.
  frame& f = stack_.back();
  const char* name = f.pending.name_of(next);
  if (!opened) {
    const os_error code = opened.error();
    if (const auto now = replaced_directory(f.handle->get(), name, code)) {
      // Counted as what it is now.
      if (now->kind == entry_kind::regular) count_bytes(now->length);
      key_.pop_back();
      return;
    }
    // Counted, so it has a node, with nothing below it.
    switch_node(node_of(key_.size(), name, f.node));
    ++counts_.directories;
    if (walk_->options().modified_times) {
      if (const auto stats = read_file_stats(f.handle->get(), name)) {
        note_time(stats->modified);
      }
    }
    switch_node(f.node);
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
  switch_node(node_of(key_.size(), name, f.node));
  ++counts_.directories;
  append_entry_name(path_, name);
  // Its last subdirectory opened, a frame lets go of its handle.
  if (f.pending.left() == 0) stack_.pop_back();
  push_frame(std::make_shared<const unique_dir_handle>(std::move(*opened)));
}

std::expected<unique_dir_handle, os_error> walk_task::open_when_short(
    const pending_list::directory& next, os_error code) {
  // The frames below the top close their handles, for this open and for
  // the other tasks' (they are reached again by "..", as any spilled one).
  while (stack_.size() > 1) spill_oldest();
  std::expected<unique_dir_handle, os_error> opened = std::unexpected(code);
  for (auto shortage = out_of_descriptors();
       !opened && shortage.again(opened.error());) {
    const frame& top = stack_.back();
    opened =
        open_directory(top.handle->get(), top.pending.name_of(next), false);
  }
  return opened;
}

void walk_task::push_frame(std::shared_ptr<const unique_dir_handle> handle) {
  frame& f = stack_.emplace_back();
  f.handle = std::move(handle);
  f.node = node_;
  f.path_len = path_.size();
  f.key_len = key_.size();
  f.reader = spare_reader_ ? std::move(spare_reader_)
                           : std::make_unique<listing_reader>();
  f.reader->reset(f.handle->get());
  if (walk_->options().modified_times) {
    if (const auto modified = read_modified(f.handle->get())) {
      note_time(*modified);
    }
  }
}

void walk_task::pop_frame() {
  if (stack_.size() == 1 && !spilled_.empty()) keep_cursor(stack_.back());
  stack_.pop_back();
  if (stack_.empty()) return;
  path_.resize(stack_.back().path_len);
  key_.resize(stack_.back().key_len);
  switch_node(stack_.back().node);
}

bool walk_task::on_other_device(const unique_dir_handle& opened) const {
  if (!walk_->options().one_file_system) return false;
  const auto identity = read_identity(opened.get());
  return identity && walk_->other_device(identity->device);
}

}  // namespace sizewalk::folder_size
