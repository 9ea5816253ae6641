// walk_task: one task of a folder_size_walk. It walks depth first from one
// directory (or reads one part of a large listing, or the metadata of one
// slice of it), opening each subdirectory relative to its parent's open
// handle, and runs for about a millisecond per turn before it queues its
// next turn on the spawner.
//
// A directory's listing is read whole before its subdirectories are
// entered; those wait in the directory's frame. When another worker is
// free, the pending subdirectories of the frame nearest the root are handed
// over; a large listing is read in parts by several tasks where the file
// system allows it (listing_positions_end), else its regular files go out in
// slices; a task that would keep more frames than its budget gives up its
// oldest one and comes back to it later.
//
// Who may hold a directory handle (the bound of its lease per task, at
// most descriptors_per_task, plus the root's, rests on this and nothing
// else; the leases come from the process's descriptor_budget):
//  - a task's frames, at most frames_allowed_ (its lease but one) of them,
//    and the one directory being opened below its top frame. A frame lets
//    go of its handle once its last subdirectory is opened, so a chain of
//    directories holds one handle, not one per level.
//  - while its stack is empty: its cursor (the last frame it left, to climb
//    from by ".." to a frame it gave up; the climb holds two more at most)
//    or the handle of its own through which it reads a slice (a part, once
//    taken, is read through a frame of its own).
//  - a slice or part, queued or taken, only as a share of the handle of the
//    frame that gave it out: before a frame goes, its task takes back from
//    the queue whatever of its listing no task has taken, so the queue never
//    holds a handle alone.
//  - the walk, the root's handle, until it ends (parallel_walk::finish).
//  - under follow_links without an inode set, as it takes a directory or a
//    part handed over (its stack empty but for the part's own frame): the
//    directories above it, one at a time, opened from the root's handle
//    (chain_to) to read their identities, then closed.
// A task holds none when it asks the walk for more work (take_or_leave).
//
// Who may reach a directory, and at what cost: a directory is opened by the
// task that listed its parent, through the parent's handle, with one open;
// or, handed over as a directory_item, by the task that takes it, from the
// root's handle by its names, at a cost that grows with its depth. So only
// directories at most deepest_hand_over levels below the root are handed
// over; deeper ones stay with the task that found them (a frame it spilled
// is reached again by ".." from its cursor), and a walk costs a bounded
// number of opens per directory however deep the tree goes.
//
// The jobs of a task, one file each:
//   walk_task.cc           its turns: the work loop, the piece of work it
//                          holds, starting tasks and the walk itself;
//   task_descent.cc        the descent: opening, listing, counting, frames;
//   task_large_listing.cc  a large listing read in parts or sliced;
//   task_hand_over.cc      pending directories handed to other tasks;
//   task_spill.cc          the frame budget: give up, resume, climb back.
//
// Under a breakdown, a task's counts go to node_, the node of the nearest
// directory at the breakdown's depth or above; it adds them there whenever
// node_ changes (entering or leaving such a directory, taking new work) and
// at the end of each turn. Each frame, spilled frame and piece of work
// handed over carries its node.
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
#include <string_view>
#include <vector>

#include "folder_size/parallel/parallel_walk.h"
#include "folder_size/port/platform.h"
#include "folder_size/port/unique_dir_handle.h"

namespace sizewalk::folder_size {

// Starts a task of `walk` for each of `leases`, as hand_on told; those that
// cannot be started leave the walk at once (then the spawner's exception
// propagates).
void start_tasks(const std::shared_ptr<parallel_walk>& walk,
                 std::vector<descriptor_lease> leases);

// What walk_task::note_file is told of an entry besides its sizes.
struct noted_kind {
  bool regular = true;
  const file_identity* linked = nullptr;
};

class walk_task final {
 public:
  // A task of `walk` that may hold the descriptors of `lease`; `opens_root`:
  // the walk's first task, which waits for the walk's floor (and so comes
  // without a lease), then checks and opens the root before anything else.
  walk_task(std::shared_ptr<parallel_walk> walk, bool opens_root,
            descriptor_lease lease = {});
  walk_task(const walk_task&) = delete;
  walk_task& operator=(const walk_task&) = delete;

