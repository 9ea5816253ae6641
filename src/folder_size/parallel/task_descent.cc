// The descent of a task: it opens its directories, reads their listings,
// counts their files and steps down and up its stack of frames.
#include <algorithm>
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
  // A path pattern may leave out the root itself, as du's leaves out a path
  // it is given: nothing is counted, not even the root.
  if (walk_->excluded_root()) return;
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
    if (reads_directories()) {
      // Counted all the same, as any directory that cannot be listed.
      const auto own = read_path_stats(root, /*follow_link=*/true);
      if (!claims_directory(own)) {
        --counts_.directories;
        return;
      }
      count_directory_size(own);
    }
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
  if (reads_directories()) {
    auto own = read_file_stats(handle->get(), ".");
    // Readable but not searchable: by its path.
    if (!own) own = read_path_stats(root, /*follow_link=*/true);
    if (!claims_directory(own)) {
      // Counted by a walk before: this one counts nothing.
      --counts_.directories;
      return;
    }
    count_directory_size(own);
  }
  walk_->set_root(handle, device);
  path_ = walk_->root_prefix();
  key_.clear();
  chain_.clear();
  if (cuts_circles()) {
    if (const auto identity = read_identity(handle->get())) {
      chain_.push_back(*identity);
    }
  }
  push_frame(std::move(handle));
}

void walk_task::open_item(directory_item item) {
  if (walk_->after_failure(item.at)) return;
  path_ = walk_->root_prefix();
  path_ += item.relative;
  key_ = std::move(item.at);
  chain_to(item.relative);
  auto opened = open_below_root(item.relative);
  for (auto shortage = out_of_descriptors();
       !opened && shortage.again(opened.error());) {
    opened = open_below_root(item.relative);
  }
  // Its own name, the last of the relative path's.
  const std::string_view name =
      std::string_view(item.relative)
          .substr(item.relative.rfind(path_separator()) + 1);
  if (!opened) {
    // A link or a file by now: the walker would not enter it either.
    if (is_not_a_directory(opened.error())) return;
    std::expected<file_stats, os_error> own = std::unexpected(opened.error());
    if (reads_directories()) {
      own = entry_stats(walk_->root_handle(), item.relative.c_str());
      if (!own && walk_->collects()) {
        // Not even its metadata: as du, an entry that cannot be looked at.
        walk_->record_unreadable(key_, path_, own.error());
        return;
      }
      if (!claims_directory(own)) return;
    }
    switch_node(node_of(key_.size(), name, item.node));
    ++counts_.directories;
    count_directory_size(own);
    if (walk_->options().modified_times) {
      // Its own time, as when its parent's task fails to open it.
      if (const auto stats =
              entry_stats(walk_->root_handle(), item.relative.c_str())) {
        note_time(stats->modified);
      }
    }
    walk_->record_failure(
        key_, path_, walk_error{path_, io_failure::from_os(opened.error())});
    return;
  }
  if (on_other_device(*opened) || closes_circle(*opened)) return;
  std::expected<file_stats, os_error> own = std::unexpected(os_error{});
  if (reads_directories()) {
    own = read_file_stats(opened->get(), ".");
    // A directory readable but not searchable, from the root.
    if (!own) own = entry_stats(walk_->root_handle(), item.relative.c_str());
    if (!claims_directory(own)) return;
  }
  switch_node(node_of(key_.size(), name, item.node));
  ++counts_.directories;
  count_directory_size(own);
  push_frame(std::make_shared<const unique_dir_handle>(std::move(*opened)));
}

