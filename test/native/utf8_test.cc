#include "common/utf8.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace sizewalk {
namespace {

std::string hex(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    char part[4];
    std::snprintf(part, sizeof part, "%02x ", static_cast<unsigned char>(c));
    out += part;
  }
  return out;
}

struct decoder_case {
  std::string_view bytes;
  char32_t code_point;  // 0 when invalid
  std::size_t length;
  bool valid;
};

void expect_decodes(const decoder_case& c, utf8_form form) {
  SCOPED_TRACE(hex(c.bytes) +
               (form == utf8_form::strict ? "(strict)" : "(wtf8)"));
  const utf8_sequence s = decode_utf8(c.bytes, form);
  EXPECT_EQ(s.valid, c.valid);
  EXPECT_EQ(s.length, c.length);
  EXPECT_EQ(static_cast<std::uint32_t>(s.code_point),
            static_cast<std::uint32_t>(c.code_point));
}

// An invalid part is the longest start of a sequence that could still have
// become valid: what one U+FFFD replaces.
TEST(Utf8, DecodesTheFirstSequenceOrMeasuresItsMaximalInvalidPart) {
  const decoder_case cases[] = {
      {"a", U'a', 1, true},
      {std::string_view("\0z", 2), 0, 1, true},
      {"\x7F", 0x7F, 1, true},
      {"\xC2\x80", 0x80, 2, true},
      {"\xDF\xBF", 0x7FF, 2, true},
      {"\xE0\xA0\x80", 0x800, 3, true},
      {"\xED\x9F\xBF", 0xD7FF, 3, true},  // the last before the surrogates
      {"\xEE\x80\x80", 0xE000, 3, true},  // the first after them
      {"\xEF\xBF\xBF", 0xFFFF, 3, true},
      {"\xF0\x90\x80\x80", 0x10000, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\xC3\xA9x", 0xE9, 2, true},  // the next character is left alone
      // Overlong forms: the lead alone is the invalid part.
      {"\xC0\x80", 0, 1, false},
      {"\xC1\xBF", 0, 1, false},
      {"\xE0\x80\x80", 0, 1, false},
      {"\xE0\x9F\xBF", 0, 1, false},
      {"\xF0\x80\x80\x80", 0, 1, false},
      {"\xF0\x8F\xBF\xBF", 0, 1, false},
      // Past U+10FFFF, and bytes that lead nothing.
      {"\xF4\x90\x80\x80", 0, 1, false},
      {"\xF5\x80\x80\x80", 0, 1, false},
      {"\xF8\x88\x80\x80\x80", 0, 1, false},
      {"\xFF", 0, 1, false},
      {"\x80", 0, 1, false},
      {"\xBF\xBF", 0, 1, false},
      // Cut short by the end, or by a byte that continues nothing.
      {"\xC3", 0, 1, false},
      {"\xE2\x82", 0, 2, false},
      {"\xF0\x9F\x98", 0, 3, false},
      {"\xE2\x82"
       "A",
       0, 2, false},
      {"\xF0\x9F\x98"
       "A",
       0, 3, false},
      {"\xC3\xC3\xA9", 0, 1, false},
      {"\xE2\x28\xA1", 0, 1, false},
      {"\xF0\x9F\xC3\xA9", 0, 2, false},
  };
  for (const auto& c : cases) {
    expect_decodes(c, utf8_form::strict);
    expect_decodes(c, utf8_form::wtf8);
  }
}

TEST(Utf8, OnlyWtf8AcceptsEncodedSurrogates) {
  const struct {
    decoder_case strict, wtf8;
  } cases[] = {
      {{"\xED\xA0\x80", 0, 1, false}, {"\xED\xA0\x80", 0xD800, 3, true}},
      {{"\xED\xBF\xBF", 0, 1, false}, {"\xED\xBF\xBF", 0xDFFF, 3, true}},
      // A pair spelt as two three-byte forms is two sequences.
      {{"\xED\xA0\xBD\xED\xB8\x80", 0, 1, false},
       {"\xED\xA0\xBD\xED\xB8\x80", 0xD83D, 3, true}},
      {{"\xED\xA0", 0, 1, false}, {"\xED\xA0", 0, 2, false}},
  };
  for (const auto& c : cases) {
    expect_decodes(c.strict, utf8_form::strict);
    expect_decodes(c.wtf8, utf8_form::wtf8);
  }
}

TEST(Utf8, ReadsNothingPastTheView) {
  // The bytes after the view would complete each sequence.
  const std::string_view whole = "\xF0\x9F\x98\x80";
  for (std::size_t cut = 1; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    const utf8_sequence s = decode_utf8(whole.substr(0, cut), utf8_form::wtf8);
    EXPECT_FALSE(s.valid);
    EXPECT_EQ(s.length, cut);
  }
}

}  // namespace
}  // namespace sizewalk
