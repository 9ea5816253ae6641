// The platform seam of the walk: how a directory is opened and listed, how an
// entry's own metadata is read, and the operating system's error codes and
// their text; how a path is joined is a rule of text (path_rules.h). Declared
// here (with the handle in dir_handle.h) and implemented by one file per
// platform (platform_linux.cc, platform_win.cc); everything above is free of
// platform calls, headers and error constants.
// Nothing here throws except on exhausted memory. Any thread may call these
// functions; a listing_reader belongs to one thread at a time.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "folder_size/port/dir_handle.h"
#include "folder_size/port/path_rules.h"  // how a path is joined
#include "folder_size/port/unique_dir_handle.h"

namespace sizewalk::folder_size {

// An operating system's error code: errno on Linux, GetLastError() on
// Windows; 0 is no error. Only this seam knows what a value means; above it
// a code is carried and shown as "(os error N)".
using os_error = int;

// An I/O failure: an operating-system error code, or a failure of our own
// with a fixed description.
struct io_failure {
  std::optional<os_error> os_code;
  std::string_view description;  // used when os_code is empty; static text

  static io_failure from_os(os_error code) noexcept { return {code, {}}; }
};

// How the functions that take a whole path refuse one with a NUL byte inside:
// the system would see the text cut at the NUL, which names another path.
inline constexpr io_failure path_with_nul{
    std::nullopt, "file name contained an unexpected NUL byte"};

// Whether `path` has a NUL byte inside, for which path_with_nul is the answer.
[[nodiscard]] inline bool holds_nul(std::string_view path) noexcept {
  return path.find('\0') != std::string_view::npos;
}

// The outcome of a call that fails with an os_error, as one that fails with
// an io_failure.
template <class T>
[[nodiscard]] std::expected<T, io_failure> as_io_failure(
    std::expected<T, os_error>&& outcome) noexcept {
  if (!outcome) return std::unexpected(io_failure::from_os(outcome.error()));
  return std::move(*outcome);
}

enum class entry_kind : std::uint8_t {
  directory,
  symlink,
  regular,
  other,    // devices, pipes, sockets
  unknown,  // the listing did not say; metadata must be read to know
};

struct file_metadata {
  entry_kind kind;  // never unknown
  std::uint64_t length;
};

// Which object a handle refers to, to recognise a directory again.
struct file_identity {
  std::uint64_t device;
  std::uint64_t inode;
  bool operator==(const file_identity&) const = default;
};

// Opens the directory `name` of `parent` for listing. follow_link=false
// refuses a symbolic link instead of entering it; a non-directory is refused
// and never opened, so a FIFO cannot block. Both refusals satisfy
// is_not_a_directory. Returns the owned handle or the error.
[[nodiscard]] std::expected<unique_dir_handle, os_error> open_directory(
    dir_handle parent, const char* name, bool follow_link) noexcept;

// As open_directory, for a whole path as the caller wrote it (relative ones
// resolved against the current directory, once). A path with a NUL inside is
// refused with path_with_nul.
[[nodiscard]] std::expected<unique_dir_handle, io_failure> open_directory_path(
    const std::string& path, bool follow_link) noexcept;

// Opens the parent of the open directory `dir` (its ".."), without following
// a link. Whether that is the directory it was opened from is for the caller
// to check by identity.
[[nodiscard]] std::expected<unique_dir_handle, os_error> open_parent(
    dir_handle dir) noexcept;

// Whether open_directory or open_parent failed with `code` because the name
// is no directory (or a link it was told not to follow): the kind of the
// object changed since it was listed.
[[nodiscard]] bool is_not_a_directory(os_error code) noexcept;

// Whether an open failed with `code` because the process (or the system)
// has no descriptor to spare: a failure that may pass once others close.
[[nodiscard]] bool is_out_of_descriptors(os_error code) noexcept;

// How many files the process may have open at once (Linux: the soft
// RLIMIT_NOFILE), or none when no such limit applies (none set; Windows,
// whose handles have none of the kind).
[[nodiscard]] std::optional<std::size_t> open_file_limit() noexcept;

// How many files the process has open right now (Linux: the entries of
// /proc/self/fd; when not one is left to list them with, the limit itself),
// or none when that cannot be told (no /proc; Windows, which has no limit).
// Other threads may open and close meanwhile: a snapshot.
[[nodiscard]] std::optional<std::size_t> open_file_count() noexcept;

// Reads metadata of `name` relative to `parent`, following a final symbolic
// link or not. Returns it or the error.
[[nodiscard]] std::expected<file_metadata, os_error> read_metadata(
    dir_handle parent, const char* name, bool follow_link) noexcept;

// As read_metadata, for a whole path as the caller wrote it. A path with a
// NUL inside names nothing and is refused with path_with_nul.
[[nodiscard]] std::expected<file_metadata, io_failure> read_path_metadata(
    const std::string& path, bool follow_link) noexcept;

// Identity of the object behind an open handle. Returns it or the error.
[[nodiscard]] std::expected<file_identity, os_error> read_identity(
    dir_handle handle) noexcept;

// Opens the directory behind the open handle `dir` once more: a handle of
// its own, so that threads using the two share no open file's state (its
// reference count, its position). Returns the owned handle or the error.
[[nodiscard]] std::expected<unique_dir_handle, os_error> open_same_directory(
    dir_handle dir) noexcept;

// Opens the directory at `relative` below the open directory `root`:
// names as listed, joined by the platform's separator ('/' on Linux, '\\'
// on Windows), never "." or "..", and not empty. No symbolic link is
// followed on the way or at the end (refused as is_not_a_directory) unless
// `follow_links` (a walk that follows links below its root, which may lead
// anywhere), and no length limit applies to `relative` as a whole. Returns
// the owned handle or the error of the first name that could not be opened.
[[nodiscard]] std::expected<unique_dir_handle, os_error> open_directory_beneath(
    dir_handle root, std::string_view relative,
    bool follow_links = false) noexcept;

// A modification time as the system keeps it: seconds since 1970-01-01 UTC
// (negative before) and the nanoseconds past them, ordered as time is.
//
// Without padding: libc++ 16's std::expected keeps its has-a-value flag in
// the tail padding of its value, and a value returned by a function into it
// is written whole, padding and all, which clears the flag; read_modified
// then seemed to fail on every directory (libc++ 18 mended it).
struct file_time {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // 0 to 999'999'999
  std::uint32_t unused = 0;       // always 0, in place of the padding
  auto operator<=>(const file_time&) const = default;
};
static_assert(std::has_unique_object_representations_v<file_time>,
              "file_time must have no padding (see above)");

// The modification time of the object behind an open handle (a directory
// of the walk). Returns it or the error.
[[nodiscard]] std::expected<file_time, os_error> read_modified(
    dir_handle handle) noexcept;

// What the counting choices need to know of one entry: its own metadata
// (never a link's target), the bytes it occupies on disk, which object it
// is and how many names it has.
struct file_stats {
  entry_kind kind;  // never unknown
  std::uint64_t length;
  std::uint64_t allocated;  // st_blocks * 512 on Linux; AllocationSize
  file_identity identity;
  std::uint64_t links;
  file_time modified;  // its own, a link's never its target's
};

// Reads `name`'s file_stats relative to `parent`, without following a final
// symbolic link. Returns them or the error.
[[nodiscard]] std::expected<file_stats, os_error> read_file_stats(
    dir_handle parent, const char* name) noexcept;

// As read_file_stats, following a final symbolic link: the stats of what
// `name` leads to, for a walk that follows links below its root. A link
// that leads nowhere fails (ENOENT), one that leads round in a circle too
// (ELOOP).
[[nodiscard]] std::expected<file_stats, os_error> read_target_stats(
    dir_handle parent, const char* name) noexcept;

// As read_file_stats, for a whole path as the caller wrote it, following a
// final symbolic link or not: a walk's root, whose "." cannot be looked at
// when it is readable but not searchable.
[[nodiscard]] std::expected<file_stats, os_error> read_path_stats(
    const std::string& path, bool follow_link) noexcept;

// One raw listing record: a NUL-terminated name (valid until the next read
// of the same listing_reader) and the kind the listing tells, often without
// a query. Where the platform's listing records the entry's own metadata in
// full (Windows), `length` holds its length and `kind` is that metadata's
// kind, never unknown: the walk then queries nothing for the entry. Linux
// lists only the kind (d_type), and leaves `length` empty. `allocated` comes
// with `length`, from the same record. The name's length
// is left to whoever needs it.
struct listing_record {
  const char* name;
  entry_kind kind;
  std::optional<std::uint64_t> length;
  std::uint64_t allocated = 0;  // with `length`: the bytes it occupies
  file_time modified;           // with `length`: its modification time
  // Where the record sits in a listing read in ranges (listing_reader's
  // positions); 0 otherwise.
  std::uint64_t position = 0;
};

// A part of a listing: the records whose positions lie in [begin, end).
struct listing_range {
  std::uint64_t begin = 0;
  std::uint64_t end = UINT64_MAX;
};

// Whether the listing of `dir`, a directory whose listing has reached
// `reached` (a listing_reader's position()), can be read in ranges by
// several handles at once, and if so the end of its positions. The positions
// are then spread evenly over [0, end) in listing order, so that equal
// ranges hold about equal numbers of records. Linux: ext4's hash-indexed
// directories, whose positions are hashes of the names; nothing elsewhere.
[[nodiscard]] std::optional<std::uint64_t> listing_positions_end(
    dir_handle dir, std::uint64_t reached) noexcept;

// Reads a directory's records in large batches through one handle that it
// does not own. "." and ".." are skipped.
class listing_reader final {
 public:
  static constexpr std::size_t buffer_size = 32 * 1024;