// Reads on from where the frame's reader stands, so a listing that yielded resumes at its next
// record. Subdirectories are only noted as pending here; enter_next_subdirectory opens them.
walk_task::outcome walk_task::list_top() {
  frame& f = stack_.back();
  listing_record record;
  unsigned countdown = entries_between_clock_reads;
  for (;;) {
    if (walk_->stopping()) return outcome::stop;
    // The clock is looked at before a record is read, so a yield loses none.
    if (--countdown == 0) {
      countdown = entries_between_clock_reads;
      if (turn_over()) return outcome::yield;
    }
    switch (f.reader->next(record)) {
      case listing_reader::status::record:
        take_record(f, record);
        // next_ordinal grows by one with each record, excluded ones too, so the equality holds
        // just after record number records_before_split. A ranged frame leaves next_ordinal alone
        // and is not split here.
        if (!f.shares.ranged && f.next_ordinal == records_before_split &&
            walk_->splits()) {
          split_listing(f);
        }
        break;
      case listing_reader::status::failed: {
        // At the root path_ is the prefix, which may have a separator appended, so the failure
        // gets the root's own path instead.
        walk_->record_failure(
            listing_failure_at(f), key_.empty() ? walk_->root() : path_,
            walk_error{std::nullopt, io_failure::from_os(f.reader->error())});
        // What was read before the failure still counts: the names gathered for a slice are read
        // here and the pending directories stay in the frame.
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
  // After a record with ordinal 4, next_ordinal is 5, and the failure is placed at key_ followed
  // by 5.
  at.push_back(f.shares.ranged ? f.shares.ordinal_base + f.reader->position()
                               : f.next_ordinal);
  return at;
}

void walk_task::take_record(frame& f, const listing_record& record) {
  const std::uint64_t ordinal = f.shares.ranged
                                    ? f.shares.ordinal_base + record.position
                                    : f.next_ordinal++;
  if (walk_->excluded(record.name) ||
      walk_->excluded_path(path_, record.name)) {
    return;
  }
  if (f.shares.seat) ++shared_entries_;
  const dir_handle directory = f.handle->get();
  entry_kind kind = record.kind;
  if (kind == entry_kind::unknown) {
    // Whether to count or enter it is for its metadata to tell.
    const auto own = read_entry_metadata(directory, record.name);
    if (!own) {
      note_unreadable(path_, record.name, key_, ordinal, own.error());
      return;
    }
    kind = own->kind;
    // A link to follow is taken below, as when the listing names its kind.
    const bool followed = kind == entry_kind::symlink && walk_->follows_links();
    if (kind != entry_kind::directory && !followed && !walk_->needs_stats()) {
      if (kind == entry_kind::regular) {
        count_bytes(own->length);
      } else if (walk_->counts_all()) {
        counts_.bytes += own->length;
      }
      return;
    }
  }
  if (kind == entry_kind::symlink && walk_->follows_links()) {
    take_link(f, record.name, ordinal);
    return;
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
      // A link or another object counts its own size, which its metadata
      // tells (a link's length is that of its target's name), and its
      // time there.
      if (walk_->counts_all()) {
        count_file(directory, record.name, ordinal, key_, path_);
      } else if (walk_->lists_entries()) {
        list_uncounted(directory, record, ordinal);
      } else if (walk_->options().modified_times) {
        note_other(directory, record);
      }
      return;
  }
  if (record.length && walk_->options().hard_links == hard_link_rule::each &&
      walk_->inodes() == nullptr) {
    const size_rule rule = walk_->options().size;
    const std::uint64_t bytes = rule == size_rule::allocated ? record.allocated
                                : rule == size_rule::count   ? 1
                                                             : *record.length;
    count_bytes(bytes);
    if (walk_->keeps_details()) {
      const bool scan = walk_->options().ncdu_scan;
      const scanned_entry scanned{ordinal};
      note_file(path_, key_,
                {record.name, scan ? *record.length : bytes, record.allocated,
                 record.modified, ordinal},
                true, scan ? &scanned : nullptr);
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

void walk_task::list_uncounted(dir_handle directory,
                               const listing_record& record,
                               std::uint64_t ordinal) {
  file_time modified;
  std::uint64_t allocated = 0;
  if (record.length) {
    modified = record.modified;
    allocated = record.allocated;
  } else if (const auto stats = read_file_stats(directory, record.name)) {
    modified = stats->modified;
    allocated = stats->allocated;
  }
  note_file(path_, key_, {record.name, 0, allocated, modified, ordinal}, true,
            nullptr, {.regular = false});
}

void walk_task::note_file(std::string_view path, const walk_position& at,
                          folder_size_file file, bool timed,
                          const scanned_entry* scanned, noted_kind kind) {
  const folder_size_options& options = walk_->options();
  if (options.modified_times && timed) note_time(file.modified);
  // Links and other entries (a scan's, or listed entries') are never among
  // the largest files.
  const bool regular = kind.regular && (scanned == nullptr ||
                                        scanned->kind == entry_kind::regular);
  if (regular && options.largest_files != 0 &&
      (largest_.size() < options.largest_files ||
       file.bytes >= largest_.front().bytes)) {
    keep_largest(largest_, options.largest_files,
                 {entry_path(path, file.name), file.bytes, file.allocated,
                  file.modified});
  }
  if (walk_->tree() != nullptr && walk_->tree()->lists_files(at.size())) {
    if (kind.linked != nullptr && walk_->lists_entries()) {
      linked_.push_back({*kind.linked, file.index});
    }
    listed_.push_back(std::move(file));
    if (scanned != nullptr) scanned_.push_back(*scanned);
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
                           std::string_view dir_path) {
  const bool all = walk_->counts_all();
  if (!walk_->needs_stats()) {
    const auto own = read_entry_metadata(directory, name);
    if (!own) {
      note_unreadable(dir_path, name, at, ordinal, own.error());
    } else if (own->kind == entry_kind::regular) {
      count_bytes(own->length);
    } else if (all && own->kind != entry_kind::directory) {
      counts_.bytes += own->length;
    }
    return;
  }
  const auto stats = read_file_stats(directory, name);
  if (!stats) {
    note_unreadable(dir_path, name, at, ordinal, stats.error());
    return;
  }
  count_stats(*stats, name, ordinal, at, dir_path);
}

void walk_task::count_stats(const file_stats& stats, const char* name,
                            std::uint64_t ordinal, const walk_position& at,
                            std::string_view dir_path) {
  const bool all = walk_->counts_all();
  const bool regular = stats.kind == entry_kind::regular;
  // A directory by now is not entered from here.
  if (stats.kind == entry_kind::directory || (!regular && !all)) return;
  const folder_size_options& options = walk_->options();
  const std::uint64_t length = size_of(stats);
  // Placed by its first name in walk order, under a breakdown: a file (a
  // link or another object too) with several names, so that which
  // directory counts it does not hang on which task meets it first, or any
  // one when links are followed (a link to it is another way to it).
  const bool placed =
      (stats.links > 1 || walk_->follows_links()) && walk_->places_hard_links();
  inode_set* set = walk_->inodes();
  const auto claim = set ? set->take(stats.identity, walk_->inode_owner())
                         : inode_set::claim::first;
  // Counted by another walk: not this one's to list either.
  if (claim == inode_set::claim::someone_else) return;
  // Under list_entries a name is listed only where it counts: one met
  // again is left out, and one placed waits for its first name (at the
  // walk's end).
  const bool lists = walk_->lists_entries();
  const auto listed = [&] {
    if (!walk_->keeps_details()) return;
    // Every name of a file with several is listed, whatever hard_links says
    // (but under list_entries); a scan has both sizes whatever `size` says,
    // and its links and other entries too, each with the inode its readers
    // count once.
    if (options.ncdu_scan) {
      scanned_entry scanned{ordinal, 0, 1, stats.kind};
      if (stats.links > 1) {
        scanned.inode = stats.identity.inode;
        scanned.links = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(stats.links, UINT32_MAX));
      }
      note_file(dir_path, at,
                {name, stats.length, stats.allocated, stats.modified, ordinal},
                !placed, &scanned);
    } else if (regular || lists) {
      note_file(
          dir_path, at,
          {name, length, stats.allocated, stats.modified, ordinal}, !placed,
          nullptr,
          {.regular = regular, .linked = placed ? &stats.identity : nullptr});
    } else if (options.modified_times) {
      note_time(stats.modified);
    }
  };
  if (!lists) listed();
  if (set != nullptr) {
    if (claim == inode_set::claim::again && !placed) return;
  } else if (options.hard_links == hard_link_rule::once &&
             (stats.links > 1 || walk_->follows_links())) {
    if (!placed && !walk_->hard_links().insert(stats.identity)) return;
  }
  if (lists) listed();
  if (placed) {
    place_file(stats.identity, length, ordinal, at, stats.modified, regular);
  } else if (regular) {
    count_bytes(length);
  } else {
    counts_.bytes += length;
  }
}

void walk_task::note_unreadable(std::string_view dir_path, const char* name,
                                const walk_position& at, std::uint64_t ordinal,
                                os_error code, bool followed) {
  if (!walk_->collects()) return;
  walk_position where = at;
  where.push_back(ordinal);
  walk_->record_unreadable(std::move(where), entry_path(dir_path, name), code,
                           followed);
}

void walk_task::take_link(frame& f, const char* name, std::uint64_t ordinal) {
  const auto target = read_target_stats(f.handle->get(), name);
  if (!target) {
    // A link that leads nowhere, or round in a circle of links: du's
    // "cannot access", and nothing counted.
    note_unreadable(path_, name, key_, ordinal, target.error(),
                    /*followed=*/true);
    return;
  }
  if (target->kind == entry_kind::directory) {
    // Entered as any directory: a circle is cut there (closes_circle), or
    // the inode set leaves out a directory met again.
    f.pending.entries.push_back({f.pending.names.size(), ordinal});
    f.pending.names.append(name);
    f.pending.names.push_back('\0');
    return;
  }
  // What a link leads to on another file system is left out, as du -x
  // leaves out every entry there.
  if (walk_->other_device(target->identity.device)) return;
  if (target->kind != entry_kind::regular && !walk_->counts_all()) return;
  count_stats(*target, name, ordinal, key_, path_);
}

bool walk_task::closes_circle(const unique_dir_handle& opened) {
  if (!cuts_circles()) return false;
  const auto identity = read_identity(opened.get());
  if (!identity) return false;
  const std::size_t level = key_.size();
  if (chain_.size() > level) chain_.resize(level);
  if (std::ranges::find(chain_, *identity) != chain_.end()) return true;
  // Levels not known (an ancestor that could not be reopened) hold no
  // directory's identity.
  chain_.resize(level);
  chain_.push_back(*identity);
  return false;
}

void walk_task::chain_to(std::string_view relative) {
  chain_.clear();
  if (!cuts_circles()) return;
  const auto root = read_identity(walk_->root_handle());
  if (!root) return;
  chain_.push_back(*root);
  for (std::size_t end = relative.find(path_separator());
       end != std::string_view::npos;
       end = relative.find(path_separator(), end + 1)) {
    auto opened = open_below_root(relative.substr(0, end));
    for (auto shortage = out_of_descriptors();
         !opened && shortage.again(opened.error());) {
      opened = open_below_root(relative.substr(0, end));
    }
    if (!opened) return;
    const auto identity = read_identity(opened->get());
    if (!identity) return;
    chain_.push_back(*identity);
  }
}

bool walk_task::claims_directory(
    const std::expected<file_stats, os_error>& stats) {
  inode_set* set = walk_->inodes();
  if (set == nullptr || !stats) return true;
  return set->take(stats->identity, walk_->inode_owner()) ==
         inode_set::claim::first;
}

void walk_task::count_directory_size(
    const std::expected<file_stats, os_error>& stats) {
  if (!stats || !walk_->counts_all()) return;
  counts_.bytes += size_of(*stats);
  // A scan writes the directory's own entry, where it has a node of its own.
  breakdown* tree = walk_->tree();
  if (walk_->options().ncdu_scan && tree != nullptr && node_ != nullptr &&
      tree->keeps(key_.size())) {
    tree->set_own(
        node_, {key_.empty() ? 0 : key_.back(), stats->length, stats->allocated,
                stats->identity.device, stats->modified});
  }
}

void walk_task::place_file(const file_identity& identity, std::uint64_t length,
                           std::uint64_t ordinal, const walk_position& at,
                           file_time modified, bool regular) {
  // The name's position cut to the breakdown's depth: that still tells
  // which node the least one is in, and keeps each file's record small.
  // Under list_entries one level more, to tell which listed name it is.
  const std::size_t depth =
      walk_->tree()->depth() + (walk_->lists_entries() ? 1 : 0);
  walk_position position(
      at.begin(),
      at.begin() + static_cast<std::ptrdiff_t>(std::min(at.size(), depth)));
  if (position.size() < depth) position.push_back(ordinal);
  const std::uint64_t files = regular ? 1 : 0;
  if (walk_->hard_links().place(identity, std::move(position), node_, length,
                                modified, files)) {
    // In the totals at once, so that progress shows it; in its node at the
    // end, once its first name is known.
    walk_counts first{length, files, 0};
    walk_->add(first);
  }
}

breakdown_node* walk_task::node_of(std::size_t level, std::string_view name,
                                   breakdown_node* parent) {
  breakdown* tree = walk_->tree();
  if (tree == nullptr || !tree->keeps(level)) return parent;
  // key_ ends with the directory's ordinal in its parent's listing.
  return tree->add_child(parent, name, key_.empty() ? 0 : key_.back());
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
                               stack_.back().pending.name_of(next),
                               walk_->follows_links());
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
      if (now->kind == entry_kind::regular) {
        count_bytes(walk_->options().size == size_rule::count ? 1
                                                              : now->length);
      }
      key_.pop_back();
      return;
    }
    // Counted, so it has a node, with nothing below it.
    std::expected<file_stats, os_error> own = std::unexpected(code);
    if (reads_directories()) {
      own = entry_stats(f.handle->get(), name);
      if (!own && walk_->collects()) {
        // Not even its metadata: as du, an entry that cannot be looked at.
        walk_->record_unreadable(key_, entry_path(path_, name), own.error());
        key_.pop_back();
        return;
      }
      if (!claims_directory(own)) {
        key_.pop_back();
        return;
      }
    }
    switch_node(node_of(key_.size(), name, f.node));
    ++counts_.directories;
    count_directory_size(own);
    if (walk_->options().modified_times) {
      if (const auto stats = entry_stats(f.handle->get(), name)) {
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
  if (on_other_device(*opened) || closes_circle(*opened)) {
    key_.pop_back();
    return;
  }
  std::expected<file_stats, os_error> own = std::unexpected(os_error{});
  if (reads_directories()) {
    // From its parent, as du reads it: "." inside a directory that is
    // readable but not searchable cannot be looked at.
    own = entry_stats(f.handle->get(), name);
    if (!own) own = read_file_stats(opened->get(), ".");
    if (!claims_directory(own)) {
      key_.pop_back();
      return;
    }
  }
  switch_node(node_of(key_.size(), name, f.node));
  ++counts_.directories;
  count_directory_size(own);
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
    opened = open_directory(top.handle->get(), top.pending.name_of(next),
                            walk_->follows_links());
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
  if (chain_.size() > key_.size() + 1) chain_.resize(key_.size() + 1);
  switch_node(stack_.back().node);
}

bool walk_task::on_other_device(const unique_dir_handle& opened) const {
  if (!walk_->options().one_file_system) return false;
  // A directory whose identity cannot be read is treated as on the root's device and entered.
  const auto identity = read_identity(opened.get());
  return identity && walk_->other_device(identity->device);
}

}  // namespace sizewalk::folder_size