  // One turn of `task`: works until its slice of time is used (then spawns
  // its next turn), or until the walk has no more work for it (then it
  // leaves the walk, and the last task to leave ends it). Throws only
  // std::bad_alloc; any other exception ends the walk with GenericFailure.
  static void run(std::unique_ptr<walk_task> task);

 private:
  // Frames a task keeps open at most; the one more handle it may hold is the
  // directory being opened below the top frame. Its lease may allow fewer
  // (frames_allowed_).
  static constexpr std::size_t frame_budget = descriptors_per_task - 1;
  static_assert(frame_budget >= 2);
  static_assert(least_task_descriptors - 1 >= 2);
  // Entries read between two looks at the clock: a look costs some tens
  // of nanoseconds, an entry a system call; where every request is a round
  // trip (FUSE, NFS), 32 entries took tens of milliseconds, and turns that
  // long made the walk's windows (cold_reads.h) lumpy.
  static constexpr unsigned entries_between_clock_reads = 8;

  // The subdirectories listed in a directory, in listing order, and how
  // many of them the task has entered (or given away).
  struct pending_list {
    struct directory {
      std::size_t name_at;  // in names
      std::uint64_t ordinal;
    };
    std::string names;  // each NUL-terminated, one after the other
    std::vector<directory> entries;
    std::size_t next = 0;

    [[nodiscard]] std::size_t left() const noexcept {
      return entries.size() - next;
    }
    [[nodiscard]] const char* name_of(const directory& d) const noexcept {
      return names.c_str() + d.name_at;
    }
  };

  // A directory's first regular files have their metadata read by the task
  // that lists it; past these, the rest goes out to other tasks in slices.
  static constexpr std::size_t files_read_alone = 256;
  // A listing is split, where it can be, once this many records of it are
  // read (before its first slice).
  static constexpr std::uint64_t records_before_split = files_read_alone;

  // What a large listing gave to other tasks, or keeps for them
  // (task_large_listing.cc).
  struct listing_shares {
    // Read in parts: its records are numbered ordinal_base plus their
    // listing positions, and its files are never sliced.
    bool ranged = false;
    std::uint64_t ordinal_base = 0;
    bool handed_parts = false;   // some of its parts may still be queued
    std::size_t files_read = 0;  // regular files listed so far
    std::string slice_names;     // regular files awaiting metadata
    std::vector<std::uint64_t> slice_ordinals;  // where hard links are placed
    std::size_t slice_files = 0;
    bool handed_slices = false;  // some of its slices may still be queued
    // Once shared out: the tasks that look up its names, and, while this
    // frame reads a part of it, this task's seat among them.
    std::shared_ptr<shared_directory> shared;
    look_up_seat seat;
  };

  // One open directory of the task's path.
  struct frame {
    std::shared_ptr<const unique_dir_handle> handle;
    std::size_t path_len = 0;                // of path_, for this directory
    std::size_t key_len = 0;                 // of key_, for this directory
    std::unique_ptr<listing_reader> reader;  // set while it is being listed
    breakdown_node* node = nullptr;
    std::uint64_t next_ordinal = 0;
    pending_list pending;
    listing_shares shares;
  };

  // A frame given up to stay within the budget, with its pending
  // subdirectories: resumed once the task's stack is empty again, its
  // directory reached by ".." from the last one the task left (it is an
  // ancestor of that one), else again from the root.
  struct spilled_frame {
    std::string relative;  // names below the root
    walk_position at;
    file_identity identity;
    breakdown_node* node = nullptr;
    pending_list pending;
  };

  // How a piece of work left off: the turn's time is up (yield), the piece
  // is done and the task takes the next one (next_piece), or the task has
  // nothing more to do in this walk (stop).
  enum class outcome : std::uint8_t { yield, next_piece, stop };

