// The Windows rules of the walk as pure functions of the numbers and texts
// that the system hands over: an entry's kind and length from its listing
// record, how an error code's message is looked up and what stands in when
// the lookup fails, and the long form of a path. Nothing here calls the
// system, so every rule is checked with synthetic records on any platform;
// platform_win.cc feeds them the real ones. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "folder_size/port/platform.h"

namespace sizewalk::folder_size::windows {

inline constexpr std::uint32_t attribute_directory = 0x10;
inline constexpr std::uint32_t attribute_reparse_point = 0x400;
// Set in the tags of symbolic links, junctions and volume mount points.
inline constexpr std::uint32_t reparse_tag_name_surrogate = 0x20000000;

// The kind of an object from its attribute bits and its reparse tag (looked
// at only when the reparse-point attribute is set): a symbolic link when it
// is a reparse point with a name-surrogate tag, whatever else it carries; else
// a directory when it has the directory attribute; else a regular file, other
// reparse points included. Never `other` or `unknown`.
[[nodiscard]] entry_kind kind_from_attributes(
    std::uint32_t attributes, std::uint32_t reparse_tag) noexcept;

// A length given as two 32-bit words: high * 2^32 + low.
[[nodiscard]] constexpr std::uint64_t length_from_words(
    std::uint32_t high, std::uint32_t low) noexcept {
  return (static_cast<std::uint64_t>(high) << 32) | low;
}

// A FILETIME (100 ns ticks since 1601-01-01 UTC), given as its two words, as
// the Unix time libuv makes of it: the seconds since 1970 rounded down
// (negative before) and the nanoseconds past them.
[[nodiscard]] constexpr file_time time_from_filetime(
    std::uint32_t high, std::uint32_t low) noexcept {
  constexpr std::int64_t ticks_to_1970 = 116'444'736'000'000'000;
  constexpr std::int64_t ticks_per_second = 10'000'000;
  const std::int64_t ticks =
      static_cast<std::int64_t>(length_from_words(high, low)) - ticks_to_1970;
  std::int64_t seconds = ticks / ticks_per_second;
  std::int64_t rest = ticks % ticks_per_second;
  if (rest < 0) {
    --seconds;
    rest += ticks_per_second;
  }
  return {seconds, static_cast<std::uint32_t>(rest * 100)};
}

// FormatMessageW flags.
inline constexpr std::uint32_t format_ignore_inserts = 0x200;
inline constexpr std::uint32_t format_from_hmodule = 0x800;
inline constexpr std::uint32_t format_from_system = 0x1000;
// The lookup's buffer, in UTF-16 units.
inline constexpr std::size_t message_buffer_units = 2048;
// In an HRESULT, marks an NT status code (FACILITY_NT_BIT).
inline constexpr std::uint32_t nt_status_bit = 0x10000000;

// One FormatMessageW call to make for an error code.
struct message_lookup {
  std::uint32_t flags;
  std::uint32_t code;  // what is looked up: the code, or it without the NT bit
  bool in_ntdll;       // the source is NTDLL.DLL's message table
};

// System messages, language 0; a code with the NT bit set is looked up
// without it in NTDLL.DLL's table, when that module is loaded.
[[nodiscard]] message_lookup plan_message_lookup(std::int32_t code,
                                                 bool ntdll_loaded) noexcept;

// Makes the planned call: the text that came back, or the thread's last-error
// value taken right after the call failed.
using message_source =
    std::function<std::expected<std::u16string, std::uint32_t>(
        const message_lookup&)>;

// The operating system's message for `code`, without trailing white space;
// when the lookup fails, "OS Error M (FormatMessageW() returned error E)";
// when its text holds an unpaired surrogate,
// "OS Error M (FormatMessageW() returned invalid UTF-16)". M is the code that
// was looked up; all numbers are signed 32-bit decimals.
[[nodiscard]] std::string os_message(std::int32_t code, bool ntdll_loaded,
                                     const message_source& lookup);

// A Windows error code as Node's fs errors name it (libuv's mapping, for
// the codes a walk meets); any other code is UNKNOWN (-4094).
[[nodiscard]] node_error_name node_error_of_code(std::uint32_t code) noexcept;

// Paths shorter than this (in UTF-16 units) are handed to the system as they
// are; longer ones are made absolute and given in their long form, which is
// not bound to MAX_PATH. MAX_PATH - 12 leaves room for an 8.3 name, as the
// system does for directories.
inline constexpr std::size_t long_path_threshold = 248;

// The long form of an absolute path: "C:\x" gives "\\?\C:\x",
// "\\server\share\x" gives "\\?\UNC\server\share\x"; a path already in that
// form or a device path ("\\.\...") is returned as it is, and so is any other
// text, which has no long form.
[[nodiscard]] std::u16string long_path_form(std::u16string_view full_path);

// The parent of an absolute path in long form ("\\?\C:\a\b" gives
// "\\?\C:\a"; a volume's root is its own parent). Long forms are not
// normalised by the system, so ".." must be resolved here.
[[nodiscard]] std::u16string_view parent_of_long_path(
    std::u16string_view long_path) noexcept;

}  // namespace sizewalk::folder_size::windows
