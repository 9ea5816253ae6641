// Windows side of the seam. A directory is opened as a handle, which is the
// seam's dir_handle; it is listed in batches with GetFileInformationByHandleEx,
// whose records carry each entry's attributes, reparse tag and length, so the
// records hand on the entry's metadata whole. A name below an open
// directory is opened relative to that directory's handle (NtCreateFile with
// a root directory, as openat on Linux): no path is resolved again, and depth
// meets no limit of path length. The caller's own path goes to CreateFileW,
// in long form ("\\?\C:\...") when it is too long for the ordinary route.
// Names are WTF-8 inside the walk (common/utf16.h); error codes are
// GetLastError() values, NT statuses converted to them.
#include <windows.h>
#include <winternl.h>

#include <cstring>
#include <new>
#include <utility>

#include "common/utf16.h"
#include "folder_size/port/path_rules.h"
#include "folder_size/port/platform.h"
#include "folder_size/port/windows_rules.h"

namespace sizewalk::folder_size {
namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t));

// "The create operation stopped after reaching a symbolic link"; missing
// from mingw-w64's headers.
constexpr DWORD error_stopped_on_symlink = 681;

// The most UTF-16 units a path may have, its terminating NUL included.
constexpr std::size_t longest_path = 32768;

constexpr DWORD share_all =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

LPCWSTR wide(const std::u16string& text) noexcept {
  return reinterpret_cast<LPCWSTR>(text.c_str());
}

class unique_handle final {
 public:
  explicit unique_handle(HANDLE handle) noexcept : handle_(handle) {}
  unique_handle(unique_handle&& other) noexcept : handle_(other.release()) {}
  unique_handle& operator=(unique_handle&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = other.release();
    }
    return *this;
  }
  unique_handle(const unique_handle&) = delete;
  unique_handle& operator=(const unique_handle&) = delete;
  ~unique_handle() { close(); }
  [[nodiscard]] HANDLE get() const noexcept { return handle_; }
  [[nodiscard]] bool valid() const noexcept {
    return handle_ != INVALID_HANDLE_VALUE;
  }
  [[nodiscard]] HANDLE release() noexcept {
    return std::exchange(handle_, INVALID_HANDLE_VALUE);
  }

 private:
  // Keeps the last error, so a failure can be read after the handle is gone.
  void close() noexcept {
    if (!valid()) return;
    const DWORD saved = ::GetLastError();
    ::CloseHandle(handle_);
    ::SetLastError(saved);
  }

  HANDLE handle_;
};

HANDLE handle_of(dir_handle handle) noexcept {
  return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(handle));
}

// INVALID_HANDLE_VALUE is -1, which is dir_handle::none.
dir_handle dir_handle_of(HANDLE handle) noexcept {
  return static_cast<dir_handle>(reinterpret_cast<std::intptr_t>(handle));
}

// The path of an open object, absolute and in long form. A volume without a
// drive letter is named by its GUID.
std::expected<std::u16string, DWORD> path_of_handle(HANDLE handle) {
  std::u16string path(MAX_PATH, u'\0');
  DWORD volume = VOLUME_NAME_DOS;
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(
        handle, reinterpret_cast<LPWSTR>(path.data()),
        static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED | volume);
    if (n == 0) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_PATH_NOT_FOUND && volume == VOLUME_NAME_DOS) {
        volume = VOLUME_NAME_GUID;
        continue;
      }
      // Wine tells a short buffer this way rather than by the size needed.
      if (error == ERROR_MORE_DATA && path.size() < longest_path) {
        path.resize(longest_path);
        continue;
      }
      return std::unexpected(error);
    }
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(n);  // n counts the terminating NUL when the buffer is short
  }
}

// What CreateFileW is given for a path of the caller's: the text as written,
// unless its absolute form is too long for the ordinary route; then that
// absolute form, made by the rules the system would apply, in long form.
std::u16string caller_path(const char* path) {
  std::u16string units = utf16_from_wtf8(path);
  const DWORD needed = ::GetFullPathNameW(wide(units), 0, nullptr, nullptr);
  if (needed < windows::long_path_threshold) return units;
  std::u16string full(needed, u'\0');
  const DWORD n = ::GetFullPathNameW(
      wide(units), needed, reinterpret_cast<LPWSTR>(full.data()), nullptr);
  if (n == 0 || n >= needed) return units;
  full.resize(n);
  return windows::long_path_form(full);
}

