#include "folder_size/parallel/name_pattern.h"

#include <cstddef>

#include "common/utf8.h"
#include "folder_size/port/path_rules.h"

namespace sizewalk::folder_size {
namespace {

// Invalid bytes stand for themselves, above every code point, so that they
// match only themselves (and sets or ranges that name them the same way).
constexpr char32_t raw_byte_base = 0x110000;

// The character at `text[at]`, advancing `at` past it. Accepts the surrogate
// range too, which WTF-8 names on Windows carry. Each byte of an invalid
// part is a character of its own, not the part as a whole.
char32_t next_char(std::string_view text, std::size_t& at) noexcept {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) {
    ++at;
    return lead;
  }
  const utf8_sequence s = decode_utf8(
      std::string_view(text.data() + at, text.size() - at), utf8_form::wtf8);
  if (!s.valid) {
    ++at;
    return raw_byte_base + lead;
  }
  at += s.length;
  return s.code_point;
}

}  // namespace

name_pattern::name_pattern(std::string_view pattern) {
  std::size_t at = 0;
  while (at < pattern.size()) {
    const std::size_t start = at;
    const char32_t c = next_char(pattern, at);
    if (c == U'*') {
      // Runs of stars are one star.
      if (tokens_.empty() || tokens_.back().kind != op::any_run) {
        tokens_.push_back({op::any_run});
      }
      continue;
    }
    if (c == U'?') {
      tokens_.push_back({op::any_one});
      continue;
    }
    if (c == U'\\' && at < pattern.size()) {
      tokens_.push_back({.kind = op::literal, .value = next_char(pattern, at)});
      continue;
    }
    if (c == U'[') {
      // A set, if its `]` comes; else the `[` is plain.
      std::size_t scan = at;
      token set{.kind = op::set};
      set.ranges_at = static_cast<std::uint32_t>(ranges_.size());
      if (scan < pattern.size() &&
          (pattern[scan] == '!' || pattern[scan] == '^')) {
        set.negated = true;
        ++scan;
      }
      bool first = true;
      bool closed = false;
      while (scan < pattern.size()) {
        if (pattern[scan] == ']' && !first) {
          ++scan;
          closed = true;
          break;
        }
        first = false;
        char32_t low = next_char(pattern, scan);
        if (low == U'\\' && scan < pattern.size())
          low = next_char(pattern, scan);
        char32_t high = low;
        if (scan + 1 < pattern.size() && pattern[scan] == '-' &&
            pattern[scan + 1] != ']') {
          ++scan;
          high = next_char(pattern, scan);
          if (high == U'\\' && scan < pattern.size()) {
            high = next_char(pattern, scan);
          }
        }
        ranges_.push_back({low, high});
      }
      if (closed) {
        set.ranges_count =
            static_cast<std::uint32_t>(ranges_.size() - set.ranges_at);
        tokens_.push_back(set);
        at = scan;
        continue;
      }
      ranges_.resize(set.ranges_at);
      at = start;
      next_char(pattern, at);
      tokens_.push_back({.kind = op::literal, .value = U'['});
      continue;
    }
    tokens_.push_back({.kind = op::literal, .value = c});
  }
}

bool name_pattern::matches_one(const token& t, char32_t c,
                               bool in_path) const noexcept {
  switch (t.kind) {
    case op::literal:
      return c == t.value;
    case op::any_one:
      return true;
    case op::set: {
      bool in = false;
      for (std::uint32_t i = 0; i < t.ranges_count && !in; ++i) {
        const range& r = ranges_[t.ranges_at + i];
        in = r.first <= c && c <= r.last;
      }
      return in != t.negated && (in_path || !is_path_separator(c));
    }
    case op::any_run:
      break;
  }
  return false;
}

bool name_pattern::matches(std::string_view name) const noexcept {
  return matches_text(name, /*in_path=*/false);
}

bool name_pattern::matches_path(std::string_view path) const noexcept {
  return matches_text(path, /*in_path=*/true);
}

bool name_pattern::matches_text(std::string_view name,
                                bool in_path) const noexcept {
  // Greedy with one backtrack point, the last star: a later star makes
  // backtracking to an earlier one useless, so the match is O(n * m).
  std::size_t ti = 0;
  std::size_t ni = 0;
  std::size_t star_token = tokens_.size();
  std::size_t star_name = 0;
  while (ni < name.size()) {
    if (ti < tokens_.size() && tokens_[ti].kind == op::any_run) {
      star_token = ti++;
      star_name = ni;
      continue;
    }
    std::size_t after = ni;
    const char32_t c = next_char(name, after);
    if (!in_path && is_path_separator(c)) return false;
    if (ti < tokens_.size() && matches_one(tokens_[ti], c, in_path)) {
      ++ti;
      ni = after;
      continue;
    }
    if (star_token == tokens_.size()) return false;
    // The star takes one more character.
    ti = star_token + 1;
    next_char(name, star_name);
    ni = star_name;
  }
  while (ti < tokens_.size() && tokens_[ti].kind == op::any_run) ++ti;
  return ti == tokens_.size();
}

bool any_matches(const std::vector<name_pattern>& patterns,
                 std::string_view name) noexcept {
  for (const name_pattern& pattern : patterns) {
    if (pattern.matches(name)) return true;
  }
  return false;
}

bool any_matches_path(const std::vector<name_pattern>& patterns,
                      std::string_view path) noexcept {
  for (const name_pattern& pattern : patterns) {
    if (pattern.matches_path(path)) return true;
  }
  return false;
}

}  // namespace sizewalk::folder_size