  listing_reader();
  listing_reader(listing_reader&&) noexcept = default;
  listing_reader& operator=(listing_reader&&) noexcept = default;
  listing_reader(const listing_reader&) = delete;
  listing_reader& operator=(const listing_reader&) = delete;

  // Starts over on a new handle; keeps the buffer. The same on every
  // platform.
  void reset(dir_handle handle) noexcept {
    handle_ = handle;
    used_ = 0;
    offset_ = 0;
    error_ = 0;
    ended_ = false;
    range_ = {};
    position_ = 0;
    seek_pending_ = false;
    first_after_seek_ = false;
  }
  // Starts over on a new handle, reading only the records of `range` of a
  // listing that can be read in ranges (listing_positions_end). Each handle
  // read this way must be one of its own: the position is the open file's.
  void reset(dir_handle handle, listing_range range) noexcept {
    reset(handle);
    range_ = range;
    position_ = range.begin;
    seek_pending_ = true;
  }
  // Ends the listing before the first record at `end` or past it.
  void limit(std::uint64_t end) noexcept { range_.end = end; }
  // The position of the next record: a range that begins here starts with
  // it. A record's own position is known once the record before it has been
  // read; the first one read after a range's start is given the range's
  // begin.
  [[nodiscard]] std::uint64_t position() const noexcept { return position_; }

