// dir_listing: one directory's listing during a walk. It is either open (a
// handle and a read buffer, read from the system as the walk goes) or
// drained (read to its end into memory while the handle was still open,
// metadata included, and the handle given back). next() answers alike in both
// states, so the walker never asks which one it holds except to reach the
// directory itself.
//
// Not thread-safe: belongs to the walker that made it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "folder_size/port/platform.h"
#include "folder_size/port/unique_dir_handle.h"

namespace sizewalk::folder_size {

// What is known of an entry's own metadata.
struct known_metadata {
  bool read = false;         // false: not queried yet
  os_error error = 0;        // why the query failed; 0 when it did not
  std::uint64_t length = 0;  // valid when read without error
};

// One entry as a listing reports it.
struct listed_entry {
  // NUL-terminated; valid until the listing's next call of next() or drain().
  const char* name = nullptr;
  // As listed, or as the metadata says when that was read (unknown only when
  // neither tells).
  entry_kind kind = entry_kind::unknown;
  known_metadata metadata;
};

class dir_listing final {
 public:
  // A drained listing with nothing in it: what a directory that could not be
  // opened lists.
  dir_listing() noexcept = default;
  // An open listing read through `handle` with `reader` (reset here to that
  // handle); owns both. `reader` must not be null.
  dir_listing(unique_dir_handle handle,
              std::unique_ptr<listing_reader> reader) noexcept;
  dir_listing(dir_listing&&) noexcept = default;
  dir_listing& operator=(dir_listing&&) noexcept = default;
  dir_listing(const dir_listing&) = delete;
  dir_listing& operator=(const dir_listing&) = delete;

  [[nodiscard]] bool is_open() const noexcept { return reader_ != nullptr; }
  // The directory's handle while open, which its names are relative to;
  // dir_handle::none once drained.
  [[nodiscard]] dir_handle handle() const noexcept { return handle_.get(); }

  enum class status : std::uint8_t { entry, end, failed };
  // The next entry into `out`. From an open listing its metadata is not read
  // yet unless the listing record carried it; from a drained one it has been
  // read for regular files and entries of unknown kind. On failed, error()
  // tells why and the listing is at its end; a drained listing fails after the
  // entries read before the failure, just as it would have open.
  [[nodiscard]] status next(listed_entry& out) noexcept;
  [[nodiscard]] os_error error() const noexcept { return error_; }

  // What an open listing gives back when it is drained or closed.
  struct released {
    unique_dir_handle handle;  // for the caller to keep or let close
    std::unique_ptr<listing_reader> reader;  // for reuse by another listing
  };

  // Reads the rest of an open listing into memory, with the metadata of
  // regular files and entries of unknown kind and the directory's identity,
  // all through the still open handle; the listing is drained afterwards.
  // Throws only std::bad_alloc.
  [[nodiscard]] released drain();
  // Ends the listing: next() answers end from now on. Gives back the reader
  // and handle of an open listing; nothing for a drained one.
  [[nodiscard]] released close() noexcept;

  // The directory's identity as read when it was drained; nothing while
  // open, or when it could not be read.
  [[nodiscard]] const std::optional<file_identity>& identity() const noexcept {
    return identity_;
  }
  // Directories among the drained entries that next() has not returned yet;
  // 0 while open.
  [[nodiscard]] std::size_t directories_left() const noexcept {
    return directories_left_;
  }

 private:
  struct drained_entry {
    std::size_t name_offset;  // of a NUL-terminated name in names_
    entry_kind kind;
    os_error metadata_error;  // 0 when `length` is valid or not needed
    std::uint64_t length;
  };

  status next_drained(listed_entry& out) noexcept;

  unique_dir_handle handle_;
  std::unique_ptr<listing_reader> reader_;  // set exactly while open
  std::vector<drained_entry> entries_;
  std::string names_;
  std::size_t next_entry_ = 0;
  std::size_t directories_left_ = 0;
  os_error read_error_ = 0;  // reading failed after entries_, while draining
  os_error error_ = 0;
  std::optional<file_identity> identity_;
};

}  // namespace sizewalk::folder_size
