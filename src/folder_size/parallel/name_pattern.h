// name_pattern: a glob pattern over one entry name, for the exclusions of a
// count. Our own matcher, the same on every platform (no fnmatch on
// Windows).
//
// Syntax: `*` matches any run of characters (none included), `?` exactly one
// character, `[...]` one character of a set: single characters and ranges
// `a-z`, negated by a leading `!` or `^`; a `]` right after the opening `[`
// (or its negation) and a `-` first or last stand for themselves; a `[`
// without its `]` is a plain character. `\` makes the next character plain.
// Characters are UTF-8 sequences (WTF-8 on Windows); a byte that starts no
// valid sequence is a character of its own. A name holds no path separator,
// so a pattern with one never matches it; over a path (matches_path) a
// separator is a character as any other.
//
// Immutable after construction; any thread may match concurrently.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sizewalk::folder_size {

class name_pattern final {
 public:
  // Compiles `pattern`; never fails (what is no syntax is literal).
  explicit name_pattern(std::string_view pattern);

  [[nodiscard]] bool matches(std::string_view name) const noexcept;
  // The same over a path, whose separators are characters as any other:
  // `*`, `?` and a set match them too (fnmatch without FNM_PATHNAME).
  [[nodiscard]] bool matches_path(std::string_view path) const noexcept;

 private:
  struct range {
    char32_t first;
    char32_t last;
  };
  enum class op : std::uint8_t { literal, any_one, any_run, set };
  struct token {
    op kind;
    bool negated = false;
    char32_t value = 0;           // literal
    std::uint32_t ranges_at = 0;  // set: its ranges in ranges_
    std::uint32_t ranges_count = 0;
  };

  [[nodiscard]] bool matches_one(const token& t, char32_t c,
                                 bool in_path) const noexcept;
  [[nodiscard]] bool matches_text(std::string_view text,
                                  bool in_path) const noexcept;

  std::vector<token> tokens_;
  std::vector<range> ranges_;
};

// Whether any of `patterns` matches `name`.
[[nodiscard]] bool any_matches(const std::vector<name_pattern>& patterns,
                               std::string_view name) noexcept;
// Whether any of `patterns` matches `path` (name_pattern::matches_path).
[[nodiscard]] bool any_matches_path(const std::vector<name_pattern>& patterns,
                                    std::string_view path) noexcept;

}  // namespace sizewalk::folder_size
