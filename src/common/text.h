// Text helpers shared by every layer: UTF-8 checks and repair, trimming,
// and quoting for diagnostics. Depends on nothing but the standard library.
#pragma once

#include <string>
#include <string_view>

namespace sizewalk {

// Whether the bytes are strict UTF-8 (no overlong forms, surrogates or
// values past U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// The bytes as UTF-8, each maximal invalid subsequence replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

// The text without its trailing White_Space characters (Unicode property);
// a part that is not UTF-8 is no white space and stays.
[[nodiscard]] std::string_view trim_trailing_white_space(std::string_view text);

// The text with every control character (C0, DEL and C1) shown escaped:
// "\n", "\r", "\t", else "\x1b" for C0 and DEL, "\u{9b}" for C1 (as UTF-8),
// and so the line and paragraph separators and the bidirectional controls
// (U+2028..U+202E, U+2066..U+2069: "\u{202e}"), so a line written to a
// terminal stays one line, in its order, and carries no escape sequence.
// Everything else, invalid UTF-8 included, is kept as it is.
[[nodiscard]] std::string escape_control_characters(std::string_view text);

// The text as a double-quoted literal, with quotes, backslashes and control
// characters escaped; for diagnostics.
[[nodiscard]] std::string quoted(std::string_view text);

}  // namespace sizewalk
