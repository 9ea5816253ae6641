// folder_size_walk: one folder's totals with the counting choices of
// folderSize, walked by many small tasks at once, so that one big tree uses
// every core it is given.
//
// The file-system rules are the sequential walker's: links below the root are
// never followed (the root is followed when it is a link), every directory is
// opened relative to an open directory without following a link on the way,
// trees past PATH_MAX are walked. Only the platform seam (platform.h) is
// called, so the same split runs on every platform.
//
// The walk is split into tasks of one directory (or one part of a very
// large directory's listing, read through a handle of its own where the
// platform allows it, else one slice of the files it lists), which are
// given to the task_spawner; at most
// folder_size_options::max_tasks of them run at once. A task hands its worker
// back after about a millisecond of work (spawning what is left), so that work
// queued behind the walk still starts within a few milliseconds. A task
// keeps to its own part of the tree, opening each subdirectory relative to
// its parent's handle, and hands pending directories to others only when a
// task more may run, and only near the root; a handed directory is reopened
// from the root's handle name by name, never through a link.
// Descriptors: at most descriptors_per_task per task of the walk (running,
// or queued for its next turn) plus the root's handle, leased from one
// budget that every walk of the process shares (descriptor_budget.h): past
// it a walk starts fewer tasks, keeps fewer frames, or waits before it
// opens its root; memory grows with the width of the walk front, not with
// the tree.
//
// With a depth, the totals of each directory down to it come from the same
// walk: a task adds its counts to the nearest directory at that depth or
// above (at most once per such directory it enters or leaves, not per
// file), and every piece of work handed over carries that directory. Under
// hard_link_rule::once, a file with several names is counted in the
// directory of its first name in walk order (the order of walk_position),
// however the work was split.
//
// Totals are get_folder_size's for the same tree with the default options:
// the file-system rules and the failure reported are the sequential
// walker's. Under error_rule::fail, once a failure is known, work after it
// in walk order may be skipped, never work before it.
//
// Thread-safety: start() on any thread; cancel() and progress() on any
// thread at any time, also after the end.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/addon_error.h"
#include "common/move_only_function.h"
#include "folder_size/parallel/inode_set.h"
#include "folder_size/port/platform.h"
#include "folder_size/walk_error.h"

