#include "common/utf16.h"

#include <cstddef>
#include <cstdint>

namespace sizewalk {
namespace {

constexpr char32_t replacement_character = 0xFFFD;

bool is_surrogate(char32_t cp) noexcept { return cp >= 0xD800 && cp <= 0xDFFF; }

// One decoded sequence at the start of the bytes: its code point and length,
// or, when invalid, length 0 and in `bad` the length of the maximal invalid
// part (at least 1). Surrogates (ED A0..BF xx) are accepted: this is WTF-8.
struct decoded {
  char32_t code_point;
  std::size_t length;
  std::size_t bad;
};

decoded decode_wtf8(std::string_view s) noexcept {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, 0};
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 0, 1};
  }
  std::size_t i = 1;
  for (; i <= need && i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) break;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (i == need + 1) return {cp, i, 0};
  return {0, 0, i};
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void append_utf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 | (cp >> 10));
    out += static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
  }
}

// Walks the units; `lone` is called for an unpaired surrogate and decides
// what stands for it.
template <typename Lone>
void utf16_to_utf8(std::u16string_view units, std::string& out, Lone lone) {
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() &&
        units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      append_utf8(out,
                  0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (is_surrogate(unit)) {
      if (!lone(unit)) return;
    } else {
      append_utf8(out, unit);
    }
  }
}

}  // namespace

std::string wtf8_from_utf16(std::u16string_view units) {
  std::string out;
  utf16_to_utf8(units, out, [&out](char32_t unit) {
    append_utf8(out, unit);
    return true;
  });
  return out;
}

std::optional<std::string> utf8_from_utf16(std::u16string_view units) {
  std::string out;
  bool valid = true;
  utf16_to_utf8(units, out, [&valid](char32_t) { return valid = false; });
  if (!valid) return std::nullopt;
  return out;
}

std::u16string utf16_from_wtf8(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const decoded d = decode_wtf8(bytes);
    if (d.length == 0) {
      out += static_cast<char16_t>(replacement_character);
      bytes.remove_prefix(d.bad);
      continue;
    }
    append_utf16(out, d.code_point);
    bytes.remove_prefix(d.length);
  }
  return out;
}

std::string lossy_wtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const decoded d = decode_wtf8(bytes);
    if (d.length == 0) {
      append_utf8(out, replacement_character);
      bytes.remove_prefix(d.bad);
      continue;
    }
    append_utf8(
        out, is_surrogate(d.code_point) ? replacement_character : d.code_point);
    bytes.remove_prefix(d.length);
  }
  return out;
}

}  // namespace sizewalk
