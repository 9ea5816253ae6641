// The platform seam of the walk: how a directory is opened and listed, how an
// entry's own metadata is read, and the operating system's error text.
// Everything above this file is free of platform calls. Errors are errno
// values; nothing here throws except on exhausted memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "folder_size/unique_fd.h"

namespace sizewalk::folder_size {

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

// Which object a descriptor refers to, to recognise a directory again.
struct file_identity {
  std::uint64_t device;
  std::uint64_t inode;
  bool operator==(const file_identity&) const = default;
};

// Directory handle that a relative open or query starts from.
using dir_handle = int;
inline constexpr dir_handle current_dir = -100;  // AT_FDCWD

// Opens a directory for listing. `name` is relative to `parent` (or a path
// resolved against the current directory when parent is current_dir).
// follow_link=false refuses a symbolic link (ELOOP) instead of entering it;
// a non-directory is refused with ENOTDIR and is never opened, so a FIFO
// cannot block. Returns the descriptor or errno.
[[nodiscard]] std::expected<unique_fd, int> open_directory(
    dir_handle parent, const char* name, bool follow_link) noexcept;

// Reads metadata of `name` relative to `parent`, following a final symbolic
// link or not. Returns it or errno.
[[nodiscard]] std::expected<file_metadata, int> read_metadata(
    dir_handle parent, const char* name, bool follow_link) noexcept;

// Identity of the object behind an open descriptor. Returns it or errno.
[[nodiscard]] std::expected<file_identity, int> read_identity(int fd) noexcept;

// One raw listing record: a NUL-terminated name (valid until the next read
// of the same listing_reader) and the kind the listing tells, often without
// a query. The name's length is left to whoever needs it.
struct listing_record {
  const char* name;
  entry_kind kind;
};

// Reads a directory's records in large batches through one descriptor that
// it does not own. "." and ".." are skipped.
class listing_reader final {
 public:
  static constexpr std::size_t buffer_size = 32 * 1024;

  listing_reader();
  listing_reader(listing_reader&&) noexcept = default;
  listing_reader& operator=(listing_reader&&) noexcept = default;
  listing_reader(const listing_reader&) = delete;
  listing_reader& operator=(const listing_reader&) = delete;

  // Starts over on a new descriptor; keeps the buffer.
  void reset(int fd) noexcept;

  enum class status : std::uint8_t { record, end, failed };
  // Next record into `out`. On failed, error() tells the errno; the listing
  // is then at its end.
  [[nodiscard]] status next(listing_record& out) noexcept;
  [[nodiscard]] int error() const noexcept { return error_; }

 private:
  std::unique_ptr<char[]> buffer_;
  int fd_ = -1;
  std::size_t used_ = 0;
  std::size_t offset_ = 0;
  int error_ = 0;
  bool ended_ = false;
};

// The C library's description of an errno value.
[[nodiscard]] std::string os_error_message(int code);

}  // namespace sizewalk::folder_size
