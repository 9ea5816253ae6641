// parallel_walk: what the tasks of one folder_size_walk share: the options, the
// root's handle, the totals, the failures met, and the work that no task
// holds (directories handed over, slices of a large listing).
//
// The tasks themselves are walk_task (walk_task.h), which starts them; this
// is the walk they report to, and the folder_size_walk its caller holds. It
// counts the tasks in flight and says how many to start, but never starts
// one itself. Every member may be called from any thread unless its comment
// says otherwise.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/addon_error.h"
#include "common/move_only_function.h"
#include "folder_size/descriptor_budget.h"
#include "folder_size/parallel/breakdown.h"
#include "folder_size/parallel/cold_reads.h"
#include "folder_size/parallel/folder_size_walk.h"
#include "folder_size/parallel/hard_link_set.h"
#include "folder_size/parallel/name_pattern.h"
#include "folder_size/parallel/walk_position.h"
#include "folder_size/port/path_rules.h"
#include "folder_size/port/platform.h"
#include "folder_size/port/unique_dir_handle.h"
#include "folder_size/walk_error.h"

namespace sizewalk::folder_size {

// Slices waiting in the queue before one more task is spawned for them.
inline constexpr std::size_t slices_before_a_task = 2;
// No task is spawned for slices while this many run: the listing, which one
// task reads, is the bound by then (reading an entry's metadata costs about
// five times what listing it does), and more tasks only take processor time
// from the one that lists.
inline constexpr std::size_t most_slice_tasks = 8;

// The fewest descriptors a task walks with: two frames, the least it can
// spill with, and the directory being opened below them.
inline constexpr std::size_t least_task_descriptors = 3;
// What a walk waits for before it opens anything, its floor in the process's
// descriptor_budget: the root's handle and its first task's least.
inline constexpr std::size_t walk_floor = 1 + least_task_descriptors;

// A pending directory is handed to another task only this many levels below
// the root at most. The taker reaches it again from the root's handle, at a
// cost that grows with its depth (name by name past PATH_MAX); deeper ones
// stay with the task that listed them, which reaches each from its parent's
// frame, so that a deep chain is not walked in quadratic time (walk_task.h).
inline constexpr std::size_t deepest_hand_over = 64;

// A directory handed from one task to another: reached again from the
// root's handle by its names.
// Each item carries the breakdown node that the counts of its directory go
// to (null without a breakdown): for a directory_item, its parent's, as the
// item's own node is made when it is entered.
struct directory_item {
  std::string relative;  // names below the root, joined by the separator
  walk_position at;
  breakdown_node* node = nullptr;
};

// One directory whose listing went out in parts or slices: how many tasks
// hold a seat among those that look up its names (the walk keeps them
// within its look-up cap, cold_reads.h), and how many of those have their
// next turn parked (under the walk's turns_lock_).
struct shared_directory {
  std::atomic<std::size_t> looking_up{0};
  std::size_t parked = 0;
};

class parallel_walk;

// A task's place among those that look up the names of one shared
// directory: taken from the walk, given back when it goes. A seated task
// is bound by the look-up cap, not by the walk's width.
class look_up_seat final {
 public:
  look_up_seat() noexcept = default;
  look_up_seat(std::shared_ptr<shared_directory> directory,
               parallel_walk* walk) noexcept
      : directory_(std::move(directory)), walk_(walk) {}
  look_up_seat(look_up_seat&& other) noexcept
      : directory_(std::move(other.directory_)), walk_(other.walk_) {}
  look_up_seat& operator=(look_up_seat&& other) noexcept {
    if (this != &other) {
      reset();
      directory_ = std::move(other.directory_);
      walk_ = other.walk_;
    }
    return *this;
  }
  look_up_seat(const look_up_seat&) = delete;
  look_up_seat& operator=(const look_up_seat&) = delete;
  ~look_up_seat() { reset(); }

  void reset() noexcept;
  explicit operator bool() const noexcept { return directory_ != nullptr; }
  [[nodiscard]] shared_directory* directory() const noexcept {
    return directory_.get();
  }

