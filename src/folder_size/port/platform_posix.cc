// Portable POSIX side of the seam, for the Unix systems that are not Linux
// (macOS, the BSDs) and for a C library without Linux's own calls: openat
// and fstatat on descriptors, and readdir on a directory stream. A handle is
// the DIR stream itself (fdopendir right after openat): readdir needs one,
// and a stream per handle costs no second descriptor, so a walk holds as
// many descriptors as on Linux. Nothing here is Linux's own; where a system
// has a call that POSIX lacks (a thread's resource usage), it is used only
// where its header says it is there.
#include <dirent.h>
#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "folder_size/port/path_rules.h"
#include "folder_size/port/platform.h"

namespace sizewalk::folder_size {
namespace {

DIR* stream_of(dir_handle handle) noexcept {
  return reinterpret_cast<DIR*>(static_cast<std::intptr_t>(handle));
}

int fd_of(dir_handle handle) noexcept { return ::dirfd(stream_of(handle)); }

entry_kind kind_of_mode(mode_t mode) noexcept {
  if (S_ISDIR(mode)) return entry_kind::directory;
  if (S_ISLNK(mode)) return entry_kind::symlink;
  if (S_ISREG(mode)) return entry_kind::regular;
  return entry_kind::other;
}

// d_type is no part of POSIX, but every system this file is for has it;
// without it, every entry's metadata is read.
entry_kind kind_of_record(
    [[maybe_unused]] const struct dirent* record) noexcept {
#if defined(DT_UNKNOWN)
  switch (record->d_type) {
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
#else
  return entry_kind::unknown;
#endif
}

// The stream over a descriptor just opened, as the owned handle; the
// descriptor is closed if no stream can be made.
std::expected<unique_dir_handle, os_error> stream_over(int fd) noexcept {
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(error);
  }
  return unique_dir_handle(
      static_cast<dir_handle>(reinterpret_cast<std::intptr_t>(stream)));
}

std::expected<unique_dir_handle, os_error> open_directory_at(
    int parent, const char* name, bool follow_link) noexcept {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (!follow_link) flags |= O_NOFOLLOW;
  for (;;) {
    const int fd = ::openat(parent, name, flags);
    if (fd >= 0) return stream_over(fd);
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

// Either strerror_r: the XSI one (POSIX; macOS, the BSDs, musl) returns 0
// and fills the buffer, the GNU one (glibc with _GNU_SOURCE) returns the
// text, which may be static.
[[maybe_unused]] const char* error_text(int result,
                                        const char* buffer) noexcept {
  return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* error_text(const char* result,
                                        const char*) noexcept {
  return result;
}

}  // namespace

void close_dir_handle(dir_handle handle) noexcept {
  const int saved = errno;
  // No retry on EINTR: the descriptor is released either way, and the
  // stream's memory always.
  ::closedir(stream_of(handle));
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
  // Name by name with O_NOFOLLOW (unless `follow_links`), each open relative
  // to the one before: no length limit, and no link followed on the way or
  // at the end.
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
        open_directory_at(fd_of(from ? from.get() : root), name, follow_links);
    if (!next) return next;
    from = std::move(*next);
    if (end == relative.size()) return from;
    start = end + 1;
  }
}

bool is_not_a_directory(os_error code) noexcept {
  // O_NOFOLLOW on a link gives ELOOP in POSIX; FreeBSD and DragonFly give
  // EMLINK, NetBSD EFTYPE.
#if defined(__FreeBSD__) || defined(__DragonFly__)
  if (code == EMLINK) return true;
#endif
#if defined(EFTYPE)
  if (code == EFTYPE) return true;
#endif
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
  // No portable table of open descriptors: each one below the limit is
  // asked whether it is open, while that stays cheap.
  constexpr std::size_t most_probed = 4096;
  const auto limit = open_file_limit();
  if (!limit || *limit > most_probed) return std::nullopt;
  std::size_t count = 0;
  for (std::size_t fd = 0; fd < *limit; ++fd) {
    if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) ++count;
  }
  return count;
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
#if defined(__APPLE__)
  const struct timespec& t = st.st_mtimespec;
#else
  const struct timespec& t = st.st_mtim;
#endif
  return {static_cast<std::int64_t>(t.tv_sec),
          static_cast<std::uint32_t>(t.tv_nsec)};
}

std::expected<file_stats, os_error> stats_at(int dir, const char* name,
                                             int flags) noexcept {
  struct stat st;
  if (::fstatat(dir, name, &st, flags) != 0) return std::unexpected(errno);
  // st_blocks counts 512-byte units on every system this file is for
  // (POSIX leaves the unit open).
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

// The stream holds the batch; the reader needs no buffer of its own.
listing_reader::listing_reader() = default;

std::optional<std::uint64_t> listing_positions_end(dir_handle,
                                                   std::uint64_t) noexcept {
  // telldir's cookies tell nothing of how records spread: read whole.
  return std::nullopt;
}

listing_reader::status listing_reader::next(listing_record& out) noexcept {
  if (ended_) return status::end;
  if (handle_ == dir_handle::none) {
    ended_ = true;
    error_ = EBADF;
    return status::failed;
  }
  DIR* stream = stream_of(handle_);
  for (;;) {
    // readdir tells an error from the end only by errno.
    errno = 0;
    const struct dirent* record = ::readdir(stream);
    if (record == nullptr) {
      ended_ = true;
      if (errno == 0) return status::end;
      error_ = errno;
      return status::failed;
    }
    const char* name = record->d_name;
    if (name[0] == '.' &&
        (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
      continue;
    }
    out.name = name;
    out.kind = kind_of_record(record);
    out.length.reset();
    out.position = position_++;
    return status::record;
  }
}

std::optional<thread_usage> read_thread_usage() noexcept {
#if defined(RUSAGE_THREAD) && defined(CLOCK_THREAD_CPUTIME_ID)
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
#else
  // No thread's own counts (macOS): a walk keeps to its processors.
  return std::nullopt;
#endif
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
  // The codes libuv names, so the set Node's fs errors can carry; libuv
  // numbers each as the negated errno on every Unix. Those that POSIX does
  // not require only where the system has them.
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
#if defined(EHOSTDOWN)
    {EHOSTDOWN, "EHOSTDOWN"},
#endif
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
#if defined(ENODATA)
    {ENODATA, "ENODATA"},
#endif
    {ENODEV, "ENODEV"},
    {ENOENT, "ENOENT"},
    {ENOMEM, "ENOMEM"},
#if defined(ENONET)
    {ENONET, "ENONET"},
#endif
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
#if defined(EREMOTEIO)
    {EREMOTEIO, "EREMOTEIO"},
#endif
    {EROFS, "EROFS"},
#if defined(ESHUTDOWN)
    {ESHUTDOWN, "ESHUTDOWN"},
#endif
#if defined(ESOCKTNOSUPPORT)
    {ESOCKTNOSUPPORT, "ESOCKTNOSUPPORT"},
#endif
    {ESPIPE, "ESPIPE"},
    {ESRCH, "ESRCH"},
    {ETIMEDOUT, "ETIMEDOUT"},
    {ETXTBSY, "ETXTBSY"},
#if defined(EUNATCH)
    {EUNATCH, "EUNATCH"},
#endif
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
  buffer[0] = '\0';
  const char* text =
      error_text(::strerror_r(code, buffer, sizeof buffer), buffer);
  if (text == nullptr || text[0] == '\0')
    return "Unknown error " + std::to_string(code);
  return std::string(text);
}

}  // namespace sizewalk::folder_size
