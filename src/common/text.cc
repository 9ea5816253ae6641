/*
 * Checks, repairs, trims and escapes byte strings that should be UTF-8 but may not be. Checking,
 * repair and trimming step through decode_utf8 in its strict form, moving on by the length it
 * reports for valid and invalid parts alike. The two escaping functions go byte by byte instead
 * and keep malformed bytes. No state is shared between calls; trimming returns a view into its
 * argument, which must outlive it, while repair and escaping build new strings.
 */
#include "common/text.h"

#include <cstdio>

#include "common/utf8.h"

namespace sizewalk {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Needs a decoded code point, not a byte: A0 is white space as U+00A0, but it is also the last
// byte of U+00E0 (C3 A0).
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const utf8_sequence s = decode_utf8(bytes, utf8_form::strict);
    if (!s.valid) return false;
    bytes.remove_prefix(s.length);
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const utf8_sequence s = decode_utf8(bytes, utf8_form::strict);
    if (s.valid) {
      out.append(bytes.substr(0, s.length));
    } else {
      // The output may outgrow the reserved size: 61 FF 62 goes from 3 bytes to 5.
      out.append(replacement);
    }
    bytes.remove_prefix(s.length);
  }
  return out;
}

std::string_view trim_trailing_white_space(std::string_view text) {
  // Forward, since only a decoder from the start tells a character from the
  // tail of another; an invalid part is kept, being no white space.
  std::size_t kept = 0;
  for (std::size_t at = 0; at < text.size();) {
    const utf8_sequence s = decode_utf8(text.substr(at), utf8_form::strict);
    at += s.length;
    // For "a b " kept becomes 1 at the a, stays there at the space, becomes 3 at the b and stays
    // at the last space, so inner white space survives.
    if (!s.valid || !is_white_space(s.code_point)) kept = at;
  }
  return text.substr(0, kept);
}

namespace {

// The code point at `i` when it is one that moves text on a terminal without
// being a control (U+2028, U+2029, the bidirectional embeddings, overrides
// and isolates U+202A..U+202E and U+2066..U+2069: all three bytes long,
// E2 80 xx or E2 81 xx), else 0.
char32_t terminal_mover_at(std::string_view text, std::size_t i) {
  if (i + 2 >= text.size() || static_cast<unsigned char>(text[i]) != 0xE2) {
    return 0;
  }
  const auto second = static_cast<unsigned char>(text[i + 1]);
  const auto third = static_cast<unsigned char>(text[i + 2]);
  if ((second != 0x80 && second != 0x81) || third < 0x80 || third > 0xBF) {
    return 0;
  }
  // E2 80 AE gives 0x2000 + 0 + 0x2E = U+202E; E2 81 A6 gives 0x2000 + 0x40 + 0x26 = U+2066.
  const char32_t code = 0x2000 + ((second & 0x3FU) << 6U) + (third & 0x3FU);
  const bool moves =
      (code >= 0x2028 && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
  return moves ? code : 0;
}

}  // namespace

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    char escape[12];
    if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      out += escape;
    } else if (byte == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080..U+009F: C1 controls, which some terminals obey.
      std::snprintf(escape, sizeof escape, "\\u{%x}",
                    static_cast<unsigned char>(text[++i]));
      out += escape;
    } else if (const char32_t mover = terminal_mover_at(text, i)) {
      std::snprintf(escape, sizeof escape, "\\u{%x}",
                    static_cast<unsigned>(mover));
      out += escape;
      // Skips the two bytes after E2; the loop's own step passes E2 itself.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
    // Unsigned, since where char is signed a byte from 0x80 up is negative and would pass the test
    // for less than 0x20, escaping parts of ordinary UTF-8 characters.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u{%x}", byte);
          out += escape;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace sizewalk
