/*
 * Turns raw Windows values into the walk's terms: attribute bits into an entry kind, an error code
 * into message text, a path into its long form or its parent. The functions keep no state, so the
 * order of calls is free. os_message plans a lookup, runs it through the caller's callback and
 * builds a substitute text when that yields nothing usable.
 */
#include "folder_size/port/windows_rules.h"

#include "common/text.h"
#include "common/utf16.h"

namespace sizewalk::folder_size::windows {
namespace {

constexpr std::u16string_view long_prefix = u"\\\\?\\";
constexpr std::u16string_view long_unc_prefix = u"\\\\?\\UNC\\";
constexpr std::u16string_view device_prefix = u"\\\\.\\";

// Codes with the top bit set come out negative: 0x80070005 gives -2147024891.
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
  int parts = 1;
  if (path.starts_with(long_unc_prefix)) {
    from = long_unc_prefix.size();
    // Server and share both belong to the root, so two separators are passed.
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
  // Tested before the directory bit, since a link to a directory can carry both and would
  // otherwise count as a directory.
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
    // 0xD0000022 is looked up as 0xC0000022, and a failure text shows that stripped code too.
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
  if (full_path.starts_with(long_prefix) ||
      full_path.starts_with(device_prefix)) {
    return std::u16string(full_path);
  }
  if (full_path.size() >= 3 && is_drive_letter(full_path[0]) &&
      full_path[1] == u':' && full_path[2] == u'\\') {
    return std::u16string(long_prefix) + std::u16string(full_path);
  }
  // Must follow the prefix test above: those forms also begin with two backslashes and would be
  // prefixed twice.
  if (full_path.starts_with(u"\\\\")) {
    return std::u16string(long_unc_prefix) +
           std::u16string(full_path.substr(2));
  }
  return std::u16string(full_path);
}

// The result views the argument's text, so it must not outlive it.
std::u16string_view parent_of_long_path(
    std::u16string_view long_path) noexcept {
  const std::size_t root_end = long_root_end(long_path);
  std::size_t end = long_path.size();
  while (end > root_end && long_path[end - 1] == u'\\') --end;
  const std::size_t at = long_path.rfind(u'\\', end == 0 ? 0 : end - 1);
  // For "\\?\C:\a" the last separator is at 6, inside the root that ends at 7, so the root keeps
  // its separator.
  if (at == std::u16string_view::npos || at < root_end) {
    return long_path.substr(0, root_end);
  }
  return long_path.substr(0, at);
}

}  // namespace sizewalk::folder_size::windows
