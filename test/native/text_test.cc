#include "common/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace sizewalk {
namespace {

// Bytes that begin a valid sequence are replaced together, so "\xE2\x82" gives one mark. In
// "\xED\xA0\x80" the second byte may not follow the first, so each byte gets its own.
TEST(Text, LossyUtf8ReplacesEachMaximalInvalidPart) {
  // Some literals are split because a hex escape takes in every hex digit that follows: "\xFFb"
  // would be a single escape.
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated: one replacement
      {"\xE2\x82"
       "x",
       "\xEF\xBF\xBD"
       "x"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(lossy_utf8(c.in), c.out);
    // Text is valid exactly when nothing was replaced.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

// Trimming stops at the first character from the end that is not white space, so a stray byte also
// keeps the space before it.
TEST(Text, TrimsTrailingUnicodeWhiteSpaceOnly) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"No such file\r\n", "No such file"},
      {"  lead stays", "  lead stays"},
      {"nbsp\xC2\xA0", "nbsp"},
      {"ideographic\xE3\x80\x80 \t", "ideographic"},
      {"\xC3\xA9", "\xC3\xA9"},
      {" \n", ""},
      // A part that is not UTF-8 is no white space, nor is what precedes it.
      {" \x85", " \x85"},  // U+0085's last byte alone
      {"x\xA0 ", "x\xA0"},
      {"a \xE2\x80", "a \xE2\x80"},  // U+2000 cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(trim_trailing_white_space(c.in), c.out);
  }
}

TEST(ControlCharacters, ShownEscapedAndNothingElseChanged) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"/tmp/plain", "/tmp/plain"},
      {"a\nb", "a\\nb"},
      {"\r\t", "\\r\\t"},
      {"\x1b[31mred\x07", "\\x1b[31mred\\x07"},
      {"del\x7f", "del\\x7f"},
      {"csi\xC2\x9B"
       "2J",
       "csi\\u{9b}2J"},  // C1 control, as UTF-8
      {"nbsp\xC2\xA0 caf\xC3\xA9", "nbsp\xC2\xA0 caf\xC3\xA9"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"back\\slash", "back\\slash"},
      // What reorders or breaks a line without being a control.
      {"gpj.\xE2\x80\xAE"
       "exe",
       "gpj.\\u{202e}exe"},
      {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAA\xE2\x81\xA6\xE2\x81\xA9",
       "\\u{2028}\\u{2029}\\u{202a}\\u{2066}\\u{2069}"},
      // Their neighbours (U+2027, U+202F, U+2065, U+206A), a cut one, kept.
      {"\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
       "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
      {"cut\xE2\x80", "cut\xE2\x80"},
      {std::string_view("nul\0", 4), "nul\\x00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(escape_control_characters(c.in), c.out);
  }
}

}  // namespace
}  // namespace sizewalk
