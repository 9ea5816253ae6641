// canned_trees: the standard trees that several native tests walk, each
// built by one function into a fresh temp_tree, with what it holds stated
// here so that a test states only what it checks.
#pragma once

#include <cstdint>
#include <random>

#include "temp_tree.h"

namespace sizewalk::testing {

// What a tree holds, as built: the regular files' bytes and the regular
// files, both counted once per name, and the directories with the root.
struct tree_contents {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  std::uint64_t dirs = 1;
};

// "real" (7 bytes) and "d/inner" (3 bytes) beside symbolic links to a file,
// to "d", to "/", to /proc/kcore, to nothing, and to itself: 10 bytes in 2
// files and 2 directories, since no link adds anything or is entered.
void links_tree(temp_tree& tree);

// "target" holding "a" (11 bytes) and "sub/b" (31 bytes), and "link", a
// symbolic link to it: a walk from "link" finds 42 bytes in 2 files and 2
// directories.
void root_link_tree(temp_tree& tree);

// What a walk refuses as its root: "file" (3 bytes), "link_to_file", a link
// to it, "dangling", a link to "missing", and the FIFO "fifo".
void not_directories_tree(temp_tree& tree);

// "one" (100 bytes) with two more names, "two" and "d/three": 300 bytes in
// 3 files counted per name, 100 in 1 counted once; 2 directories.
void hard_links_tree(temp_tree& tree);

// "f" (1 byte) beside the FIFO "pipe", the socket "sock" and "d/pipe": 1
// byte in 1 file and 2 directories, read without blocking on any of them.
void special_files_tree(temp_tree& tree);

// A listing large enough that a split walk reads it in parts where the file
// system allows it (a tmpfs does not; /tmp often does): "big", one directory
// of 30,000 entries of every kind, its subdirectories holding a few files
// each; `locked` of them, picked at random, cannot be listed (mode 0 or
// 0311). Returns what it holds with nothing locked.
tree_contents big_listing(temp_tree& tree, std::mt19937_64& random,
                          int locked = 0);

}  // namespace sizewalk::testing