  // walk_task.cc: the turns.
  // The first task, before it opens anything: leases the walk's floor, or
  // leaves `task` with the budget to run again once descriptors come back;
  // false then.
  [[nodiscard]] static bool lease_floor(std::unique_ptr<walk_task>& task);
  void take_lease(descriptor_lease lease) noexcept;
  // Whether it holds a seat among the tasks that look up a shared
  // directory's names (the walk parks none of its turns).
  [[nodiscard]] shared_directory* seated_in() const noexcept {
    if (seat_) return seat_.directory();
    return stack_.empty() ? nullptr : stack_.back().shares.seat.directory();
  }
  // What an open that fails for want of descriptors waits through: the
  // task's lease is what it holds, and the root's too while it is the
  // walk's one task.
  [[nodiscard]] descriptor_shortage out_of_descriptors() const noexcept {
    return descriptor_shortage(walk_->budget(),
                               lease_.size() + (walk_->alone() ? 1 : 0));
  }
  [[nodiscard]] outcome work();
  // Starts on the piece of work `taken`, or keeps reading the slice held.
  [[nodiscard]] outcome work_on_taken();
  [[nodiscard]] bool turn_over() noexcept;
  void release_all() noexcept;
  // Adds counts_ to node_ (if any) and to the walk's totals.
  void flush_counts() noexcept;
  // Makes `to` the node of the counts to come.
  void switch_node(breakdown_node* to) noexcept {
    if (to == node_) return;
    flush_counts();
    node_ = to;
  }
  // The node of a directory `name`, `level` levels below the root, inside
  // the directory counted into `parent`: a new one if the breakdown keeps
  // that level, else `parent`. Null without a breakdown.
  [[nodiscard]] breakdown_node* node_of(std::size_t level,
                                        std::string_view name,
                                        breakdown_node* parent);

