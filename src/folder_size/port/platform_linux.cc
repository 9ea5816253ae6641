// Linux side of the seam: openat, fstatat and getdents64 on descriptors;
// openat2 to reopen a directory below the root in one call.
#include <dirent.h>
#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <linux/fs.h>
#include <linux/limits.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "folder_size/port/path_rules.h"
#include "folder_size/port/platform.h"

namespace sizewalk::folder_size {
namespace {

int fd_of(dir_handle handle) noexcept { return static_cast<int>(handle); }

entry_kind kind_of_mode(mode_t mode) noexcept {
  if (S_ISDIR(mode)) return entry_kind::directory;
  if (S_ISLNK(mode)) return entry_kind::symlink;
  if (S_ISREG(mode)) return entry_kind::regular;
  return entry_kind::other;
}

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

std::expected<unique_dir_handle, os_error> open_directory_at(
    int parent, const char* name, bool follow_link) noexcept {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (!follow_link) flags |= O_NOFOLLOW;
  for (;;) {
    const int fd = ::openat(parent, name, flags);
    if (fd >= 0) return unique_dir_handle(static_cast<dir_handle>(fd));
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<file_metadata, os_error> read_metadata_at(
    int parent, const char* name, bool follow_link) noexcept {
  struct stat st;
  if (::fstatat(parent, name, &st, follow_link ? 0 : AT_SYMLINK_NOFOLLOW) !=
      0) {
    return std::unexpected(errno);
  }
  return file_metadata{kind_of_mode(st.st_mode),
                       static_cast<std::uint64_t>(st.st_size)};
}

// Set once openat2 is known to be missing (kernels before 5.6, or filtered
// out): every later reopen goes name by name at once.
std::atomic<bool> openat2_missing{false};

// One openat2 call that resolves `path` below `root` and refuses every link
// on the way (or, with `follow_links`, follows them); -1 with errno on
// failure.
int open_beneath_at_once(int root, const char* path,
                         bool follow_links) noexcept {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (!follow_links) {
    how.flags |= O_NOFOLLOW;
    how.resolve = RESOLVE_NO_SYMLINKS;
  }
  for (;;) {
    const long fd = ::syscall(SYS_openat2, root, path, &how, sizeof how);
    if (fd >= 0 || (errno != EINTR && errno != EAGAIN)) {
      return static_cast<int>(fd);
    }
  }
}

// Name by name with O_NOFOLLOW (unless `follow_links`), each open relative
// to the one before: no length limit, and the same refusal of links.
std::expected<unique_dir_handle, os_error> open_beneath_by_names(
    int root, std::string_view relative, bool follow_links) noexcept {
  unique_dir_handle from;
  char name[NAME_MAX + 1];
  std::size_t start = 0;
  for (;;) {
    std::size_t end = relative.find(path_separator(path_style::posix), start);
    if (end == std::string_view::npos) end = relative.size();
    const std::size_t length = end - start;
    if (length == 0) return std::unexpected(ENOENT);
    if (length > NAME_MAX) return std::unexpected(ENAMETOOLONG);
    std::memcpy(name, relative.data() + start, length);
    name[length] = '\0';
    auto next =
        open_directory_at(from ? fd_of(from.get()) : root, name, follow_links);
    if (!next) return next;
    from = std::move(*next);
    if (end == relative.size()) return from;
    start = end + 1;
  }
}

}  // namespace

void close_dir_handle(dir_handle handle) noexcept {
  const int saved = errno;
  // No retry on EINTR: Linux has released the descriptor either way.
  ::close(fd_of(handle));
  errno = saved;
}

std::expected<unique_dir_handle, os_error> open_directory(
    dir_handle parent, const char* name, bool follow_link) noexcept {
  return open_directory_at(fd_of(parent), name, follow_link);
}

std::expected<unique_dir_handle, io_failure> open_directory_path(
    const std::string& path, bool follow_link) noexcept {
  if (holds_nul(path)) return std::unexpected(path_with_nul);
  return as_io_failure(open_directory_at(AT_FDCWD, path.c_str(), follow_link));
}

std::expected<unique_dir_handle, os_error> open_parent(
    dir_handle dir) noexcept {
  return open_directory_at(fd_of(dir), "..", false);
}

std::expected<unique_dir_handle, os_error> open_same_directory(
    dir_handle dir) noexcept {
  return open_directory_at(fd_of(dir), ".", false);
}

std::expected<unique_dir_handle, os_error> open_directory_beneath(
    dir_handle root, std::string_view relative, bool follow_links) noexcept {
  if (relative.size() < PATH_MAX &&
      !openat2_missing.load(std::memory_order_relaxed)) {
    char path[PATH_MAX];
    std::memcpy(path, relative.data(), relative.size());
    path[relative.size()] = '\0';
    const int fd = open_beneath_at_once(fd_of(root), path, follow_links);
    if (fd >= 0) return unique_dir_handle(static_cast<dir_handle>(fd));
    switch (errno) {
      case ENOSYS:
        openat2_missing.store(true, std::memory_order_relaxed);
        break;
      // A filter that refuses the call, or a kernel that knows it but not
      // this request: the names one by one tell the real outcome.
      case EPERM:
      case EINVAL:
      case E2BIG:
      case ENAMETOOLONG:
        break;
      default:
        return std::unexpected(errno);
    }
  }
  return open_beneath_by_names(fd_of(root), relative, follow_links);
}

bool is_not_a_directory(os_error code) noexcept {
  // O_NOFOLLOW on a link gives ELOOP.
  return code == ENOTDIR || code == ELOOP;
}

bool is_out_of_descriptors(os_error code) noexcept {
  return code == EMFILE || code == ENFILE;
}

std::optional<std::size_t> open_file_limit() noexcept {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
      limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::optional<std::size_t> open_file_count() noexcept {
  // Through opendir, not our own openat: the listing is the system's, and
  // its one descriptor is not counted.
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) {
    if (errno == EMFILE) return open_file_limit();
    return std::nullopt;
  }
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(listing);
  return count > 0 ? count - 1 : 0;
}

std::expected<file_metadata, os_error> read_metadata(
    dir_handle parent, const char* name, bool follow_link) noexcept {
  return read_metadata_at(fd_of(parent), name, follow_link);
}

std::expected<file_metadata, io_failure> read_path_metadata(
    const std::string& path, bool follow_link) noexcept {
  if (holds_nul(path)) return std::unexpected(path_with_nul);
  return as_io_failure(read_metadata_at(AT_FDCWD, path.c_str(), follow_link));
}

namespace {

file_time modified_of(const struct stat& st) noexcept {
  return {static_cast<std::int64_t>(st.st_mtim.tv_sec),
          static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

std::expected<file_stats, os_error> stats_at(int dir, const char* name,
                                             int flags) noexcept {
  struct stat st;
  if (::fstatat(dir, name, &st, flags) != 0) return std::unexpected(errno);
  return file_stats{kind_of_mode(st.st_mode),
                    static_cast<std::uint64_t>(st.st_size),
                    static_cast<std::uint64_t>(st.st_blocks) * 512,
                    {static_cast<std::uint64_t>(st.st_dev),
                     static_cast<std::uint64_t>(st.st_ino)},
                    static_cast<std::uint64_t>(st.st_nlink),
                    modified_of(st)};
}

}  // namespace

std::expected<file_time, os_error> read_modified(dir_handle handle) noexcept {
  struct stat st;
  if (::fstat(fd_of(handle), &st) != 0) return std::unexpected(errno);
  return modified_of(st);
}

std::expected<file_stats, os_error> read_file_stats(dir_handle parent,
                                                    const char* name) noexcept {
  return stats_at(fd_of(parent), name, AT_SYMLINK_NOFOLLOW);
}

std::expected<file_stats, os_error> read_target_stats(
    dir_handle parent, const char* name) noexcept {
  return stats_at(fd_of(parent), name, 0);
}

std::expected<file_stats, os_error> read_path_stats(const std::string& path,
                                                    bool follow_link) noexcept {
  if (holds_nul(path)) return std::unexpected(EINVAL);
  return stats_at(AT_FDCWD, path.c_str(),
                  follow_link ? 0 : AT_SYMLINK_NOFOLLOW);
}

std::expected<file_identity, os_error> read_identity(
    dir_handle handle) noexcept {
  struct stat st;
  if (::fstat(fd_of(handle), &st) != 0) return std::unexpected(errno);
  return file_identity{static_cast<std::uint64_t>(st.st_dev),
                       static_cast<std::uint64_t>(st.st_ino)};
}

listing_reader::listing_reader() : buffer_(new char[buffer_size]) {}

std::optional<std::uint64_t> listing_positions_end(
    dir_handle dir, std::uint64_t reached) noexcept {
  // A 32-bit process gets 31-bit hashes: not worth a split.
  if constexpr (sizeof(void*) < 8) return std::nullopt;
  const int fd = fd_of(dir);
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0 || fs.f_type != EXT4_SUPER_MAGIC) {
    return std::nullopt;
  }
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 || (flags & FS_INDEX_FL) == 0) {
    return std::nullopt;
  }
  // A driver that lists the directory block by block (ext2's, with the
  // flag left by ext4) gives byte offsets, which never pass its size; the
  // hash of an entry past the first few hundred practically always does.
  struct stat st;
  if (::fstat(fd, &st) != 0 ||
      reached <= static_cast<std::uint64_t>(st.st_size)) {
    return std::nullopt;
  }
  // ext4's 64-bit positions: (major hash >> 1) << 32 | minor hash.
  return std::uint64_t{0x7fffffffffffffff};
}

namespace {

// Whether the first record at `end` or past it, read through `fd`, is
// named `name`: then the record that a range's start sought is not the
// range's own. 1 if so, 0 if not, -1 on failure (errno set).
int first_record_at_is(int fd, std::uint64_t end, const char* name) noexcept {
  if (::lseek(fd, static_cast<off_t>(end), SEEK_SET) < 0) return -1;
  // Room for one record of the longest name.
  alignas(struct dirent64) char buffer[1024];
  for (;;) {
    const ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return 0;
    const auto* record = reinterpret_cast<const struct dirent64*>(buffer);
    return std::strcmp(record->d_name, name) == 0 ? 1 : 0;
  }
}

}  // namespace

listing_reader::status listing_reader::next(listing_record& out) noexcept {
  for (;;) {
    if (offset_ >= used_) {
      if (ended_) return status::end;
      if (seek_pending_) {
        seek_pending_ = false;
        first_after_seek_ = true;
        if (::lseek(fd_of(handle_), static_cast<off_t>(range_.begin),
                    SEEK_SET) < 0) {
          error_ = errno;
          ended_ = true;
          return status::failed;
        }
      }
      const ssize_t n =
          ::getdents64(fd_of(handle_), buffer_.get(), buffer_size);
      if (n < 0) {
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
    offset_ += record->d_reclen;
    // Bounded only when a range says so: other file systems' d_off may be
    // anything, even the largest value.
    const bool bounded = range_.end != UINT64_MAX;
    const std::uint64_t own = position_;
    if (bounded && !first_after_seek_ && own >= range_.end) {
      ended_ = true;
      used_ = offset_ = 0;
      return status::end;
    }
    // A record's d_off is where the record after it is.
    position_ = static_cast<std::uint64_t>(record->d_off);
    const char* name = record->d_name;
    if (first_after_seek_) {
      first_after_seek_ = false;
      if (bounded && position_ >= range_.end) {
        // The record after it lies past the range: this one is the range's
        // only record, or the first of a later range, which a look at the
        // range's end tells.
        ended_ = true;
        used_ = offset_ = 0;  // the record stays in the buffer for `out`
        const int later = first_record_at_is(fd_of(handle_), range_.end, name);
        if (later < 0) {
          error_ = errno;
          return status::failed;
        }
        if (later == 1) return status::end;
      }
    }
    if (name[0] == '.' &&
        (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
      continue;
    }
    out.name = name;
    out.kind = kind_of_dtype(record->d_type);
    out.length.reset();
    out.position = own;
    return status::record;
  }
}

std::optional<thread_usage> read_thread_usage() noexcept {
  // The run time from the clock: getrusage's times are adjusted to stay
  // monotonic and lag or jump by milliseconds, a whole turn.
  timespec cpu;
  struct rusage usage;
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu) != 0 ||
      ::getrusage(RUSAGE_THREAD, &usage) != 0) {
    return std::nullopt;
  }
  return thread_usage{static_cast<std::uint64_t>(cpu.tv_sec) * 1'000'000'000 +
                          static_cast<std::uint64_t>(cpu.tv_nsec),
                      static_cast<std::uint64_t>(usage.ru_nvcsw),
                      static_cast<std::uint64_t>(usage.ru_nivcsw),
                      static_cast<std::uint64_t>(usage.ru_inblock)};
}

void return_free_memory() noexcept {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

node_error_name node_error_of(os_error code) noexcept {
  struct named {
    int code;
    std::string_view name;
  };
  // The codes libuv names, so the set Node's fs errors can carry.
  static constexpr named known[] = {
      {E2BIG, "E2BIG"},
      {EACCES, "EACCES"},
      {EADDRINUSE, "EADDRINUSE"},
      {EADDRNOTAVAIL, "EADDRNOTAVAIL"},
      {EAFNOSUPPORT, "EAFNOSUPPORT"},
      {EAGAIN, "EAGAIN"},
      {EALREADY, "EALREADY"},
      {EBADF, "EBADF"},
      {EBUSY, "EBUSY"},
      {ECANCELED, "ECANCELED"},
      {ECONNABORTED, "ECONNABORTED"},
      {ECONNREFUSED, "ECONNREFUSED"},
      {ECONNRESET, "ECONNRESET"},
      {EDESTADDRREQ, "EDESTADDRREQ"},
      {EEXIST, "EEXIST"},
      {EFAULT, "EFAULT"},
      {EFBIG, "EFBIG"},
      {EHOSTDOWN, "EHOSTDOWN"},
      {EHOSTUNREACH, "EHOSTUNREACH"},
      {EILSEQ, "EILSEQ"},
      {EINTR, "EINTR"},
      {EINVAL, "EINVAL"},
      {EIO, "EIO"},
      {EISCONN, "EISCONN"},
      {EISDIR, "EISDIR"},
      {ELOOP, "ELOOP"},
      {EMFILE, "EMFILE"},
      {EMLINK, "EMLINK"},
      {EMSGSIZE, "EMSGSIZE"},
      {ENAMETOOLONG, "ENAMETOOLONG"},
      {ENETDOWN, "ENETDOWN"},
      {ENETUNREACH, "ENETUNREACH"},
      {ENFILE, "ENFILE"},
      {ENOBUFS, "ENOBUFS"},
      {ENODATA, "ENODATA"},
      {ENODEV, "ENODEV"},
      {ENOENT, "ENOENT"},
      {ENOMEM, "ENOMEM"},
      {ENONET, "ENONET"},
      {ENOPROTOOPT, "ENOPROTOOPT"},
      {ENOSPC, "ENOSPC"},
      {ENOSYS, "ENOSYS"},
      {ENOTCONN, "ENOTCONN"},
      {ENOTDIR, "ENOTDIR"},
      {ENOTEMPTY, "ENOTEMPTY"},
      {ENOTSOCK, "ENOTSOCK"},
      {ENOTSUP, "ENOTSUP"},
      {ENOTTY, "ENOTTY"},
      {ENXIO, "ENXIO"},
      {EOVERFLOW, "EOVERFLOW"},
      {EPERM, "EPERM"},
      {EPIPE, "EPIPE"},
      {EPROTO, "EPROTO"},
      {EPROTONOSUPPORT, "EPROTONOSUPPORT"},
      {EPROTOTYPE, "EPROTOTYPE"},
      {ERANGE, "ERANGE"},
      {EREMOTEIO, "EREMOTEIO"},
      {EROFS, "EROFS"},
      {ESHUTDOWN, "ESHUTDOWN"},
      {ESOCKTNOSUPPORT, "ESOCKTNOSUPPORT"},
      {ESPIPE, "ESPIPE"},
      {ESRCH, "ESRCH"},
      {ETIMEDOUT, "ETIMEDOUT"},
      {ETXTBSY, "ETXTBSY"},
      {EUNATCH, "EUNATCH"},
      {EXDEV, "EXDEV"},
  };
  for (const auto& [number, name] : known) {
    if (number == code) return {-code, name};
  }
  return {-code, "UNKNOWN"};
}

os_error not_a_directory_code() noexcept { return ENOTDIR; }

std::string os_error_message(os_error code) {
  char buffer[256];
  // GNU strerror_r: returns a pointer, possibly to static text.
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  return std::string(text);
}

}  // namespace sizewalk::folder_size
