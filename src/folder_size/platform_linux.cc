// Linux side of the seam: openat, fstatat and getdents64.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "folder_size/platform.h"

namespace sizewalk::folder_size {
namespace {

entry_kind kind_of_mode(mode_t mode) noexcept {
  if (S_ISDIR(mode)) return entry_kind::directory;
  if (S_ISLNK(mode)) return entry_kind::symlink;
  if (S_ISREG(mode)) return entry_kind::regular;
  return entry_kind::other;
}

// DT_UNKNOWN stays apart from other: some file systems leave the type out, and then only
// read_metadata can tell.
entry_kind kind_of_dtype(unsigned char type) noexcept {
  switch (type) {
    case DT_DIR:
      return entry_kind::directory;
    case DT_LNK:
      return entry_kind::symlink;
    case DT_REG:
      return entry_kind::regular;
    case DT_UNKNOWN:
      return entry_kind::unknown;
    default:
      return entry_kind::other;
  }
}

}  // namespace

// The header spells the value as a plain number and so needs no <fcntl.h>; the build stops here if
// the two differ.
static_assert(current_dir == AT_FDCWD);

std::expected<unique_fd, int> open_directory(dir_handle parent,
                                             const char* name,
                                             bool follow_link) noexcept {
  // O_CLOEXEC keeps the descriptor from being inherited by a program the process executes.
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (!follow_link) flags |= O_NOFOLLOW;
  for (;;) {
    const int fd = ::openat(parent, name, flags);
    if (fd >= 0) return unique_fd(fd);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<file_metadata, int> read_metadata(dir_handle parent,
                                                const char* name,
                                                bool follow_link) noexcept {
  struct stat st;
  if (::fstatat(parent, name, &st, follow_link ? 0 : AT_SYMLINK_NOFOLLOW) !=
      0) {
    return std::unexpected(errno);
  }
  // For a link that is not followed, st_size is the length of its target's path.
  return file_metadata{kind_of_mode(st.st_mode),
                       static_cast<std::uint64_t>(st.st_size)};
}

std::expected<file_identity, int> read_identity(int fd) noexcept {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  return file_identity{static_cast<std::uint64_t>(st.st_dev),
                       static_cast<std::uint64_t>(st.st_ino)};
}

listing_reader::listing_reader() : buffer_(new char[buffer_size]) {}

// Needed before the first next(), since fd_ starts at -1. The descriptor is not rewound, so
// listing goes on from its current position, and the previous one is not closed.
void listing_reader::reset(int fd) noexcept {
  fd_ = fd;
  used_ = 0;
  offset_ = 0;
  error_ = 0;
  ended_ = false;
}

// Hands out records from the buffer and calls the kernel only once offset_ has reached used_.
// After the end or a failure, ended_ makes further calls return end without another read.
listing_reader::status listing_reader::next(listing_record& out) noexcept {
  for (;;) {
    if (offset_ >= used_) {
      if (ended_) return status::end;
      const ssize_t n = ::getdents64(fd_, buffer_.get(), buffer_size);
      if (n < 0) {
        // The batch is still used up here, so the loop comes straight back to the read.
        if (errno == EINTR) continue;
        error_ = errno;
        ended_ = true;
        used_ = offset_ = 0;
        return status::failed;
      }
      if (n == 0) {
        ended_ = true;
        return status::end;
      }
      used_ = static_cast<std::size_t>(n);
      offset_ = 0;
    }
    const auto* record =
        reinterpret_cast<const struct dirent64*>(buffer_.get() + offset_);
    // Records vary in size: one of 24 bytes at offset 0 puts the next at 24. Advancing before the
    // name check lets a skipped "." or ".." move on instead of looping forever.
    offset_ += record->d_reclen;
    const char* name = record->d_name;
    if (name[0] == '.' &&
        (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
      continue;
    }
    // Points into buffer_, which the next refill overwrites.
    out.name = name;
    out.kind = kind_of_dtype(record->d_type);
    return status::record;
  }
}

std::string os_error_message(int code) {
  char buffer[256];
  // GNU strerror_r: returns a pointer, possibly to static text.
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  // The text may lie in the local buffer, so it is copied before returning.
  return std::string(text);
}

}  // namespace sizewalk::folder_size