// The path of `name` below an open directory, for the calls that take only
// paths. Long forms are not normalised by the system, so ".." is resolved
// here. Fails where the system cannot name the directory (under Wine, past
// MAX_PATH).
std::expected<std::u16string, DWORD> path_below(dir_handle parent,
                                                const char* name) {
  auto base = path_of_handle(handle_of(parent));
  if (!base) return base;
  const std::u16string units = utf16_from_wtf8(name);
  if (units == u"..") {
    return std::u16string(windows::parent_of_long_path(*base));
  }
  if (base->empty() || base->back() != u'\\') *base += u'\\';
  *base += units;
  return base;
}

struct attribute_tag {
  DWORD attributes;
  DWORD tag;
};

std::expected<attribute_tag, DWORD> attributes_of(HANDLE handle) noexcept {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info,
                                      sizeof info)) {
    return std::unexpected(::GetLastError());
  }
  return attribute_tag{info.FileAttributes, info.ReparseTag};
}

std::expected<unique_handle, DWORD> open_path(const std::u16string& path,
                                              DWORD access, bool follow_link) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (!follow_link) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  unique_handle handle(::CreateFileW(wide(path), access, share_all, nullptr,
                                     OPEN_EXISTING, flags, nullptr));
  if (!handle.valid()) return std::unexpected(::GetLastError());
  return handle;
}

// Opens one name below an open directory, by that directory's handle. The
// name is matched exactly, as the listing gave it.
std::expected<unique_handle, DWORD> open_below(HANDLE parent,
                                               const std::u16string& name,
                                               DWORD access, bool follow_link) {
  const auto bytes = static_cast<USHORT>(name.size() * sizeof(char16_t));
  UNICODE_STRING object_name{
      bytes, bytes,
      const_cast<PWSTR>(reinterpret_cast<const wchar_t*>(name.data()))};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &object_name, 0, parent, nullptr);
  ULONG options = FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT;
  if (!follow_link) options |= FILE_OPEN_REPARSE_POINT;
  IO_STATUS_BLOCK io;
  HANDLE opened = nullptr;
  const NTSTATUS status =
      ::NtCreateFile(&opened, access | SYNCHRONIZE, &attributes, &io, nullptr,
                     0, share_all, FILE_OPEN, options, nullptr, 0);
  if (status < 0) return std::unexpected(::RtlNtStatusToDosError(status));
  return unique_handle(opened);
}

