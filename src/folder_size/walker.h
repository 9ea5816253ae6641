// walker: a sequential, pre-order walk of a directory tree that never enters
// a symbolic link below its root.
//
// Every directory is opened relative to its parent's descriptor and every
// metadata query is made relative to the directory that lists the entry, so
// long paths are never re-resolved and a directory swapped for a link during
// the walk cannot lead the walk out of the tree. At most
// walk_settings::max_open_listings listings are open at once; when one more is
// needed, the oldest open listing is read to its end (metadata included) and
// closed, and its rest is reported from memory. The walker then holds at most
// its listings plus three descriptors (the root, one reopened directory and
// a transient one), whatever the depth. The root's path is resolved once.
//
// Not thread-safe: one walker belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "folder_size/platform.h"
#include "folder_size/unique_fd.h"
#include "folder_size/walk_error.h"

namespace sizewalk::folder_size {

// The settings of the walk. Fixed for sizewalk: links below the root are never
// followed, every depth is reported and entered, a directory comes before its
// contents, entries come in the order the OS lists them, file system
// boundaries are crossed. Only these two are tunable, and only for tests.
struct walk_settings {
  bool follow_root_link = true;
  std::size_t max_open_listings = 10;
};

// One item of the walk: a file system object below (or at) the root.
struct walk_entry {
  std::size_t depth = 0;  // 0 for the root, its listing's depth + 1 below
  // From the listing where it tells, else from the entry's own metadata
  // (unknown only when that could not be read).
  entry_kind kind = entry_kind::unknown;
};

class walker {
 public:
  enum class event : std::uint8_t { entry, error, end };

  // `root` is used exactly as written: it prefixes every entry path.
  explicit walker(std::string root, walk_settings settings = {});
  walker(const walker&) = delete;
  walker& operator=(const walker&) = delete;

  // Advances to the next item. After `end`, keeps answering `end`.
  [[nodiscard]] event next();

  // The current entry (valid after next() == entry, until the next call).
  [[nodiscard]] const walk_entry& entry() const noexcept { return current_; }
  // Its length when its own metadata says regular file; nothing for any other
  // kind or when the metadata cannot be had. Queries only regular files and
  // entries of unknown kind, and at most once.
  [[nodiscard]] std::optional<std::uint64_t> regular_file_length();
  // Its path: the root as written, joined with the names below it.
  [[nodiscard]] std::string entry_path() const;

  // The current error (valid after next() == error).
  [[nodiscard]] const walk_error& error() const noexcept { return error_; }

  // Listings open right now; for tests of the descriptor budget.
  [[nodiscard]] std::size_t open_listings() const noexcept {
    return open_count_;
  }
  // Directories opened again to reach drained listings; for tests that the
  // work stays linear in the size of the tree.
  [[nodiscard]] std::size_t reopened() const noexcept { return reopened_; }

 private:
  struct drained_item {
    std::size_t name_offset;  // of a NUL-terminated name in frame::names
    entry_kind kind;
    os_error metadata_error;  // 0 when `length` is valid or not needed
    std::uint64_t length;
    os_error read_error;  // non-zero: reading the listing failed here
  };

  struct frame {
    std::size_t path_len;    // path_ length of this directory's own path
    std::size_t name_start;  // where its name starts in path_ (reopening)
    std::size_t depth;
    unique_fd fd;
    std::unique_ptr<listing_reader> reader;  // set while the listing is open
    std::vector<drained_item> items;         // used once drained
    std::string names;
    std::size_t next_item = 0;
    std::size_t dirs_left = 0;  // directories among items not yet reported
    std::optional<file_identity> identity;  // taken when drained
  };

  enum class source : std::uint8_t { root, listing, drained, pushed };

  struct current_entry : walk_entry {
    source from = source::root;
    const char* name = nullptr;  // NUL-terminated; unset for root, pushed
    bool have_metadata = false;
    os_error metadata_error = 0;
    std::uint64_t length = 0;
  };

  event start();
  event report_record(const listing_record& record);
  event report_drained(const frame& parent, const drained_item& item);
  event enter_directory(const char* name);
  void push_frame(std::size_t name_start, std::size_t depth,
                  std::expected<unique_fd, io_failure> opened);
  void pop_frame();
  // Moves the anchor from stack_[index] to its parent by "..", if the parent
  // is drained and still has directories to open, and ".." is that very
  // directory; otherwise drops it.
  void climb_anchor(std::size_t index);
  void drain_oldest_open();
  // Descriptor of stack_[index]'s directory, reopening it from the root or
  // the anchor when its listing was drained.
  std::expected<dir_handle, os_error> directory_fd(std::size_t index);
  std::unique_ptr<listing_reader> take_reader();
  // Stores the current entry's own metadata, or the failure to read it.
  void take_metadata(
      const std::expected<file_metadata, os_error>& own) noexcept;

  std::string root_;
  walk_settings settings_;
  std::string path_;           // path of the innermost directory on the stack
  std::string replaced_name_;  // an entry no longer a directory when opened
  std::vector<frame> stack_;
  std::vector<std::unique_ptr<listing_reader>> spare_readers_;
  std::size_t open_count_ = 0;
  unique_fd root_fd_;  // the root's descriptor once its listing is drained
  unique_fd anchor_;   // a reopened drained directory, at anchor_index_
  std::size_t anchor_index_ = 0;
  std::size_t reopened_ = 0;
  current_entry current_;
  walk_error error_;
  bool started_ = false;
  bool pending_error_ = false;
};

}  // namespace sizewalk::folder_size