  // task_descent.cc: the descent.
  void open_root();
  void open_item(directory_item item);
  // Reads the top frame's listing until its end or until the turn is up.
  [[nodiscard]] outcome list_top();
  void take_record(frame& f, const listing_record& record);
  [[nodiscard]] walk_position listing_failure_at(const frame& f) const;
  void end_listing(frame& f);
  void enter_next_subdirectory();
  // The open of `next`, of the top frame, failed for want of descriptors
  // (`code`): gives up every frame below the top, then tries again as long
  // as the budget says.
  [[nodiscard]] std::expected<unique_dir_handle, os_error> open_when_short(
      const pending_list::directory& next, os_error code);
  // Pushes the frame of the directory at path_ and key_, open as `handle`.
  void push_frame(std::shared_ptr<const unique_dir_handle> handle);
  void pop_frame();
  // Whether `opened`, just opened, is on another device than the root.
  [[nodiscard]] bool on_other_device(const unique_dir_handle& opened) const;
  // Counts one entry listed in `directory` (at `at`, whose path is
  // `dir_path`), a regular file (or, under entry_rule::all, a link or
  // another object), by its metadata; `ordinal`: its own, to place a file
  // with several names or report its metadata as unreadable; `dir_path`
  // is needed only for the largest files and for that report.
  void count_file(dir_handle directory, const char* name, std::uint64_t ordinal,
                  const walk_position& at, std::string_view dir_path);
  // The metadata of `name`, listed in `dir_path` at `at` plus `ordinal`,
  // could not be read: collected under error_rule::collect.
  void note_unreadable(std::string_view dir_path, const char* name,
                       const walk_position& at, std::uint64_t ordinal,
                       os_error code, bool followed = false);
  // Counts what the regular file (or, under entry_rule::all, other entry)
  // of these `stats` counts, as count_file does once it has read them.
  void count_stats(const file_stats& stats, const char* name,
                   std::uint64_t ordinal, const walk_position& at,
                   std::string_view dir_path);
  // Under follow_links: the link `name` of the top frame `f` (at `ordinal`),
  // taken as what it leads to: a directory to enter, or an entry to count.
  void take_link(frame& f, const char* name, std::uint64_t ordinal);
  // Whether chain_ is kept: links are followed and no inode set keeps any
  // directory from being met twice.
  [[nodiscard]] bool cuts_circles() const noexcept {
    return walk_->follows_links() && walk_->inodes() == nullptr;
  }
  // Under cuts_circles: whether `opened`, the directory of the level
  // key_.size() about to be entered, is one it lies in (a circle, which is
  // then neither counted nor entered, as du -L -l leaves it out); else it
  // joins chain_.
  [[nodiscard]] bool closes_circle(const unique_dir_handle& opened);
  // Under cuts_circles: chain_ for a directory at `relative` below the root
  // (handed over, so its ancestors are not known): the root and each
  // directory above it, reached again from the root by their names.
  void chain_to(std::string_view relative);
  // The stats of the entry `name` of `parent`: its own, or under
  // follow_links what it leads to.
  [[nodiscard]] std::expected<file_stats, os_error> entry_stats(
      dir_handle parent, const char* name) const noexcept {
    return walk_->follows_links() ? read_target_stats(parent, name)
                                  : read_file_stats(parent, name);
  }
  // Opens the directory `relative` below the root as the walk reaches it:
  // through links only under follow_links.
  [[nodiscard]] std::expected<unique_dir_handle, os_error> open_below_root(
      std::string_view relative) const noexcept {
    return open_directory_beneath(walk_->root_handle(), relative,
                                  walk_->follows_links());
  }
  // Whether a directory is read for its own metadata once it is met: its
  // size (entry_rule::all), its identity (an inode set).
  [[nodiscard]] bool reads_directories() const noexcept {
    return walk_->counts_all() || walk_->inodes() != nullptr;
  }
  // A directory met, of these `stats` (if they could be read): false when
  // the walk's inode set holds it already, and it is then neither counted
  // nor entered.
  [[nodiscard]] bool claims_directory(
      const std::expected<file_stats, os_error>& stats);
  // Under entry_rule::all, adds the size a directory of these `stats`
  // occupies itself to the counts of its node (made current already).
  void count_directory_size(const std::expected<file_stats, os_error>& stats);
  // What an entry of these stats counts, under the walk's size_rule.
  [[nodiscard]] std::uint64_t size_of(const file_stats& stats) const noexcept {
    switch (walk_->options().size) {
      case size_rule::allocated:
        return stats.allocated;
      case size_rule::count:
        return 1;
      case size_rule::apparent:
        break;
    }
    return stats.length;
  }
  // A regular file `file` counted in the directory `path` at `at` (in a
  // scan also a link or another entry; under list_entries any entry that
  // is no directory), `file.index` its ordinal in the listing: listed in
  // its node, its time kept, among the largest (regular files only), as the
  // options ask (keeps_details).
  // `timed`: whether its time counts here (not for a file placed by its
  // first name, whose time goes with its bytes).
  // `scanned`: what a scan keeps of it too. `kind.linked`: a file with
  // several names, placed by its first, under list_entries listed only
  // there.
  void note_file(std::string_view path, const walk_position& at,
                 folder_size_file file, bool timed = true,
                 const scanned_entry* scanned = nullptr, noted_kind kind = {});
  // Under list_entries, an entry that counts nothing (a link or another
  // object under entry_rule::files): listed with 0 bytes.
  void list_uncounted(dir_handle directory, const listing_record& record,
                      std::uint64_t ordinal);
  // A time seen in node_'s directory or below it.
  void note_time(file_time modified) noexcept {
    if (!newest_ || *newest_ < modified) newest_ = modified;
  }
  // An entry that is neither a regular file nor a directory: its time, when
  // times are kept.
  void note_other(dir_handle directory, const listing_record& record);
  // Hands the largest files found so far to the walk.
  void flush_largest();
  // A file with several names, under a breakdown with hard links once.
  void place_file(const file_identity& identity, std::uint64_t length,
                  std::uint64_t ordinal, const walk_position& at,
                  file_time modified, bool regular);
  void count_bytes(std::uint64_t length) noexcept {
    counts_.bytes += length;
    ++counts_.files;
  }

  // task_large_listing.cc: parts and slices.
  // Hands the rest of the top frame's listing, but for a first part that
  // it keeps, to other tasks in parts, if the listing can be read so and is
  // large enough.
  void split_listing(frame& f);
  void open_part(listing_part part);
  // Keeps `name`, a regular file of `f`, for a slice; hands the slice on
  // once full.
  void add_to_slice(frame& f, const char* name, std::uint64_t ordinal);
  void offer_slice(frame& f);
  // Counts the regular files `names` (as in stat_slice, with their
  // `ordinals` where hard links are placed) of `directory`, at `at`.
  void stat_names(dir_handle directory, const std::string& names,
                  const std::vector<std::uint64_t>& ordinals,
                  const walk_position& at, std::string_view dir_path);
  // Takes back one of `f`'s slices left in the queue and reads it, or
  // finds none left.
  void take_back_slice(frame& f);
  // Takes back one of `f`'s parts left in the queue and goes on reading it
  // through `f`'s handle; false once none is left.
  [[nodiscard]] bool take_back_part(frame& f);
  [[nodiscard]] outcome continue_slice(const stat_slice& s);

