/*
 * Serves one directory's entries either straight from the reader or from a copy in memory,
 * depending on whether reader_ is set. drain() switches from the first to the second: it packs the
 * remaining names into one string, fills in metadata, then moves the handle and reader out. After
 * that next() goes through next_drained(), which replays a read failure once the stored entries
 * are used up.
 */
#include "folder_size/sequential/dir_listing.h"

#include <utility>

#include "folder_size/walk_rules.h"

namespace sizewalk::folder_size {

dir_listing::dir_listing(unique_dir_handle handle,
                         std::unique_ptr<listing_reader> reader) noexcept
    : handle_(std::move(handle)), reader_(std::move(reader)) {
  reader_->reset(handle_.get());
}

dir_listing::status dir_listing::next(listed_entry& out) noexcept {
  if (!reader_) return next_drained(out);
  // The hot path of the walk: the record as the system lists it.
  listing_record record;
  switch (reader_->next(record)) {
    case listing_reader::status::record:
      out.name = record.name;
      out.kind = record.kind;
      // Metadata that came with the record needs no query later.
      out.metadata = record.length ? known_metadata{true, 0, *record.length}
                                   : known_metadata{};
      return status::entry;
    case listing_reader::status::failed:
      error_ = reader_->error();
      return status::failed;
    case listing_reader::status::end:
      break;
  }
  return status::end;
}

dir_listing::status dir_listing::next_drained(listed_entry& out) noexcept {
  if (next_entry_ == entries_.size()) {
    if (read_error_ == 0) return status::end;
    // Clearing read_error_ as it is handed over makes the failure show once; the following call
    // answers end.
    error_ = std::exchange(read_error_, 0);
    return status::failed;
  }
  const drained_entry& entry = entries_[next_entry_++];
  if (entry.kind == entry_kind::directory) --directories_left_;
  out.name = names_.c_str() + entry.name_offset;
  out.kind = entry.kind;
  out.metadata = known_metadata{true, entry.metadata_error, entry.length};
  return status::entry;
}

dir_listing::released dir_listing::drain() {
  listing_record record;
  for (;;) {
    const auto read = reader_->next(record);
    if (read == listing_reader::status::end) break;
    if (read == listing_reader::status::failed) {
      // Kept apart from error_ because the entries stored so far must be returned first.
      read_error_ = reader_->error();
      break;
    }
    // An offset, not a pointer, since names_ may reallocate as it grows: draining "a" then "bc"
    // gives offsets 0 and 2.
    drained_entry entry{names_.size(), record.kind, 0, 0};
    if (record.length) {
      entry.length = *record.length;
    } else if (record.kind == entry_kind::regular ||
               record.kind == entry_kind::unknown) {
      // The handle is still open: take the metadata now rather than by
      // reopening the directory later.
      const auto own = read_entry_metadata(handle_.get(), record.name);
      if (own) {
        // Settled before the count below, so an unknown entry that proves to be a directory is
        // included in directories_left_.
        if (record.kind == entry_kind::unknown) entry.kind = own->kind;
        entry.length = own->length;
      } else {
        entry.metadata_error = own.error();
      }
    }
    names_.append(record.name);
    names_.push_back('\0');
    if (entry.kind == entry_kind::directory) ++directories_left_;
    entries_.push_back(entry);
  }
  if (const auto identity = read_identity(handle_.get())) identity_ = *identity;
  // Moving reader_ out leaves it null, which is what marks the listing as drained.
  return released{std::move(handle_), std::move(reader_)};
}

dir_listing::released dir_listing::close() noexcept {
  next_entry_ = entries_.size();
  read_error_ = 0;
  directories_left_ = 0;
  return released{std::move(handle_), std::move(reader_)};
}

}  // namespace sizewalk::folder_size
