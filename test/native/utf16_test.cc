/*
 * Checks the conversions between UTF-16 and WTF-8 against two tables: names that must survive the
 * trip there and back, and byte strings that are not WTF-8. Code units are compared as the text
 * hex() makes of them, so a failed check prints readable numbers.
 */
#include "common/utf16.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace sizewalk {
namespace {

std::string hex(std::u16string_view units) {
  std::string out;
  for (const char16_t u : units) {
    // Four digits, a space and the terminator take six of the eight bytes: 0xD800 gives "d800 ".
    char part[8];
    std::snprintf(part, sizeof part, "%04x ", static_cast<unsigned>(u));
    out += part;
  }
  return out;
}

TEST(Utf16, NamesRoundTripThroughWtf8AndShowLoneSurrogatesOnce) {
  const struct {
    std::u16string_view units;
    std::string_view wtf8;
    // Each lone surrogate's three bytes become one U+FFFD here: ED A0 80 turns into EF BF BD.
    std::string_view shown;
    bool valid;  // holds no unpaired surrogate
  } cases[] = {
      {u"plain", "plain", "plain", true},
      {u"", "", "", true},
      {u"caf\u00e9", "caf\xC3\xA9", "caf\xC3\xA9", true},
      {u"\u20ac", "\xE2\x82\xAC", "\xE2\x82\xAC", true},
      {u"\U0001F600", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
      {u"a\xD800"
       u"b",
       "a\xED\xA0\x80"
       "b",
       "a\xEF\xBF\xBD"
       "b",
       false},
      {u"\xDC00", "\xED\xB0\x80", "\xEF\xBF\xBD", false},
      // A trail before a lead is no pair: two lone surrogates.
      {u"\xDC00\xD800", "\xED\xB0\x80\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD",
       false},
      {u"x\xD83D", "x\xED\xA0\xBD", "x\xEF\xBF\xBD", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.units));
    EXPECT_EQ(wtf8_from_utf16(c.units), c.wtf8);
    EXPECT_EQ(hex(utf16_from_wtf8(c.wtf8)), hex(c.units));
    EXPECT_EQ(lossy_wtf8(c.wtf8), c.shown);
    const auto strict = utf8_from_utf16(c.units);
    EXPECT_EQ(strict.has_value(), c.valid);
    // Without an unpaired surrogate, UTF-8 and WTF-8 are the same bytes, so one column serves
    // both.
    if (strict) {
      EXPECT_EQ(*strict, c.wtf8);
    }
  }
}

TEST(Utf16, BytesThatAreNotWtf8BecomeReplacementCharacters) {
  const struct {
    std::string_view bytes;
    std::u16string_view units;
  } cases[] = {
      {"a\xFF"
       "b",
       u"a\uFFFDb"},
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong
      {"\xE2\x82", u"\uFFFD"},                            // cut short: one part
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bytes));
    EXPECT_EQ(hex(utf16_from_wtf8(c.bytes)), hex(c.units));
    // The expected units hold no surrogate, so the strict conversion has a value to dereference.
    EXPECT_EQ(lossy_wtf8(c.bytes), *utf8_from_utf16(c.units));
  }
}

}  // namespace
}  // namespace sizewalk
