// The one UTF-8 decoder: the sequence at the start of some bytes, or how
// many bytes form the invalid part there. What stands for an invalid part
// (U+FFFD, or each byte as a character of its own) is each caller's choice.
// Inline, because names are decoded per entry. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sizewalk {

enum class utf8_form : std::uint8_t {
  strict,  // UTF-8 proper: no encoded surrogates
  wtf8,    // also a lone surrogate in its three-byte form (ED A0..BF xx)
};

struct utf8_sequence {
  char32_t code_point;  // when valid; 0 otherwise
  // Valid: the sequence's bytes (1 to 4). Invalid: the bytes of the maximal
  // subpart of a sequence there (1 to 3), the part that Unicode's
  // recommended practice replaces by one U+FFFD.
  std::size_t length;  // not a byte: so GCC keeps the struct in registers
  bool valid;
};

// Decodes the sequence that starts `bytes`, which must not be empty. Valid
// sequences are the shortest forms of U+0000..U+10FFFF, surrogates
// U+D800..U+DFFF only in the wtf8 form; the rest of `bytes` is never read
// past the sequence or its invalid part.
[[nodiscard]] constexpr utf8_sequence decode_utf8(std::string_view bytes,
                                                  utf8_form form) noexcept {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t needed;
  char32_t value;
  // The second byte's range carries the lead's limits: no overlong form, no
  // surrogate (strict), nothing past U+10FFFF. Later bytes are 80..BF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED && form == utf8_form::strict) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0, 1, false};
  }
  std::size_t i = 1;
  for (; i <= needed && i < bytes.size(); ++i) {
    const auto next = static_cast<unsigned char>(bytes[i]);
    if (next < low || next > high) break;
    value = (value << 6) | (next & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  if (i == needed + 1) return {value, i, true};
  return {0, i, false};
}

}  // namespace sizewalk