  // task_hand_over.cc: handing work over.
  // Hands the pending subdirectories of the frame nearest the root that has
  // any (a spilled one first; the top frame keeps one) to other tasks, if
  // they lie no deeper than deepest_hand_over.
  void hand_over_pending();
  // Whether the subdirectories of a directory `depth` levels below the root
  // may go to other tasks.
  [[nodiscard]] static bool hands_over_below(std::size_t depth) noexcept;
  // Queues `items` (or `slice`) and starts the tasks the walk asks for.
  void hand_on(std::vector<work_item> items);
  void hand_on(stat_slice slice);
  // Starts a task for the queue, if the walk has room, once this task gave
  // up its seat in a shared directory.
  void hand_on_freed_seat();
  // The items of `pending`'s directories from `first` on, below `relative`
  // at `at`, whose counts go to `node`.
  [[nodiscard]] static std::vector<work_item> items_of(
      std::string_view relative, const walk_position& at,
      const pending_list& pending, std::size_t first, breakdown_node* node);
  // The path below the root and the position of a frame's directory.
  [[nodiscard]] std::string_view relative_of(const frame& f) const;
  [[nodiscard]] walk_position position_of(const frame& f) const;

  // task_spill.cc: the frame budget.
  // Gives up the oldest frame, which has pending subdirectories.
  void spill_oldest();
  void resume_spilled();
  // The spilled frame's directory by ".." from cursor_, if that works.
  [[nodiscard]] std::shared_ptr<const unique_dir_handle> climb_back(
      const spilled_frame& target);
  // The last frame is leaving while frames wait spilled: keeps its handle
  // as the cursor.
  void keep_cursor(frame& last);

  std::shared_ptr<parallel_walk> walk_;
  bool opens_root_;
  descriptor_lease lease_;
  std::size_t frames_allowed_ = 0;  // lease_.size() - 1, at most frame_budget
  std::vector<frame> stack_;
  std::string path_;   // of the top frame's directory
  walk_position key_;  // of the top frame's directory
  std::unique_ptr<listing_reader> spare_reader_;

  std::vector<spilled_frame> spilled_;  // the deepest last
  // Only while stack_ is empty; cursor_depth_ is its position's length.
  std::shared_ptr<const unique_dir_handle> cursor_;
  std::size_t cursor_depth_ = 0;

  // Work taken from the walk, only while stack_ is empty: a directory or a
  // part to open, or a slice being read.
  std::optional<work_item> taken_;
  std::size_t slice_at_ = 0;    // in its names
  std::size_t slice_name_ = 0;  // how many of them were read
  // The slice's directory, opened by this task.
  unique_dir_handle slice_handle_;
  // The seat that came with the part or slice taken (a part's goes to its
  // frame), and the entries counted this turn by looking up names in
  // shared directories.
  look_up_seat seat_;
  std::uint64_t shared_entries_ = 0;

  // Under cuts_circles: the identities of the directories of key_'s levels,
  // the root first, down to the top frame's (or the one being entered).
  std::vector<file_identity> chain_;

  walk_counts counts_;              // not yet added to the walk's
  breakdown_node* node_ = nullptr;  // of counts_
  // Details of node_ not yet added to it (keeps_details): its own files
  // listed, and the newest time seen.
  std::vector<folder_size_file> listed_;
  std::vector<scanned_entry> scanned_;  // in a scan, one for each of listed_
  std::vector<linked_name> linked_;     // of listed_, under list_entries
  std::optional<file_time> newest_;
  // The largest files this task found since its last flush_largest: a heap
  // as parallel_walk::keep_largest keeps one.
  std::vector<folder_size_file> largest_;
  std::chrono::steady_clock::time_point turn_start_;
  std::chrono::steady_clock::time_point turn_end_;
};

}  // namespace sizewalk::folder_size
