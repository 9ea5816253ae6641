/*
 * Turns the error codes, attribute bits and paths that Windows reports into the walk's own terms,
 * keeping no state between calls. An error code can go two ways: node_error_of_code finds it in a
 * fixed table, while os_message lets plan_message_lookup choose the arguments, hands them to the
 * caller's lookup function and converts the answer to UTF-8. Paths go through long_path_form
 * before parent_of_long_path, which finds the volume's root by counting separators after the long
 * prefix.
 */
#include "folder_size/port/windows_rules.h"

#include "common/text.h"
#include "common/utf16.h"

namespace sizewalk::folder_size::windows {

node_error_name node_error_of_code(std::uint32_t code) noexcept {
  struct mapped {
    std::uint32_t code;
    node_error_name name;
  };
  // libuv's numbers on Windows, and which system codes it gives them.
  static constexpr node_error_name eperm{-4048, "EPERM"};
  // Distinct from EPERM: system code 5 gives EPERM, while 740, 998 and 1920 give EACCES.
  static constexpr node_error_name eacces{-4092, "EACCES"};
  static constexpr node_error_name enoent{-4058, "ENOENT"};
  static constexpr node_error_name enotdir{-4052, "ENOTDIR"};
  static constexpr node_error_name eloop{-4067, "ELOOP"};
  static constexpr node_error_name emfile{-4066, "EMFILE"};
  static constexpr node_error_name enomem{-4057, "ENOMEM"};
  static constexpr node_error_name enametoolong{-4064, "ENAMETOOLONG"};
  static constexpr node_error_name ebusy{-4082, "EBUSY"};
  static constexpr node_error_name einval{-4071, "EINVAL"};
  static constexpr node_error_name ebadf{-4083, "EBADF"};
  static constexpr node_error_name eio{-4070, "EIO"};
  static constexpr node_error_name enospc{-4055, "ENOSPC"};
  static constexpr node_error_name eagain{-4088, "EAGAIN"};
  static constexpr mapped known[] = {
      {2, enoent},          // ERROR_FILE_NOT_FOUND
      {3, enoent},          // ERROR_PATH_NOT_FOUND
      {4, emfile},          // ERROR_TOO_MANY_OPEN_FILES
      {5, eperm},           // ERROR_ACCESS_DENIED
      {6, ebadf},           // ERROR_INVALID_HANDLE
      {8, enomem},          // ERROR_NOT_ENOUGH_MEMORY
      {14, enomem},         // ERROR_OUTOFMEMORY
      {15, enoent},         // ERROR_INVALID_DRIVE
      {21, eagain},         // ERROR_NOT_READY
      {23, eio},            // ERROR_CRC
      {32, ebusy},          // ERROR_SHARING_VIOLATION
      {33, ebusy},          // ERROR_LOCK_VIOLATION
      {39, enospc},         // ERROR_HANDLE_DISK_FULL
      {87, einval},         // ERROR_INVALID_PARAMETER
      {112, enospc},        // ERROR_DISK_FULL
      {123, enoent},        // ERROR_INVALID_NAME
      {161, enoent},        // ERROR_BAD_PATHNAME
      {206, enametoolong},  // ERROR_FILENAME_EXCED_RANGE
      {267, enotdir},       // ERROR_DIRECTORY
      {740, eacces},        // ERROR_ELEVATION_REQUIRED
      {998, eacces},        // ERROR_NOACCESS
      {1117, eio},          // ERROR_IO_DEVICE
      {1920, eacces},       // ERROR_CANT_ACCESS_FILE
      {1921, eloop},        // ERROR_CANT_RESOLVE_FILENAME
  };
  for (const auto& [number, name] : known) {
    if (number == code) return name;
  }
  // Code 0 has no row either, so success would also come out as UNKNOWN; call this only after a
  // failure.
  return {-4094, "UNKNOWN"};
}
namespace {

constexpr std::u16string_view long_prefix = u"\\\\?\\";
constexpr std::u16string_view long_unc_prefix = u"\\\\?\\UNC\\";
constexpr std::u16string_view device_prefix = u"\\\\.\\";

// Reinterprets the bits as signed, so 0xC0000022 prints as -1073741790.
std::string signed_decimal(std::uint32_t bits) {
  return std::to_string(static_cast<std::int32_t>(bits));
}

bool is_drive_letter(char16_t c) noexcept {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

// Where the volume's root ends in a long path: just past the separator after
// "\\?\C:", "\\?\Volume{...}" or "\\?\UNC\server\share", or the end.
std::size_t long_root_end(std::u16string_view path) noexcept {
  std::size_t from = long_prefix.size();
  // Separators still to pass: one after a drive or volume name, two after server and share.
  // "\\?\C:\a" gives 7, "\\?\UNC\server\share\x" gives 21.
  int parts = 1;
  if (path.starts_with(long_unc_prefix)) {
    from = long_unc_prefix.size();
    parts = 2;
  }
  for (; parts > 0; --parts) {
    const std::size_t at = path.find(u'\\', from);
    if (at == std::u16string_view::npos) return path.size();
    from = at + 1;
  }
  return from;
}

}  // namespace

entry_kind kind_from_attributes(std::uint32_t attributes,
                                std::uint32_t reparse_tag) noexcept {
  // Must come before the directory test: a junction carries both attributes (0x410) and would
  // otherwise be reported as a directory.
  if ((attributes & attribute_reparse_point) != 0 &&
      (reparse_tag & reparse_tag_name_surrogate) != 0) {
    return entry_kind::symlink;
  }
  if ((attributes & attribute_directory) != 0) return entry_kind::directory;
  return entry_kind::regular;
}

message_lookup plan_message_lookup(std::int32_t code,
                                   bool ntdll_loaded) noexcept {
  const auto bits = static_cast<std::uint32_t>(code);
  if ((bits & nt_status_bit) != 0 && ntdll_loaded) {
    // Inserts are ignored because no arguments are supplied for placeholders such as %1. With the
    // bit cleared, 0xD0000022 is looked up as 0xC0000022.
    return {format_from_system | format_ignore_inserts | format_from_hmodule,
            bits & ~nt_status_bit, true};
  }
  return {format_from_system | format_ignore_inserts, bits, false};
}

std::string os_message(std::int32_t code, bool ntdll_loaded,
                       const message_source& lookup) {
  const message_lookup plan = plan_message_lookup(code, ntdll_loaded);
  const auto text = lookup(plan);
  if (!text) {
    // Prints plan.code, not the code passed in, so the number lacks the NT bit whenever NTDLL's
    // table was used.
    return "OS Error " + signed_decimal(plan.code) +
           " (FormatMessageW() returned error " + signed_decimal(text.error()) +
           ")";
  }
  const auto utf8 = utf8_from_utf16(*text);
  if (!utf8) {
    return "OS Error " + signed_decimal(plan.code) +
           " (FormatMessageW() returned invalid UTF-16)";
  }
  return std::string(trim_trailing_white_space(*utf8));
}

std::u16string long_path_form(std::u16string_view full_path) {
  // These prefixes also begin with two backslashes, so they must be ruled out before the UNC test
  // below, which would prefix them a second time.
  if (full_path.starts_with(long_prefix) ||
      full_path.starts_with(device_prefix)) {
    return std::u16string(full_path);
  }
  if (full_path.size() >= 3 && is_drive_letter(full_path[0]) &&
      full_path[1] == u':' && full_path[2] == u'\\') {
    return std::u16string(long_prefix) + std::u16string(full_path);
  }
  if (full_path.starts_with(u"\\\\")) {
    // Drops the two leading backslashes, since the prefix already ends in one.
    return std::u16string(long_unc_prefix) +
           std::u16string(full_path.substr(2));
  }
  return std::u16string(full_path);
}

// The result is a view into the argument and lives no longer than its text.
std::u16string_view parent_of_long_path(
    std::u16string_view long_path) noexcept {
  const std::size_t root_end = long_root_end(long_path);
  std::size_t end = long_path.size();
  while (end > root_end && long_path[end - 1] == u'\\') --end;
  // Searches back from the last character kept; the zero check stops end - 1 from wrapping on an
  // empty path.
  const std::size_t at = long_path.rfind(u'\\', end == 0 ? 0 : end - 1);
  // A separator inside the root means there is nothing above but the root itself: "\\?\C:\a" finds
  // index 6, below root_end 7, and gives "\\?\C:\" with its separator kept.
  if (at == std::u16string_view::npos || at < root_end) {
    return long_path.substr(0, root_end);
  }
  return long_path.substr(0, at);
}

}  // namespace sizewalk::folder_size::windows