 private:
  std::shared_ptr<shared_directory> directory_;
  parallel_walk* walk_ = nullptr;
};

// Regular files of one directory whose metadata is still to be read.
struct stat_slice {
  std::shared_ptr<const unique_dir_handle> directory;
  std::shared_ptr<shared_directory> shared;
  std::string names;  // each NUL-terminated, one after the other
  breakdown_node* node = nullptr;
  // Only where hard links are placed (parallel_walk::places_hard_links),
  // details are kept (parallel_walk::keeps_details) or failures collected
  // (parallel_walk::slices_keep_places): the directory's position; and
  // where hard links are placed or failures collected each name's ordinal,
  // in order.
  walk_position at;
  std::vector<std::uint64_t> ordinals;
  // Only with folder_size_options::largest_files, or where
  // parallel_walk::slices_keep_places: the directory's path.
  std::string path;
};

// A range of a large directory's listing, read through a handle of its own
// by the task that takes it, which then walks the subdirectories found
// there. The directory itself is counted by the task that split its
// listing.
struct listing_part {
  std::shared_ptr<const unique_dir_handle> directory;
  std::shared_ptr<shared_directory> shared;
  std::string relative;  // of the directory, as directory_item's
  walk_position at;      // of the directory
  // A record's ordinal is ordinal_base plus its listing position: past
  // those of the records read before the split.
  std::uint64_t ordinal_base = 0;
  listing_range range;
  breakdown_node* node = nullptr;  // of the directory
};

using work_item = std::variant<directory_item, stat_slice, listing_part>;

// Keeps `file` in `heap` (a heap of at most `most`, the least of them at its
// front) if it is among the `most` largest.
void keep_largest(std::vector<folder_size_file>& heap, std::size_t most,
                  folder_size_file file);

class parallel_walk final : public folder_size_walk,
                            public std::enable_shared_from_this<parallel_walk> {
 public:
  parallel_walk(std::string root, folder_size_options options,
                std::shared_ptr<task_spawner> spawner,
                folder_size_walk::done_callback done);

  // Counts the walk's first task in flight, which the caller then starts
  // (it checks and opens the root). Once, before anything else.
  void begin();

  void cancel() noexcept override;
  [[nodiscard]] walk_counts progress() const noexcept override;

  // Fixed from construction on.
  [[nodiscard]] const std::string& root() const noexcept { return root_; }
  // The root's path readied for a name (its separator appended if needed).
  [[nodiscard]] const std::string& root_prefix() const noexcept {
    return root_prefix_;
  }
  [[nodiscard]] const folder_size_options& options() const noexcept {
    return options_;
  }
  [[nodiscard]] bool excluded(const char* name) const noexcept {
    return !patterns_.empty() && any_matches(patterns_, name);
  }
  // Whether a path pattern (exclude_paths) leaves out the entry `name` of
  // the directory `dir_path`. Throws only std::bad_alloc.
  [[nodiscard]] bool excluded_path(std::string_view dir_path,
                                   const char* name) const {
    return !path_patterns_.empty() && matches_path(entry_path(dir_path, name));
  }
  // Whether a path pattern leaves out the root itself.
  [[nodiscard]] bool excluded_root() const {
    return !path_patterns_.empty() && matches_path(root_);
  }
  // Whether a regular file's count needs its file_stats rather than its
  // length alone.
  [[nodiscard]] bool needs_stats() const noexcept { return needs_stats_; }
  // Whether files are listed, times kept or the largest files sought.
  [[nodiscard]] bool keeps_details() const noexcept {
    return options_.files || options_.modified_times ||
           options_.largest_files != 0;
  }
  // Whether the work is split at all (max_tasks, or a width given, above 1).
  [[nodiscard]] bool splits() const noexcept { return splits_; }

  // Set by the first task before it hands anything on, then read-only: the
  // root's handle and, with one_file_system, its device.
  void set_root(std::shared_ptr<const unique_dir_handle> handle,
                std::optional<std::uint64_t> device);
  [[nodiscard]] dir_handle root_handle() const noexcept;
  [[nodiscard]] std::shared_ptr<const unique_dir_handle> shared_root() const {
    return root_handle_;
  }
  [[nodiscard]] bool other_device(std::uint64_t device) const noexcept {
    return root_device_ && *root_device_ != device;
  }

  // The root is no directory (or is missing): the walk ends with `error`
  // under either rule.
  void set_root_error(walk_failure error);

  [[nodiscard]] hard_link_set& hard_links() noexcept { return hard_links_; }

  // The walk's breakdown, or null without folder_size_options::depth. Its
  // nodes live as long as the walk.
  [[nodiscard]] breakdown* tree() noexcept {
    return breakdown_ ? &*breakdown_ : nullptr;
  }
  // Whether files with several names are placed by position
  // (hard_link_set::place) rather than counted where first met: under a
  // breakdown with hard_link_rule::once.
  [[nodiscard]] bool places_hard_links() const noexcept {
    return places_hard_links_;
  }
  // Whether one task of the walk is in flight (the asker).
  [[nodiscard]] bool alone() const noexcept {
    return in_flight_.load(std::memory_order_relaxed) == 1;
  }
  // The budget its tasks' descriptors come from: the process's.
  [[nodiscard]] descriptor_budget& budget() const noexcept { return budget_; }
  // Keeps the lease of the root's handle until finish(). By the first task.
  void keep_root_lease(descriptor_lease lease) noexcept {
    root_lease_ = std::move(lease);
  }

  // A failure at `at`, for the directory `path`; kept as the first one (the
  // least position) under error_rule::fail, recorded under collect.
  void record_failure(walk_position at, std::string path, walk_error error);
  // The metadata of the entry `path`, at `at`, could not be read: recorded
  // under error_rule::collect, passed over under fail.
  // `followed`: it is a link, and what it leads to could not be read.
  void record_unreadable(walk_position at, std::string path, os_error code,
                         bool followed = false);
  [[nodiscard]] bool collects() const noexcept {
    return options_.errors == error_rule::collect;
  }
  // Whether every entry counts its own size (entry_rule::all).
  // Whether every entry that is no directory is listed (list_entries with
  // files listed).
  [[nodiscard]] bool lists_entries() const noexcept {
    // A scan lists every name of every entry, with its inode, itself.
    return options_.list_entries && options_.files.has_value() &&
           !options_.ncdu_scan;
  }
  [[nodiscard]] bool counts_all() const noexcept {
    return options_.entries == entry_rule::all;
  }
  // Whether links below the root are followed (follow_links).
  [[nodiscard]] bool follows_links() const noexcept {
    return options_.follow_links;
  }
  // The set the walk records its objects in, or null; and the walk's own
  // name in it.
  [[nodiscard]] inode_set* inodes() const noexcept {
    return options_.inodes.get();
  }
  [[nodiscard]] inode_set::owner inode_owner() const noexcept {
    return inode_owner_;
  }
  // Whether the slices of a listing carry each name's ordinal and the
  // directory's position and path: to place hard links, to tell where
  // an entry whose metadata cannot be read is, or to list files in their
  // listing's order.
  [[nodiscard]] bool slices_keep_places() const noexcept {
    return places_hard_links_ || collects() || options_.listing_order;
  }
  // Whether work at `at` comes after a failure already known, and may be
  // skipped (never under collect).
  [[nodiscard]] bool after_failure(const walk_position& at) const;

  [[nodiscard]] bool stopping() const noexcept {
    return cancelled_.load(std::memory_order_relaxed) ||
           panicked_.load(std::memory_order_relaxed);
  }
  // A task threw: the walk ends with GenericFailure.
  void panic() noexcept;

  // Whether a task should hand pending directories to others: a worker is
  // free for the walk and no handed work waits.
  // (Work that waits only for the look-up cap is none a free worker can
  // take.)
  [[nodiscard]] bool directories_wanted() const noexcept {
    return splits() &&
           (queued_.load(std::memory_order_relaxed) == 0 ||
            capped_.load(std::memory_order_relaxed)) &&
           unseated() < gauge_.width();
  }

  // Queues `items`; returns the leases of the tasks the caller must start
  // for them (one for each, as far as the walk's width and the descriptor
  // budget allow), already counted in flight.
  [[nodiscard]] std::vector<descriptor_lease> hand_on(
      std::vector<work_item> items);
  // Parts of one directory start no more tasks than its look-up cap leaves
  // room for (they are seated: the width bounds the other tasks).
  // Queues `slice`; returns the lease of a task to start only when slices
  // wait already, fewer than most_slice_tasks of the walk's tasks are in
  // flight (or than its width, if less; or than its width alone, while it
  // is wider than max_tasks: its turns wait, and the listing is not the
  // bound), fewer than the look-up cap look up its directory's names, and
  // the budget allows, else none.
  [[nodiscard]] std::vector<descriptor_lease> hand_on(stat_slice slice);
  // `count` of the tasks that hand_on counted could not be started: they
  // leave at once. None of them is the last, as the caller is in flight.
  void tasks_not_started(std::size_t count) noexcept;

  // Takes back from the queue one slice of `directory` that no task has
  // taken yet, if any (the queue never holds a handle alone: walk_task.h).
  [[nodiscard]] std::optional<stat_slice> take_back_slice(
      const unique_dir_handle* directory);
  // The same for a part of `directory`'s listing.
  [[nodiscard]] std::optional<listing_part> take_back_part(
      const unique_dir_handle* directory);
  // How many tasks of the walk may run at once on the processors.
  [[nodiscard]] std::size_t max_tasks() const noexcept { return max_tasks_; }
  // How many tasks of the walk may be in flight now (cold_reads.h).
  [[nodiscard]] std::size_t width() const noexcept { return gauge_.width(); }
  // How many tasks may look up names in one shared directory at once.
  [[nodiscard]] std::size_t look_up_cap() const noexcept {
    return gauge_.look_up_cap();
  }
  // A seat among those that look up `directory`'s names, outside the cap:
  // for the task that lists it and reads its first part.
  [[nodiscard]] look_up_seat seat_in(
      const std::shared_ptr<shared_directory>& directory) noexcept;
  // After a task gave up its seat in a directory whose parts may wait for
  // it: the lease of a task to start for the queue if the walk has room,
  // else none.
  [[nodiscard]] std::vector<descriptor_lease> seat_given_up();
  // The most tasks that looked up one directory's names at once (for
  // tests).
  [[nodiscard]] std::size_t most_looking_up() const noexcept {
    return most_looking_up_.load(std::memory_order_relaxed);
  }
  // Sets the look-up cap, as the controller does (for tests).
  void set_look_up_cap(std::size_t cap) noexcept {
    gauge_.set_look_up_cap(cap);
  }

  // A turn of a task ended, measured by `meter` on its thread: whether its
  // next turn goes to the spawner's blocking threads, and, if the walk
  // widened, the leases of the tasks the caller must start for work that
  // waits in the queue (already counted in flight; parked turns are
  // resumed first), unless `may_start` is false (the task has left).
  struct noted_turn {
    bool blocking = false;
    std::vector<descriptor_lease> tasks;
  };
  // `shared_entries`: what the turn counted by looking names up in shared
  // directories.
  [[nodiscard]] noted_turn note_turn(const turn_meter& meter,
                                     std::uint64_t shared_entries,
                                     bool may_start = true);
  // Whether a task started now goes to the blocking threads.
  [[nodiscard]] bool cold() const noexcept { return gauge_.cold(); }
  // Sets the width, as the controller does, and resumes parked turns if it
  // grew (for tests: a narrowed walk at a given point).
  void set_width(std::size_t width) noexcept {
    gauge_.set_width(width);
    resume_parked();
  }
  // How many turns are parked (for tests).
  [[nodiscard]] std::size_t parked() const noexcept {
    return parked_count_.load(std::memory_order_relaxed);
  }

  // Merges a task's largest files (folder_size_options::largest_files) into
  // the walk's and empties `files`. Throws only std::bad_alloc.
  void add_largest(std::vector<folder_size_file>& files);
  // Adds a task's counts to the totals and zeroes them.
  void add(walk_counts& counts) noexcept;

  // A task out of work (or stopping) asks for the next item. Either it gets
  // one, or it has left the walk (also when more unseated tasks are in
  // flight than the walk's width, and nothing queued is for a seat under
  // the cap; it is then not the last); `last` tells that it was the last
  // task, which must then call finish(). The task must hold no descriptor
  // nor seat and have added its counts when it asks.
  // A part or slice comes with its seat among the tasks that look up its
  // directory's names; one whose directory is at the look-up cap is left
  // for later, and a task that finds nothing else leaves.
  struct next_work {
    std::optional<work_item> item;
    look_up_seat seat;
    bool last = false;
  };
  [[nodiscard]] next_work take_or_leave();

  // Ends the walk: closes the root's handle and calls `done`. Only by the
  // last task, after take_or_leave said so.
  void finish();

  // Queues a turn of one task in flight (its first, or its next) on the
  // spawner (on its blocking threads if `blocking`). The turn waits in the walk
  // and the spawner gets a ticket for it, so that cancel() can end the tasks
  // whose turns wait (behind other work in a busy pool) without a thread to run
  // them: a ticket whose turn is gone does nothing, and one that the spawner
  // drops unrun drops its turn. Once cancel() has ended the waiting turns, a
  // turn queued after is ended at once: its task leaves the walk, and the walk
  // ends here if it was the last. Throws what the spawner throws (the turn is
  // dropped).
  void spawn(move_only_function<void()> work, bool blocking = false);
  // The next turn of a task in flight, as spawn(); but while more unseated
  // tasks run than the walk's width (it was narrowed), or, for a task
  // seated in `seated_in`, more of its seats than the look-up cap, it is
  // parked in the walk instead, holding its descriptors, until the walk
  // widens (or the cap rises) or another task leaves (or gives its seat
  // back). A parked turn waits as a queued one: cancel() ends it.
  void next_turn(move_only_function<void()> work, bool blocking,
                 shared_directory* seated_in = nullptr);
  // A seat in `directory` given back (look_up_seat).
  void give_seat_back(shared_directory& directory) noexcept;

 private:
  struct failure {
    walk_position at;
    std::string path;
    walk_error error;
    bool metadata = false;  // an entry's metadata, not a listing
    bool followed = false;  // that of a link's target (follow_links)
  };

  class turn_ticket;
  using waiting_turns =
      std::unordered_map<std::uint64_t, move_only_function<void()>>;

  // The turn `id`, if it still waits; empty once a ticket or cancel() took it.
  [[nodiscard]] move_only_function<void()> take_turn(std::uint64_t id);
  // `count` tasks, which hold no descriptor, leave the walk (the queue is
  // dropped when it stops); true when they were the last.
  [[nodiscard]] bool leave(std::size_t count) noexcept;
  // Gives parked turns to the spawner while fewer tasks run than the width.
  void resume_parked() noexcept;
  // Queues the ticket of the waiting turn `id` on the spawner.
  void queue_ticket(std::uint64_t id, bool blocking);

  // Leases up to `count` tasks more into `tasks` and counts them in flight;
  // under queue_lock_.
  void lease_tasks(std::vector<descriptor_lease>& tasks, std::size_t count);
  template <class Item>
  [[nodiscard]] std::optional<Item> take_back(
      const unique_dir_handle* directory);
  [[nodiscard]] walk_outcome outcome();
  // Tasks in flight that the width bounds: those that hold no seat, or all
  // of them in a walk whose width is not found (it keeps the width it was
  // given, seats or not).
  [[nodiscard]] std::size_t unseated() const noexcept {
    const std::size_t all = in_flight_.load(std::memory_order_relaxed);
    if (!gauge_.controlled()) return all;
    const std::size_t seated = seated_.load(std::memory_order_relaxed);
    return all > seated ? all - seated : 0;
  }
  // The shared directory of a part or slice, or null.
  [[nodiscard]] static shared_directory* shared_of(
      const work_item& item) noexcept;
  // A seat in `directory`, counted.
  [[nodiscard]] look_up_seat take_seat(
      const std::shared_ptr<shared_directory>& directory) noexcept;
  [[nodiscard]] bool matches_path(std::string_view path) const noexcept;

  const std::string root_;
  std::string root_prefix_;
  const folder_size_options options_;
  const std::size_t max_tasks_;
  const bool splits_;
  std::mutex largest_lock_;
  std::vector<folder_size_file> largest_;  // a heap, the least at its front
  const bool needs_stats_;
  const bool places_hard_links_;
  const inode_set::owner inode_owner_ = inode_set::next_owner();
  std::optional<breakdown> breakdown_;
  std::vector<name_pattern> patterns_;
  std::vector<name_pattern> path_patterns_;
  std::shared_ptr<task_spawner> spawner_;
  folder_size_walk::done_callback done_;
  width_gauge gauge_;

  descriptor_budget& budget_ = descriptor_budget::process();
  std::shared_ptr<const unique_dir_handle> root_handle_;
  descriptor_lease root_lease_;  // after root_handle_: given back after it
  std::optional<std::uint64_t> root_device_;
  std::optional<walk_failure> root_error_;  // first task only
  hard_link_set hard_links_;

  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::uint64_t> files_{0};
  std::atomic<std::uint64_t> directories_{0};
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> panicked_{false};

  // in_flight_ and queue_ change together under queue_lock_; the atomics
  // let the tasks' hot checks read them without it.
  std::mutex queue_lock_;
  std::deque<work_item> queue_;
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::size_t> in_flight_{0};
  // A task left though work was queued: all of it waits for the look-up
  // cap.
  std::atomic<bool> capped_{false};
  // The seated tasks, the shared directories they work in, and the most
  // tasks seen in one.
  std::atomic<std::size_t> seated_{0};
  std::atomic<std::size_t> looked_up_directories_{0};
  std::atomic<std::size_t> most_looking_up_{0};

  // The turns waiting for the spawner, and those of them parked (with where
  // they run); once turns_ended_ (cancelled), none is added.
  std::mutex turns_lock_;
  waiting_turns waiting_;
  struct parked_turn {
    std::uint64_t id;
    bool blocking;
    shared_directory* seated_in;  // null: parked for the width
  };
  std::deque<parked_turn> parked_;
  std::size_t parked_unseated_ = 0;
  std::atomic<std::size_t> parked_count_{0};
  std::uint64_t next_turn_ = 0;
  bool turns_ended_ = false;

  mutable std::mutex failure_lock_;
  std::optional<failure> first_;    // error_rule::fail
  std::vector<failure> collected_;  // error_rule::collect
  std::atomic<bool> has_failure_{false};
};

}  // namespace sizewalk::folder_size
