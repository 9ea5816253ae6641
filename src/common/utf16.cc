/*
 * Converts between UTF-16 units and UTF-8 or WTF-8 bytes. From units, one shared walk joins
 * surrogate pairs and asks a callback about unpaired ones: wtf8_from_utf16 encodes them,
 * utf8_from_utf16 gives up. From bytes, both functions decode in the wtf8 form and differ in
 * whether an encoded surrogate is kept or replaced.
 */
#include "common/utf16.h"

#include <cstddef>
#include <cstdint>

#include "common/utf8.h"

namespace sizewalk {
namespace {

constexpr char32_t replacement_character = 0xFFFD;

bool is_surrogate(char32_t cp) noexcept { return cp >= 0xD800 && cp <= 0xDFFF; }

// Does not reject surrogates, which the WTF-8 output relies on: D800 becomes ED A0 80. U+20AC
// takes the same three-byte branch and gives E2 82 AC.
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
    // U+1F600 leaves F600 here: its top ten bits, 3D, give D83D and the low ten, 200, give DE00.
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
      // A false return ends the walk with out holding just the units before this one.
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
  // The assignment both records the failure and, being false, stops the walk.
  utf16_to_utf8(units, out, [&valid](char32_t) { return valid = false; });
  if (!valid) return std::nullopt;
  return out;
}

std::u16string utf16_from_wtf8(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const utf8_sequence s = decode_utf8(bytes, utf8_form::wtf8);
    bytes.remove_prefix(s.length);
    if (!s.valid) {
      out += static_cast<char16_t>(replacement_character);
      continue;
    }
    append_utf16(out, s.code_point);
  }
  return out;
}

std::string lossy_wtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const utf8_sequence s = decode_utf8(bytes, utf8_form::wtf8);
    // Decoding as wtf8 makes ED A0 80 one sequence and so one U+FFFD; the strict form would see
    // three invalid parts.
    append_utf8(out, s.valid && !is_surrogate(s.code_point)
                         ? s.code_point
                         : replacement_character);
    bytes.remove_prefix(s.length);
  }
  return out;
}

}  // namespace sizewalk
