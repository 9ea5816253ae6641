// UTF-16 at the edge of a system whose names are UTF-16 units (Windows):
// text inside sizewalk is bytes, names from the system may hold unpaired
// surrogates. Such names are carried as WTF-8 (UTF-8 that also encodes a lone
// surrogate as its three-byte form), so they convert back to the very units
// the system gave and can be opened again; they are shown with U+FFFD.
// Pure functions, any thread, any platform.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sizewalk {

// The units as WTF-8: exact, every unit sequence has one form. Valid UTF-16
// gives valid UTF-8.
[[nodiscard]] std::string wtf8_from_utf16(std::u16string_view units);

// The inverse of wtf8_from_utf16: WTF-8 (valid UTF-8 included) back to its
// units. Bytes that are not WTF-8 become U+FFFD, one per maximal invalid part,
// as in lossy_utf8; a surrogate pair spelt as two three-byte forms stays two
// units, which is the pair it spells.
[[nodiscard]] std::u16string utf16_from_wtf8(std::string_view bytes);

// The units as UTF-8, or nothing when they hold an unpaired surrogate.
[[nodiscard]] std::optional<std::string> utf8_from_utf16(
    std::u16string_view units);

// WTF-8 made fit to show: each encoded lone surrogate becomes one U+FFFD,
// and so does each maximal part that is not WTF-8.
[[nodiscard]] std::string lossy_wtf8(std::string_view bytes);

}  // namespace sizewalk
