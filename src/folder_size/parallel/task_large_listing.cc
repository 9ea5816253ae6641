// A large listing shared out: read in parts by several tasks where the file
// system allows it, else its regular files handed out in slices whose
// metadata other tasks read.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "folder_size/parallel/walk_task.h"
#include "folder_size/walk_rules.h"

namespace sizewalk::folder_size {
namespace {

// Shorter turns for the tasks that read slices: when they fill the pool, the
// task listing the directory, which they all wait for, gets a worker back
// sooner after each of its own turns.
constexpr auto slice_turn_length = std::chrono::microseconds(250);
constexpr std::size_t names_per_slice = 64;
// A split listing goes out in parts of about records_per_part, at most
// parts_per_task for each task the walk may run: a part's last batch reads
// on past the part's end, and more parts than tasks let the tasks that
// finish first take more.
constexpr double records_per_part = 4096;
constexpr std::size_t parts_per_task = 4;

}  // namespace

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
               std::max(walk_->max_tasks(), walk_->width()) * parts_per_task);
  if (parts < 2) return;
  f.shares.ranged = true;
  f.shares.ordinal_base = f.next_ordinal;
  // Its first part is this task's, which looks its names up too.
  f.shares.shared = std::make_shared<shared_directory>();
  f.shares.seat = walk_->seat_in(f.shares.shared);
  const std::uint64_t width = (*end - reached) / parts;
  const std::string relative(relative_of(f));
  std::vector<work_item> items;
  items.reserve(parts - 1);
  for (std::size_t k = 1; k < parts; ++k) {
    const std::uint64_t begin = reached + k * width;
    // The last part to the end of the listing, whatever its positions.
    const std::uint64_t part_end = k + 1 == parts ? UINT64_MAX : begin + width;
    items.emplace_back(listing_part{f.handle,
                                    f.shares.shared,
                                    relative,
                                    key_,
                                    f.shares.ordinal_base,
                                    {begin, part_end},
                                    f.node});
  }
  f.reader->limit(reached + width);
  f.shares.handed_parts = true;
  hand_on(std::move(items));
}

void walk_task::open_part(listing_part part) {
  walk_position first = part.at;
  first.push_back(part.ordinal_base + part.range.begin);
  if (walk_->after_failure(first)) return;
  path_ = walk_->root_prefix();
  path_ += part.relative;
  key_ = std::move(part.at);
  switch_node(part.node);
  // A handle of its own: the listing's position belongs to the open file.
  auto own = open_same_directory(part.directory->get());
  for (auto shortage = out_of_descriptors();
       !own && shortage.again(own.error());) {
    own = open_same_directory(part.directory->get());
  }
  part.directory.reset();
  if (!own) {
    walk_->record_failure(
        std::move(first), key_.empty() ? walk_->root() : path_,
        walk_error{std::nullopt, io_failure::from_os(own.error())});
    return;
  }
  if (cuts_circles()) {
    chain_to(part.relative);
    if (!part.relative.empty()) {
      if (const auto identity = read_identity(own->get())) {
        chain_.push_back(*identity);
      }
    }
  }
  push_frame(std::make_shared<const unique_dir_handle>(std::move(*own)));
  frame& f = stack_.back();
  f.reader->reset(f.handle->get(), part.range);
  f.shares.ranged = true;
  f.shares.ordinal_base = part.ordinal_base;
  f.shares.shared = std::move(part.shared);
  f.shares.seat = std::move(seat_);
}

bool walk_task::take_back_part(frame& f) {
  // A part taken back is read through the frame's own handle.
  if (auto part = walk_->take_back_part(f.handle.get())) {
    f.reader->reset(f.handle->get(), part->range);
    return true;
  }
  f.shares.handed_parts = false;
  return false;
}

void walk_task::add_to_slice(frame& f, const char* name,
                             std::uint64_t ordinal) {
  f.shares.slice_names.append(name);
  f.shares.slice_names.push_back('\0');
  if (walk_->slices_keep_places()) f.shares.slice_ordinals.push_back(ordinal);
  if (++f.shares.slice_files == names_per_slice) offer_slice(f);
}

void walk_task::offer_slice(frame& f) {
  // Reading the listing is the one part of a large directory that no other
  // task can share: the lister only lists, the metadata goes out.
  if (!f.shares.shared) f.shares.shared = std::make_shared<shared_directory>();
  stat_slice slice{f.handle,
                   f.shares.shared,
                   std::exchange(f.shares.slice_names, {}),
                   f.node,
                   {},
                   std::exchange(f.shares.slice_ordinals, {}),
                   {}};
  if (walk_->places_hard_links() || walk_->keeps_details() ||
      walk_->slices_keep_places()) {
    slice.at = key_;
  }
  if (walk_->options().largest_files != 0 || walk_->slices_keep_places()) {
    slice.path = path_;
  }
  hand_on(std::move(slice));
  f.shares.handed_slices = true;
  f.shares.slice_files = 0;
}

void walk_task::take_back_slice(frame& f) {
  // Taken back one at a time, other tasks still share them.
  if (auto slice = walk_->take_back_slice(f.handle.get())) {
    stat_names(f.handle->get(), slice->names, slice->ordinals, slice->at,
               slice->path);
  } else {
    f.shares.handed_slices = false;
  }
}

void walk_task::stat_names(dir_handle directory, const std::string& names,
                           const std::vector<std::uint64_t>& ordinals,
                           const walk_position& at, std::string_view dir_path) {
  std::size_t read = 0;
  for (std::size_t offset = 0; offset < names.size(); ++read) {
    if (walk_->stopping()) return;
    const char* name = names.c_str() + offset;
    offset += std::strlen(name) + 1;
    count_file(directory, name, ordinals.empty() ? 0 : ordinals[read], at,
               dir_path);
  }
}

walk_task::outcome walk_task::continue_slice(const stat_slice& s) {
  if (!slice_handle_) {
    // A handle of its own: tasks that share one open directory contend for
    // its reference count at every query.
    auto own = open_same_directory(s.directory->get());
    if (own) slice_handle_ = std::move(*own);
  }
  const dir_handle directory =
      slice_handle_ ? slice_handle_.get() : s.directory->get();
  switch_node(s.node);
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
    ++shared_entries_;
    const std::uint64_t ordinal =
        s.ordinals.empty() ? 0 : s.ordinals[slice_name_];
    ++slice_name_;
    count_file(directory, name, ordinal, s.at, s.path);
  }
  slice_handle_.reset();
  taken_.reset();  // `s` with it
  seat_.reset();
  return outcome::next_piece;
}

}  // namespace sizewalk::folder_size
