// walk_task: one task of a folder_size_walk. It walks depth first from one
// directory (or reads the metadata of one slice of a listing), opening each
// subdirectory relative to its parent's open handle, and runs for about a
// millisecond per turn before it queues its next turn on the spawner.
//
// A directory's listing is read whole before its subdirectories are
// entered; those wait in the directory's frame, whose handle stays open
// until the last of them is opened (so a chain of directories holds one
// handle, not one per level). When another worker is free, the pending
// subdirectories of the frame nearest the root are handed over, and a large
// listing is read in parts by several tasks where the file system allows it
// (listing_positions_end), else its regular files go out in slices; a task
// that would hold more than
// descriptors_per_task handles hands over its oldest frame's pending
// subdirectories instead.
//
// Not thread-safe: a task runs on one thread at a time; its turns follow one
// another through the spawner.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "folder_size/parallel/parallel_walk.h"
#include "folder_size/port/platform.h"

namespace sizewalk::folder_size {

// Starts `count` tasks of `walk`, as hand_on told; those that cannot be
// started leave the walk at once (then the spawner's exception propagates).
void start_tasks(const std::shared_ptr<parallel_walk>& walk,
                 std::size_t count);

class walk_task final {
 public:
  // A task of `walk`; `opens_root`: the walk's first task, which checks and
  // opens the root before anything else.
  walk_task(std::shared_ptr<parallel_walk> walk, bool opens_root);
  walk_task(const walk_task&) = delete;
  walk_task& operator=(const walk_task&) = delete;

  // One turn of `task`: works until its slice of time is used (then spawns
  // its next turn), or until the walk has no more work for it (then it
  // leaves the walk, and the last task to leave ends it). Throws only
  // std::bad_alloc; any other exception ends the walk with GenericFailure.
  static void run(std::unique_ptr<walk_task> task);

 private:
  struct pending_directory {
    std::size_t name_at;  // in the frame's names
    std::uint64_t ordinal;
  };

  // One open directory of the walk's path.
  struct frame {
    std::shared_ptr<const unique_dir_handle> handle;
    std::size_t path_len = 0;                // of path_, for this directory
    std::size_t key_len = 0;                 // of key_, for this directory
    std::unique_ptr<listing_reader> reader;  // set while it is being listed
    std::uint64_t next_ordinal = 0;
    // Read in parts: its records are numbered ordinal_base plus their
    // listing positions, and its files are never sliced.
    bool ranged = false;
    std::uint64_t ordinal_base = 0;
    bool handed_parts = false;  // some of its parts may still be queued
    std::string names;          // of the pending subdirectories, NUL-terminated
    std::vector<pending_directory> subdirectories;
    std::size_t next_subdirectory = 0;
    std::string
        slice_names;  // regular files awaiting metadata, split walks only
    std::size_t slice_files = 0;
    std::size_t files_read = 0;  // regular files listed so far
    bool handed_slices = false;  // some of its slices may still be queued
  };

  // A frame given up to stay within the task's handles, with its pending
  // subdirectories: resumed once the task's stack is empty again, its
  // directory reached by ".." from the last one the task left (it is an
  // ancestor of that one), else again from the root.
  struct spilled_frame {
    std::string relative;  // names below the root
    walk_position at;
    file_identity identity;
    std::string names;
    std::vector<pending_directory> subdirectories;
  };

  // How a piece of work left off: the turn's time is up (yield), the piece
  // is done and the task takes the next one (next_piece), or the task has
  // nothing more to do in this walk (stop).
  enum class outcome : std::uint8_t { yield, next_piece, stop };

  [[nodiscard]] outcome work();
  void open_root();
  void open_item(directory_item item);
  void open_part(listing_part part);
  // Reads the top frame's listing until its end or until the turn is up.
  [[nodiscard]] outcome list_top();
  void take_record(frame& f, const listing_record& record);
  // Hands the rest of the top frame's listing, but for a first part that
  // it keeps, to other tasks in parts, if the listing can be read so and is
  // large enough.
  void split_listing(frame& f);
  [[nodiscard]] walk_position listing_failure_at(const frame& f) const;
  void end_listing(frame& f);
  void enter_next_subdirectory();
  // Pushes the frame of the directory at path_ and key_, open as `handle`.
  void push_frame(std::shared_ptr<const unique_dir_handle> handle);
  void pop_frame();
  // Whether `opened`, just opened, is on another device than the root.
  [[nodiscard]] bool on_other_device(const unique_dir_handle& opened) const;
  // Hands the pending subdirectories of the frame nearest the root that has
  // any (a spilled one first; the top frame keeps one) to other tasks.
  void hand_over_pending();
  // Gives up the oldest frame, which has pending subdirectories.
  void spill_oldest();
  void resume_spilled();
  // The spilled frame's directory by ".." from cursor_, if that works.
  [[nodiscard]] std::shared_ptr<const unique_dir_handle> climb_to(
      const spilled_frame& target);
  // The items of `names`' pending subdirectories from `first` on, below
  // `relative` at `at`.
  [[nodiscard]] static std::vector<work_item> items_of(
      std::string_view relative, const walk_position& at,
      const std::string& names, const std::vector<pending_directory>& pending,
      std::size_t first);
  void offer_slice(frame& f);
  void stat_names(dir_handle directory, const std::string& names);
  [[nodiscard]] outcome continue_slice();
  // Counts one regular file listed in `directory` by its metadata.
  void count_file(dir_handle directory, const char* name);
  void count_bytes(std::uint64_t length) noexcept {
    counts_.bytes += length;
    ++counts_.files;
  }
  [[nodiscard]] bool turn_over() noexcept;
  void release_all() noexcept;

  std::shared_ptr<parallel_walk> walk_;
  bool opens_root_;
  std::vector<frame> stack_;
  std::vector<spilled_frame> spilled_;  // the deepest last
  std::shared_ptr<const unique_dir_handle>
      cursor_;                    // only while stack_ is empty
  std::size_t cursor_depth_ = 0;  // its position's length
  std::string path_;              // of the top frame's directory
  walk_position key_;             // of the top frame's directory
  std::optional<directory_item> item_;
  std::optional<listing_part> part_;
  std::optional<stat_slice> slice_;
  std::size_t slice_at_ = 0;
  unique_dir_handle
      slice_handle_;  // the slice's directory, opened by this task
  std::unique_ptr<listing_reader> spare_reader_;
  pending_counts counts_;
  std::chrono::steady_clock::time_point turn_start_;
  std::chrono::steady_clock::time_point turn_end_;
};

}  // namespace sizewalk::folder_size
