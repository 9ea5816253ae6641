// ncdu_scan: a breakdown written as the root directory of a scan in the JSON
// format that ncdu (1.9 and later) and gdu read and write: the directory's
// array, its info object first, then its files as info objects and its
// subdirectories as arrays of their own. The caller puts it inside
// `[1,2,{metadata},` ... `]`.
//
// What is written: each directory's name (the root's: the path as given)
// and, where the walk kept its own entry (entry_rule::all), its `asize`,
// `dsize`, `mtime` and its `dev` (the root's, and any that differs from its
// parent's); each listed entry's name, `asize` (its length), `dsize` (its
// bytes on disk) and `mtime` (seconds, rounded down), `notreg` for a link or
// another entry that is not a regular file (listed under entry_rule::all
// only), `ino`, `hlnkc` and `nlink` for one with several names; and
// `read_error` on a directory that could not be listed entirely. A reader
// sums the totals: counting every entry and each inode once, as du does, it
// finds the walk's. Each directory's entries come in the walk's order
// (their listing's), so that a reader counts a file with several names
// where the walk does, under its first.
// Names are written as their bytes, the JSON escapes only for '"', '\' and
// control characters, as ncdu writes them.
//
// Any thread.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "folder_size/parallel/folder_size_walk.h"

namespace sizewalk::folder_size {

// `root`: the breakdown's root with its files listed (all of them, with
// allocated_too and modified_times), its names raw. `root_path`: the path as
// given. `unreadable`: the raw paths (the root's joined with the names, as
// path rules join them) of the directories that could not be listed.
[[nodiscard]] std::string ncdu_scan(
    const folder_size_node& root, std::string_view root_path,
    const std::unordered_set<std::string>& unreadable);

// Appends `text` to `out` as a JSON string, quotes included, its bytes as
// they are but for '"', '\' and control characters.
void append_json_string(std::string& out, std::string_view text);

}  // namespace sizewalk::folder_size