namespace sizewalk::folder_size {

enum class hard_link_rule : std::uint8_t {
  each,  // every name counted, as get_folder_size
  once,  // a (device, inode) counted once: a file with several names, or
         // under follow_links one met through links too
};

enum class size_rule : std::uint8_t {
  apparent,   // the file's length
  allocated,  // what the file occupies on disk
  count,      // 1: the bytes tell how many entries were counted (du --inodes)
};

// Which entries count their own size.
enum class entry_rule : std::uint8_t {
  files,  // regular files only, as get_folder_size
  all,    // every entry: directories (the root among them), symbolic links
          // and others too, as du
};

enum class error_rule : std::uint8_t {
  fail,     // the first failure in walk order ends the walk
  collect,  // failures are recorded and the walk goes on; so is an entry
            // whose metadata cannot be read (passed over in silence under
            // fail, as get_folder_size passes it over)
};

// Whether a walk finds its width from what its turns show (cold_reads.h):
// more tasks than max_tasks while they wait and it pays, fewer while they
// spin.
enum class cold_rule : std::uint8_t {
  detect,  // found by the walk's width_controller
  always,  // the widest, every turn on the blocking threads: for tests, and
           // to see its cost warm
  never,   // max_tasks, as given
};

struct folder_size_options {
  hard_link_rule hard_links = hard_link_rule::each;
  size_rule size = size_rule::apparent;
  // Directories on another device than the root's are neither counted nor
  // entered.
  bool one_file_system = false;
  // Glob patterns over one entry name (*, ?, [...] with ranges and a leading
  // ! or ^ to negate); a matching entry below the root is neither counted
  // nor entered.
  std::vector<std::string> exclude;
  error_rule errors = error_rule::fail;
  // How many tasks of this walk may run at once, on the spawner's
  // processors; 0 reads as 1. Tasks that wait for reads may run on the
  // spawner's blocking threads beyond these (cold_rule).
  std::size_t max_tasks = 1;
  // With a value (at most max_breakdown_depth): the totals of every
  // directory down to this many levels below the root, as well
  // (folder_size_totals::breakdown), from the same walk.
  std::optional<std::size_t> depth;
  cold_rule cold = cold_rule::detect;
  // A width to keep rather than find (cold_reads.h): this many tasks at
  // once, past max_tasks on the spawner's blocking threads for turns that
  // wait. For tests and benchmarks.
  std::optional<std::size_t> width;  // Each node of the breakdown (the root's
                                     // among them, also without a
  // depth) lists its own regular files, those directly in it: all of them
  // with all_files, else the largest this many and the sum of the rest.
  std::optional<std::size_t> files;
  // Each node (and listed file) also carries its newest modification time:
  // that of the directory itself and of every entry counted or met below it
  // (links and other non-directories by their own time).
  bool modified_times = false;
  // Listed files also carry the bytes they occupy on disk, whatever `size`.
  bool allocated_too = false;
  // The walk's largest this many regular files, with their paths (0: none).
  std::size_t largest_files = 0;
  entry_rule entries = entry_rule::files;
  // With a set: every object met (directories, and files with one name too)
  // is recorded in it, and one that is recorded already, by this walk or by
  // another given the same set, is neither counted nor entered (a file with
  // several names counts once, as under hard_link_rule::once). Walks of
  // several roots given one set one after the other count each object in
  // the first root that holds it, as du does over several paths.
  std::shared_ptr<inode_set> inodes;
  // Glob patterns (name_pattern's) over an entry's path below the root: the
  // root's path as given joined with the names below it; an entry matches
  // when a pattern matches that whole path or the part after any separator
  // (as du's --exclude), and is then neither counted nor entered. The root
  // too: a walk whose root matches counts nothing (its directories 0).
  std::vector<std::string> exclude_paths;
  // The result is the scan in ncdu's JSON format (folder_size_totals::
  // ncdu_scan, ncdu_scan.h) rather than the breakdown; the walk should list
  // every file, to every depth (a listed file keeps its allocated bytes and
  // its time whatever allocated_too and modified_times say, and its
  // scanned_entry). Under entry_rule::all, links and other entries are
  // listed too, and each directory keeps its own entry
  // (folder_size_node_details::own).
  bool ncdu_scan = false;
  // Symbolic links below the root are followed, as du -L follows them: a
  // link counts (and is entered) as what it leads to, and a link that leads
  // nowhere is an entry whose metadata cannot be read. A directory that the
  // walk lies in already (a circle) is not entered again through a link;
  // with an inode set, no directory is met twice anyway. Under
  // hard_link_rule::once a file met by several ways (names or links)
  // counts once.
  bool follow_links = false;
  // A breakdown's children and listed files come in their directory's
  // listing order (the walk's, du's), each with its `index` among them,
  // rather than largest first.
  bool listing_order = false;
  // With files: every entry that is not a directory is listed (links,
  // sockets, FIFOs, devices too), each with what it counted (0 for what
  // counts nothing under entry_rule::files), and a file with several names
  // only under the name it is counted by (its first in walk order, under
  // hard_link_rule::once or an inode set): du -a's entries. Not in a scan,
  // which lists every name of every entry with its inode itself.
  bool list_entries = false;
};

// folder_size_options::files for every file of each directory.
inline constexpr std::size_t all_files = SIZE_MAX;

// The deepest breakdown asked for; a directory deeper than this is summed
// into its ancestor at this depth.
inline constexpr std::size_t max_breakdown_depth = 4096;

inline constexpr std::size_t descriptors_per_task = 8;

// A failure met and passed over under error_rule::collect.
struct collected_error {
  system_failure failure;  // its path, errno, code and reason
  std::string message;     // walk_error_text of the failure
};
// Under error_rule::collect, an entry whose metadata could not be read is a
// collected_error too, whose failure's syscall is this (Node's fs.lstat).
inline constexpr std::string_view metadata_syscall = "lstat";
// The same for a link below the root that could not be followed (under
// follow_links): fs.stat's, whose ENOENT tells a link that leads nowhere.
inline constexpr std::string_view followed_syscall = "stat";

// What a walk counts, over the whole tree, below one directory of a
// breakdown, or so far: the three numbers every result of folderSize has.
struct walk_counts {
  std::uint64_t bytes = 0;  // modulo 2^64, as get_folder_size
  std::uint64_t files = 0;  // regular files
  std::uint64_t directories =
      0;  // directories, the one counted from among them
};

// A regular file of a node's listing or of the walk's largest files: its
// bytes under the walk's size rule; `allocated` and `modified` only under
// allocated_too and modified_times.
struct folder_size_file {
  std::string name;  // its name, or its path among the largest files
  std::uint64_t bytes = 0;
  std::uint64_t allocated = 0;
  file_time modified;
  // Its place in its directory's listing: during the walk the listing's
  // ordinal, in a result under listing_order its rank among the node's
  // children and listed files.
  std::uint64_t index = 0;
};

// What a scan (folder_size_options::ncdu_scan) keeps of a listed entry
// beside its folder_size_file: its place in its directory's listing (the
// walk's order), its inode and number of names (an inode only where it has
// more than one), and what it is (a link or another entry under
// entry_rule::all). Apart, so that a listing without a scan costs no more.
struct scanned_entry {
  std::uint64_t ordinal = 0;
  std::uint64_t inode = 0;
  std::uint32_t links = 1;
  entry_kind kind = entry_kind::regular;
};

// A directory's own entry, as a scan writes it: its place in its parent's
// listing, its own length, bytes on disk, device and time.
struct directory_entry {
  std::uint64_t ordinal = 0;
  std::uint64_t length = 0;
  std::uint64_t allocated = 0;
  std::uint64_t device = 0;
  file_time modified;
};

// What folder_size_options::files and modified_times add to a node. The
// listed files come largest first, then by name (as children); `rest` sums
// those left out past the largest K (its `directories` 0).
struct folder_size_node_details {
  std::vector<folder_size_file> files;
  walk_counts rest;
  std::optional<file_time> modified;  // none: nothing had a time to read
  // In a scan: files[i]'s scanned_entry is scanned[i]; under
  // entry_rule::all also the directory's own entry (none where its metadata
  // could not be read).
  std::vector<scanned_entry> scanned;
  std::optional<directory_entry> own;
};

// One directory of a breakdown: its own regular files and everything below
// it, counted under the walk's options (a directory that is excluded, on
// another device or not counted has no node; one that could not be listed
// has one, with what was counted of it). Regular files are no nodes.
struct folder_size_node : walk_counts {
  std::string name;  // the entry's name, valid UTF-8 (U+FFFD for other bytes)
  // Under listing_order, its rank among its parent's children and listed
  // files, in the listing's order.
  std::uint64_t index = 0;
  // Its subdirectories down to the breakdown's depth (none at that depth):
  // `bytes` descending, then `name` in UTF-16 code-unit order (in listing
  // order under listing_order).
  std::vector<folder_size_node>
      children;  // With folder_size_options::files or modified_times.
  std::unique_ptr<folder_size_node_details> details;
};

// The walk's counts, the root among its directories.
struct folder_size_totals : walk_counts {
  std::vector<collected_error> errors;  // in walk order
  // With folder_size_options::depth (or files, or modified_times: then a
  // breakdown of depth 0): the root's node (its name empty, its counts the
  // totals above).
  std::optional<folder_size_node> breakdown;
  // With largest_files: the largest regular files, largest first, then by
  // path; each name a path as the root's entries show it.
  std::vector<folder_size_file> largest_files;
  // With folder_size_options::ncdu_scan: the root directory's array of the
  // scan (then `breakdown` is none). Shared, so that a JavaScript Buffer can
  // hold its bytes rather than a copy of them.
  std::shared_ptr<const std::string> ncdu_scan;
  // What the options asked the result to show: the breakdown's children
  // (depth), listed files, their allocated bytes, modification times.
  struct shown {
    bool children = true;
    bool files = false;
    bool allocated = false;
    bool modified = false;
    bool largest = false;
    bool index = false;  // listing_order
  } shows;
};

// How a walk ends: its totals, or its failure (with the system's fields when
// the system refused a directory, the root included).
using walk_outcome = std::expected<folder_size_totals, walk_failure>;

// Where a walk's tasks run. spawn() may be called from any thread, also from
// inside a spawned task; the work runs later on some thread, or is dropped
// unrun when the spawner is shut down (at process exit).
// spawn_blocking() runs work that is expected to wait in the kernel more
// than it computes on threads beyond the processors, of which
// blocking_threads() tells how many there are; by default there are none and
// it is spawn().
class task_spawner {
 public:
  virtual ~task_spawner() = default;
  virtual void spawn(move_only_function<void()> work) = 0;
  virtual void spawn_blocking(move_only_function<void()> work) {
    spawn(std::move(work));
  }
  [[nodiscard]] virtual std::size_t blocking_threads() const noexcept {
    return 0;
  }
};

class folder_size_walk {
 public:
  // Called exactly once, on the thread that ends the walk, after every task
  // of the walk has ended and every descriptor of it is closed. With
  // error_rule::fail, a failure of the walk is what get_folder_size would
  // give for the same tree (the first one in walk order, however the work
  // was split), after the same line was written to standard error.
  // "Path does not exist" and "Path is not a directory" end the walk under
  // either rule. A cancelled walk ends with addon_status::Cancelled; a task
  // that threw (anything but std::bad_alloc, which reaches the spawner)
  // ends it with GenericFailure "Panic in async function", as a throwing
  // get_folder_size task does. Must not throw. Never called if the spawner
  // drops a task of the walk unrun.
  using done_callback = move_only_function<void(walk_outcome)>;

  // Spawns the walk's first task and returns at once; the root is checked
  // there. `spawner` is kept alive by the walk until it ends. Throws what
  // the spawner throws for that first task (then `done` is never called).
  [[nodiscard]] static std::shared_ptr<folder_size_walk> start(
      std::string root, folder_size_options options,
      std::shared_ptr<task_spawner> spawner, done_callback done);

  // Asks the walk to stop: no new directory is opened, running tasks stop at
  // their next entry, and `done` follows promptly.
  virtual void cancel() noexcept = 0;
  // What has been counted so far; each count only grows during a walk.
  [[nodiscard]] virtual walk_counts progress() const noexcept = 0;

  virtual ~folder_size_walk() = default;
};

}  // namespace sizewalk::folder_size
