/*
 * Fills a caller's temp_tree with files of known sizes, so that a walk's totals can be checked.
 * Directories are made before what goes in them, and a symbolic link's target is passed before its
 * name. Only the large listing draws random sizes, so it adds up what it makes and returns the
 * sums.
 */
#include "canned_trees.h"

#include <string>
#include <vector>

namespace sizewalk::testing {

void links_tree(temp_tree& tree) {
  tree.file("real", 7);
  tree.dir("d");
  tree.file("d/inner", 3);
  tree.symlink("/proc/kcore", "to_big_file");
  tree.symlink("real", "to_file");
  tree.symlink("d", "to_dir");
  tree.symlink("/", "to_root");
  tree.symlink("nowhere", "dangling");
  tree.symlink("loop", "loop");
}

void root_link_tree(temp_tree& tree) {
  tree.dir("target");
  tree.file("target/a", 11);
  tree.dir("target/sub");
  tree.file("target/sub/b", 31);
  tree.symlink("target", "link");
}

void not_directories_tree(temp_tree& tree) {
  tree.file("file", 3);
  tree.symlink("file", "link_to_file");
  tree.symlink("missing", "dangling");
  tree.fifo("fifo");
}

void hard_links_tree(temp_tree& tree) {
  tree.file("one", 100);
  tree.hardlink("one", "two");
  tree.dir("d");
  tree.hardlink("one", "d/three");
}

void special_files_tree(temp_tree& tree) {
  tree.file("f", 1);
  tree.fifo("pipe");
  tree.socket("sock");
  tree.dir("d");
  tree.fifo("d/pipe");
}

tree_contents big_listing(temp_tree& tree, std::mt19937_64& random,
                          int locked) {
  tree_contents b;
  tree.dir("big");
  // The count starts at 1 for the root, so "big" makes it 2.
  ++b.dirs;
  std::vector<std::string> dirs;
  std::string last_file;
  std::uint64_t last_size = 0;
  for (int i = 0; i < 30000; ++i) {
    const std::string name = "big/e" + std::to_string(i);
    // The first match wins: 20467 is a multiple of both 97 and 211 and becomes a directory. As 0
    // lands here too, dirs has an entry before any locking.
    if (i % 97 == 0) {
      tree.dir(name);
      tree.dir(name + "/s");
      const std::uint64_t size = random() % 3000;
      tree.file(name + "/s/g", size);
      b.dirs += 2;
      b.bytes += size;
      ++b.files;
      dirs.push_back(name);
    } else if (i % 211 == 0 && !last_file.empty()) {
      tree.hardlink(last_file, name);
      b.bytes += last_size;
      ++b.files;
    } else if (i % 307 == 0) {
      tree.symlink("..", name);
    } else if (i % 401 == 0) {
      tree.fifo(name);
    } else {
      last_size = random() % 3000;
      last_file = name;
      tree.file(name, last_size);
      b.bytes += last_size;
      ++b.files;
    }
  }
  // Modes change last, when nothing more is created inside; the same directory may be drawn twice.
  for (int i = 0; i < locked; ++i) {
    tree.chmod(dirs[random() % dirs.size()], random() % 2 ? 0 : 0311);
  }
  return b;
}

}  // namespace sizewalk::testing
