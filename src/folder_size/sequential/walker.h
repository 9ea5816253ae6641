// walker: a sequential, pre-order walk of a directory tree that never enters
// a symbolic link below its root.
//
// Every directory is opened relative to its parent's handle and every
// metadata query is made relative to the directory that lists the entry, so
// long paths are never re-resolved and a directory swapped for a link during
// the walk cannot lead the walk out of the tree. At most
// walk_settings::max_open_listings listings are open at once; when one more is
// needed, the oldest open listing is drained (read to its end, metadata
// included, and closed: see dir_listing) and its rest is reported from
// memory; a drained directory whose subdirectories are still to be entered is
// reached again through a reopen_cursor. The walker then holds at most
// its listings plus three handles (the root, one reopened directory and a
// transient one), whatever the depth. The root's path is resolved once.
// The rules that callers see (the root, links, entries of unknown kind,
// paths) are walk_rules', which the parallel walk follows too.
//
// Not thread-safe: one walker belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "folder_size/descriptor_budget.h"
#include "folder_size/port/platform.h"
#include "folder_size/port/unique_dir_handle.h"
#include "folder_size/sequential/dir_listing.h"
#include "folder_size/sequential/reopen_cursor.h"
#include "folder_size/walk_error.h"

namespace sizewalk::folder_size {

// The settings of the walk. Fixed for sizewalk: links below the root are never
// followed, every depth is reported and entered, a directory comes before its
// contents, entries come in the order the OS lists them, file system
// boundaries are crossed. Only the first two are tunable, and only for tests;
// the last two are how a walk keeps within the process's descriptors.
struct walk_settings {
  bool follow_root_link = true;
  std::size_t max_open_listings = 10;
  // Where an open that fails for want of descriptors waits to be tried
  // again (descriptor_shortage), the walk holding `held_descriptors` of it,
  // after draining every open listing but the innermost; none: such a
  // failure is reported at once, as any other.
  descriptor_budget* budget = nullptr;
  std::size_t held_descriptors = 0;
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
  [[nodiscard]] std::size_t reopened() const noexcept {
    return reopen_.reopened();
  }
  // Levels of the stack looked at to find the oldest open listing, over all
  // drains so far; for tests that draining stays linear in the depth.
  [[nodiscard]] std::size_t drain_steps() const noexcept {
    return drain_steps_;
  }

 private:
  // One directory on the walk's path: the innermost is the one being listed.
  // Its level in stack_ is its depth.
  struct frame {
    std::size_t path_len;    // path_ length of this directory's own path
    std::size_t name_start;  // where its name starts in path_
    dir_listing listing;
  };

  enum class source : std::uint8_t { root, listing, pushed };

  struct current_entry : walk_entry {
    source from = source::root;
    const char* name = nullptr;  // NUL-terminated; unset for root, pushed
    known_metadata metadata;
  };

  // Reports the root and opens its listing when it is a directory.
  event start();
  // Makes `listed`, from the innermost listing, the current entry, and
  // enters it when it is a directory.
  event report(const listed_entry& listed);
  // Opens the current entry's directory (named `name` in the innermost
  // listing) and pushes its frame, or reports what replaced it.
  event enter_directory(const char* name);
  // Pushes the frame of the directory whose path is path_; a failure to open
  // it becomes the next item, on that path, and leaves its listing empty.
  void push_frame(std::size_t name_start,
                  std::expected<unique_dir_handle, io_failure> opened);
  // Pushes the frame of the directory whose path is path_ with an empty
  // listing; `failure` becomes the next item.
  void push_unopened_frame(std::size_t name_start, walk_error failure);
  // Leaves the innermost directory.
  void pop_frame();
  // Drains the open listing nearest the root, to make room for one more.
  void drain_oldest_open();
  // An open failed with `code`: whether to try it again, as the budget in
  // the settings says, having drained every open listing but the innermost.
  [[nodiscard]] bool open_again(descriptor_shortage* shortage, os_error code);
  // The handle of stack_[level]'s directory: its listing's while open, else
  // through the reopen cursor.
  std::expected<dir_handle, reopen_cursor::reach_failure> directory_handle(
      std::size_t level);
  std::unique_ptr<listing_reader> take_reader();
  // Stores what the current entry's own metadata says (its kind and length),
  // or that it could not be read.
  void store_metadata(
      const std::expected<file_metadata, os_error>& own) noexcept;

  std::string root_;
  walk_settings settings_;
  std::string path_;           // path of the innermost directory on the stack
  std::string replaced_name_;  // an entry no longer a directory when opened
  std::vector<frame> stack_;
  std::vector<std::unique_ptr<listing_reader>> spare_readers_;
  std::size_t open_count_ = 0;
  // No listing below this level of stack_ is open (drained ones form the
  // bottom of the stack); it only moves up, except when the stack shrinks
  // below it.
  std::size_t oldest_open_ = 0;
  std::size_t drain_steps_ = 0;
  // Drained listings on the stack with directories still to enter: while
  // there is one, the walk will reach a drained directory again.
  std::size_t drained_with_directories_ = 0;
  reopen_cursor reopen_;
  current_entry current_;
  walk_error error_;
  bool started_ = false;
  bool pending_error_ = false;
};

}  // namespace sizewalk::folder_size