  enum class status : std::uint8_t { record, end, failed };
  // Next record into `out`. On failed, error() tells the error; the listing
  // is then at its end.
  [[nodiscard]] status next(listing_record& out) noexcept;
  [[nodiscard]] os_error error() const noexcept { return error_; }

 private:
  // What any batch-reading platform needs: the batch and where in it the
  // next record starts.
  std::unique_ptr<char[]> buffer_;
  dir_handle handle_ = dir_handle::none;
  std::size_t used_ = 0;
  std::size_t offset_ = 0;
  os_error error_ = 0;
  bool ended_ = false;
  listing_range range_;
  std::uint64_t position_ = 0;
  bool seek_pending_ = false;      // the range's start is still to be sought
  bool first_after_seek_ = false;  // no record read since
};

// What the calling thread has used so far: its processor time, how often it
// gave the processor up to wait (for a read, a reply, a lock), how often it
// was made to give it up (preempted), and the blocks it read from storage.
// Two readings around a stretch of work tell whether the thread computed or
// waited through it.
struct thread_usage {
  std::uint64_t cpu_ns = 0;
  std::uint64_t waits = 0;
  std::uint64_t preemptions = 0;
  std::uint64_t reads = 0;
};

// The calling thread's usage; nothing where the platform does not tell
// (Windows: a walk there keeps to its cores).
[[nodiscard]] std::optional<thread_usage> read_thread_usage() noexcept;

// Hands the memory the process has freed back to the system, where the
// allocator would keep it resident otherwise (glibc: malloc_trim), so that a
// large result just let go leaves room for what comes next. Takes some
// milliseconds on a large heap: for after a large result only. Does nothing
// where the allocator gives memory back by itself or cannot be asked.
void return_free_memory() noexcept;

// The system's description of an error code.
[[nodiscard]] std::string os_error_message(os_error code);

// An error code as Node's fs errors name it: `errno` in libuv's numbering
// (negative: -errno on POSIX, libuv's own numbers on Windows) and its `code`
// ("EACCES"); a code libuv does not know is "UNKNOWN", with -errno on POSIX
// and libuv's UNKNOWN number on Windows. Static text; any thread.
struct node_error_name {
  std::int32_t errno_value;
  std::string_view code;
};
[[nodiscard]] node_error_name node_error_of(os_error code) noexcept;

// The code with which listing a path that names no directory fails
// (ENOTDIR, ERROR_DIRECTORY).
[[nodiscard]] os_error not_a_directory_code() noexcept;

}  // namespace sizewalk::folder_size