// Where an object is found: below an open directory by name, or at a path of
// the caller's (parent none), as the seam's calls take it.
std::expected<unique_handle, DWORD> open_at(dir_handle parent, const char* name,
                                            DWORD access, bool follow_link) {
  if (parent == dir_handle::none) {
    return open_path(caller_path(name), access, follow_link);
  }
  const std::u16string units = utf16_from_wtf8(name);
  // Nothing resolves ".." below a handle; the parent goes by its path.
  if (units == u"..") {
    const auto path = path_below(parent, name);
    if (!path) return std::unexpected(path.error());
    return open_path(*path, access, follow_link);
  }
  if (units.size() * sizeof(char16_t) > 0xFFFF) {
    return std::unexpected(static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
  }
  return open_below(handle_of(parent), units, access, follow_link);
}

// A file that another process holds open without sharing cannot be opened
// even for its attributes; its directory's listing still tells them.
std::expected<file_metadata, DWORD> metadata_from_listing(
    const std::u16string& path, bool follow_link, DWORD open_error) {
  const std::size_t last = path.find_last_of(u"\\/");
  const std::size_t name_at = last == std::u16string::npos ? 0 : last + 1;
  if (path.find_first_of(u"*?", name_at) != std::u16string::npos) {
    return std::unexpected(open_error);  // a pattern, not a name
  }
  WIN32_FIND_DATAW data;
  const HANDLE search = ::FindFirstFileExW(wide(path), FindExInfoBasic, &data,
                                           FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return std::unexpected(open_error);
  ::FindClose(search);
  const entry_kind kind =
      windows::kind_from_attributes(data.dwFileAttributes, data.dwReserved0);
  // A link the open could not follow cannot be followed from its record.
  if (follow_link && kind == entry_kind::symlink) {
    return std::unexpected(open_error);
  }
  return file_metadata{
      kind, windows::length_from_words(data.nFileSizeHigh, data.nFileSizeLow)};
}

std::expected<unique_dir_handle, os_error> open_directory_at(
    dir_handle parent, const char* name, bool follow_link) noexcept {
  try {
    constexpr DWORD access = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES;
    auto handle = open_at(parent, name, access, follow_link);
    if (!handle) return std::unexpected(static_cast<os_error>(handle.error()));
    const auto seen = attributes_of(handle->get());
    if (!seen) return std::unexpected(static_cast<os_error>(seen.error()));
    switch (windows::kind_from_attributes(seen->attributes, seen->tag)) {
      case entry_kind::symlink:
        return std::unexpected(static_cast<os_error>(error_stopped_on_symlink));
      case entry_kind::directory:
        break;
      default:
        return std::unexpected(static_cast<os_error>(ERROR_DIRECTORY));
    }
    if (!follow_link && (seen->attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      // A reparse point of another kind (deduplicated, cloud): opened
      // through its filter it lists what it holds, not its raw reparse data.
      handle = open_at(parent, name, access, true);
      if (!handle)
        return std::unexpected(static_cast<os_error>(handle.error()));
    }
    return unique_dir_handle(dir_handle_of(handle->release()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(static_cast<os_error>(ERROR_NOT_ENOUGH_MEMORY));
  }
}

std::expected<file_metadata, os_error> read_metadata_at(
    dir_handle parent, const char* name, bool follow_link) noexcept {
  try {
    const auto handle =
        open_at(parent, name, FILE_READ_ATTRIBUTES, follow_link);
    if (!handle) {
      const DWORD error = handle.error();
      if (error != ERROR_SHARING_VIOLATION) {
        return std::unexpected(static_cast<os_error>(error));
      }
      auto path = parent == dir_handle::none
                      ? std::expected<std::u16string, DWORD>(caller_path(name))
                      : path_below(parent, name);
      if (!path) return std::unexpected(static_cast<os_error>(error));
      const auto found = metadata_from_listing(*path, follow_link, error);
      if (!found) return std::unexpected(static_cast<os_error>(found.error()));
      return *found;
    }
    const auto seen = attributes_of(handle->get());
    if (!seen) return std::unexpected(static_cast<os_error>(seen.error()));
    file_metadata metadata{
        windows::kind_from_attributes(seen->attributes, seen->tag), 0};
    if (metadata.kind == entry_kind::regular) {
      LARGE_INTEGER size;
      if (!::GetFileSizeEx(handle->get(), &size)) {
        return std::unexpected(static_cast<os_error>(::GetLastError()));
      }
      metadata.length = windows::length_from_words(
          static_cast<std::uint32_t>(size.HighPart), size.LowPart);
    }
    return metadata;
  } catch (const std::bad_alloc&) {
    return std::unexpected(static_cast<os_error>(ERROR_NOT_ENOUGH_MEMORY));
  }
}

}  // namespace

void close_dir_handle(dir_handle handle) noexcept {
  const DWORD saved = ::GetLastError();
  ::CloseHandle(handle_of(handle));
  ::SetLastError(saved);
}

std::expected<unique_dir_handle, os_error> open_directory(
    dir_handle parent, const char* name, bool follow_link) noexcept {
  return open_directory_at(parent, name, follow_link);
}

std::expected<unique_dir_handle, io_failure> open_directory_path(
    const std::string& path, bool follow_link) noexcept {
  if (holds_nul(path)) return std::unexpected(path_with_nul);
  return as_io_failure(
      open_directory_at(dir_handle::none, path.c_str(), follow_link));
}

std::expected<unique_dir_handle, os_error> open_parent(
    dir_handle dir) noexcept {
  return open_directory_at(dir, "..", false);
}

std::expected<unique_dir_handle, os_error> open_same_directory(
    dir_handle dir) noexcept {
  const HANDLE again =
      ::ReOpenFile(handle_of(dir), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                   share_all, FILE_FLAG_BACKUP_SEMANTICS);
  if (again == INVALID_HANDLE_VALUE) {
    return std::unexpected(static_cast<os_error>(::GetLastError()));
  }
  return unique_dir_handle(dir_handle_of(again));
}

std::expected<unique_dir_handle, os_error> open_directory_beneath(
    dir_handle root, std::string_view relative, bool follow_links) noexcept {
  // Name by name, each relative to the handle before it: no path is
  // resolved whole, and a link on the way is refused as at the end.
  try {
    unique_dir_handle from;
    std::string name;
    std::size_t start = 0;
    for (;;) {
      std::size_t end =
          relative.find(path_separator(path_style::windows), start);
      if (end == std::string_view::npos) end = relative.size();
      if (end == start) {
        return std::unexpected(static_cast<os_error>(ERROR_PATH_NOT_FOUND));
      }
      name.assign(relative.substr(start, end - start));
      auto next = open_directory_at(from ? from.get() : root, name.c_str(),
                                    follow_links);
      if (!next) return next;
      from = std::move(*next);
      if (end == relative.size()) return from;
      start = end + 1;
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(static_cast<os_error>(ERROR_NOT_ENOUGH_MEMORY));
  }
}

bool is_not_a_directory(os_error code) noexcept {
  // A link that is not to be followed is refused as one (open_directory_at).
  return code == ERROR_DIRECTORY ||
         code == static_cast<os_error>(error_stopped_on_symlink);
}

bool is_out_of_descriptors(os_error code) noexcept {
  return code == ERROR_TOO_MANY_OPEN_FILES || code == ERROR_NO_SYSTEM_RESOURCES;
}

std::optional<std::size_t> open_file_limit() noexcept {
  // Handles are bounded by memory alone, not by a limit of the process.
  return std::nullopt;
}

std::optional<std::size_t> open_file_count() noexcept {
  // Without a limit there is nothing to count against.
  return std::nullopt;
}

std::expected<file_metadata, os_error> read_metadata(
    dir_handle parent, const char* name, bool follow_link) noexcept {
  return read_metadata_at(parent, name, follow_link);
}

std::expected<file_metadata, io_failure> read_path_metadata(
    const std::string& path, bool follow_link) noexcept {
  if (holds_nul(path)) return std::unexpected(path_with_nul);
  return as_io_failure(
      read_metadata_at(dir_handle::none, path.c_str(), follow_link));
}

namespace {

// The stats of what `handle` has open; its kind from `kind_of` (given the
// handle's attributes), which a link's own stats and a followed link's read
// differently.
template <class KindOf>
std::expected<file_stats, os_error> stats_of(HANDLE handle, KindOf kind_of) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(handle, &info)) {
    return std::unexpected(static_cast<os_error>(::GetLastError()));
  }
  FILE_STANDARD_INFO standard{};
  if (!::GetFileInformationByHandleEx(handle, FileStandardInfo, &standard,
                                      sizeof standard)) {
    return std::unexpected(static_cast<os_error>(::GetLastError()));
  }
  return file_stats{
      kind_of(info.dwFileAttributes),
      windows::length_from_words(info.nFileSizeHigh, info.nFileSizeLow),
      static_cast<std::uint64_t>(standard.AllocationSize.QuadPart),
      {info.dwVolumeSerialNumber,
       windows::length_from_words(info.nFileIndexHigh, info.nFileIndexLow)},
      info.nNumberOfLinks,
      windows::time_from_filetime(info.ftLastWriteTime.dwHighDateTime,
                                  info.ftLastWriteTime.dwLowDateTime)};
}

}  // namespace

std::expected<file_stats, os_error> read_file_stats(dir_handle parent,
                                                    const char* name) noexcept {
  try {
    const auto handle = open_at(parent, name, FILE_READ_ATTRIBUTES, false);
    if (!handle) return std::unexpected(static_cast<os_error>(handle.error()));
    const auto seen = attributes_of(handle->get());
    if (!seen) return std::unexpected(static_cast<os_error>(seen.error()));
    return stats_of(handle->get(), [&](DWORD) {
      return windows::kind_from_attributes(seen->attributes, seen->tag);
    });
  } catch (const std::bad_alloc&) {
    return std::unexpected(static_cast<os_error>(ERROR_NOT_ENOUGH_MEMORY));
  }
}

std::expected<file_stats, os_error> read_target_stats(
    dir_handle parent, const char* name) noexcept {
  // Not reached: folderSize refuses to follow links below the root on
  // Windows (lib/folder_size.js), where a junction to an ancestor is common
  // and its following is untested.
  (void)parent;
  (void)name;
  return std::unexpected(static_cast<os_error>(ERROR_NOT_SUPPORTED));
}

std::expected<file_stats, os_error> read_path_stats(const std::string& path,
                                                    bool follow_link) noexcept {
  if (holds_nul(path)) return std::unexpected(ERROR_INVALID_NAME);
  // A link's own stats, as read_file_stats gives them; what it names only
  // when told to follow it, through the same open that follows.
  if (!follow_link) return read_file_stats(dir_handle::none, path.c_str());
  try {
    const auto handle =
        open_at(dir_handle::none, path.c_str(), FILE_READ_ATTRIBUTES, true);
    if (!handle) return std::unexpected(static_cast<os_error>(handle.error()));
    return stats_of(handle->get(), [](DWORD attributes) {
      return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                 ? entry_kind::directory
                 : entry_kind::regular;
    });
  } catch (const std::bad_alloc&) {
    return std::unexpected(static_cast<os_error>(ERROR_NOT_ENOUGH_MEMORY));
  }
}

std::expected<file_time, os_error> read_modified(dir_handle handle) noexcept {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(handle_of(handle), &info)) {
    return std::unexpected(static_cast<os_error>(::GetLastError()));
  }
  return windows::time_from_filetime(info.ftLastWriteTime.dwHighDateTime,
                                     info.ftLastWriteTime.dwLowDateTime);
}

std::expected<file_identity, os_error> read_identity(
    dir_handle handle) noexcept {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(handle_of(handle), &info)) {
    return std::unexpected(static_cast<os_error>(::GetLastError()));
  }
  return file_identity{
      info.dwVolumeSerialNumber,
      windows::length_from_words(info.nFileIndexHigh, info.nFileIndexLow)};
}

namespace {

// A record's name, converted, goes past the records: room for the longest
// name a record can carry (32767 units, three bytes each at most) and a NUL.
constexpr std::size_t name_room = 3 * 32767 + 1;

}  // namespace

listing_reader::listing_reader() : buffer_(new char[buffer_size + name_room]) {}

std::optional<std::uint64_t> listing_positions_end(dir_handle,
                                                   std::uint64_t) noexcept {
  // A listing here goes on from where its handle is, with no position to
  // start elsewhere.
  return std::nullopt;
}

listing_reader::status listing_reader::next(listing_record& out) noexcept {
  for (;;) {
    if (offset_ >= used_) {
      if (ended_) return status::end;
      if (seek_pending_) {
        // No listing here is read in ranges (listing_positions_end).
        ended_ = true;
        error_ = static_cast<os_error>(ERROR_NOT_SUPPORTED);
        return status::failed;
      }
      if (!::GetFileInformationByHandleEx(handle_of(handle_),
                                          FileFullDirectoryInfo, buffer_.get(),
                                          buffer_size)) {
        const DWORD error = ::GetLastError();
        ended_ = true;
        used_ = offset_ = 0;
        if (error == ERROR_NO_MORE_FILES) return status::end;
        error_ = static_cast<os_error>(error);
        return status::failed;
      }
      used_ = buffer_size;
      offset_ = 0;
    }
    const auto* record =
        reinterpret_cast<const FILE_FULL_DIR_INFO*>(buffer_.get() + offset_);
    offset_ = record->NextEntryOffset == 0 ? used_
                                           : offset_ + record->NextEntryOffset;
    const std::u16string_view units(
        reinterpret_cast<const char16_t*>(record->FileName),
        record->FileNameLength / sizeof(char16_t));
    if (units == u"." || units == u"..") continue;

    char* name = buffer_.get() + buffer_size;
    std::size_t length = 0;
    try {
      const std::string converted = wtf8_from_utf16(units);
      length = converted.size() < name_room ? converted.size() : name_room - 1;
      std::memcpy(name, converted.data(), length);
    } catch (const std::bad_alloc&) {
      ended_ = true;
      used_ = offset_ = 0;
      error_ = ERROR_NOT_ENOUGH_MEMORY;
      return status::failed;
    }
    name[length] = '\0';

    // The record holds the entry's own metadata, so the walk makes no query
    // per entry. EaSize carries the reparse tag for a reparse point.
    out.name = name;
    out.kind =
        windows::kind_from_attributes(record->FileAttributes, record->EaSize);
    out.length = windows::length_from_words(
        static_cast<std::uint32_t>(record->EndOfFile.HighPart),
        record->EndOfFile.LowPart);
    out.allocated = static_cast<std::uint64_t>(record->AllocationSize.QuadPart);
    out.modified = windows::time_from_filetime(
        static_cast<std::uint32_t>(record->LastWriteTime.HighPart),
        record->LastWriteTime.LowPart);
    return status::record;
  }
}

std::optional<thread_usage> read_thread_usage() noexcept {
  return std::nullopt;
}

// The process heap gives back what it can by itself.
void return_free_memory() noexcept {}

node_error_name node_error_of(os_error code) noexcept {
  return windows::node_error_of_code(static_cast<std::uint32_t>(code));
}

os_error not_a_directory_code() noexcept { return ERROR_DIRECTORY; }

std::string os_error_message(os_error code) {
  const HMODULE ntdll = ::GetModuleHandleW(L"NTDLL.DLL");
  return windows::os_message(
      code, ntdll != nullptr,
      [ntdll](const windows::message_lookup& plan)
          -> std::expected<std::u16string, std::uint32_t> {
        wchar_t buffer[windows::message_buffer_units];
        const DWORD n = ::FormatMessageW(
            plan.flags, plan.in_ntdll ? ntdll : nullptr, plan.code, 0, buffer,
            static_cast<DWORD>(windows::message_buffer_units), nullptr);
        if (n == 0) return std::unexpected(::GetLastError());
        return std::u16string(reinterpret_cast<const char16_t*>(buffer), n);
      });
}

}  // namespace sizewalk::folder_size
