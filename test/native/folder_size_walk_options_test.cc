// folder_size_walk's options, each under one task and several: hard links
// once, allocated sizes, one file system, excluded names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "canned_trees.h"
#include "folder_size/parallel/folder_size_walk.h"
#include "folder_size_walk_support.h"
#include "temp_tree.h"

namespace sizewalk::folder_size {
namespace {

using sizewalk::testing::shared_pool;
using sizewalk::testing::temp_tree;
using sizewalk::testing::text_of;
using sizewalk::testing::totals;
using sizewalk::testing::walk_folder;
using sizewalk::testing::with_tasks;

// Each tree is walked under both hard-link rules, with one task and with four. The first total
// expects every name to add its size, the second expects a file with several names to add it once.
// Directories count the same under either rule.
TEST(FolderSizeWalk, HardLinksOnceCountsEachFileOnce) {
  const struct {
    const char* name;
    std::function<void(temp_tree&)> build;
    std::string each;
    std::string once;
  } cases[] = {
      {"three names of one file in several directories",
       testing::hard_links_tree, totals(300, 3, 2), totals(100, 1, 2)},
      {"files with one name each all count",
       [](temp_tree& t) {
         // No file here has a second name, so both rules must give 1 + 2 + 4 = 7 bytes; the two
         // directories are the root and d.
         t.file("a", 1);
         t.file("b", 2);
         t.dir("d");
         t.file("d/c", 4);
       },
       totals(7, 3, 2), totals(7, 3, 2)},
      {"two linked pairs beside a plain file",
       [](temp_tree& t) {
         // By name this is 10 + 10 + 20 + 20 + 5 = 65 bytes in 5 files; once per file it is 10 +
         // 20 + 5 = 35 in 3. The names of q lie in different directories, so a repeat has to be
         // recognised across directories, not just within one listing.
         t.file("p", 10);
         t.hardlink("p", "p2");
         t.file("q", 20);
         t.dir("d");
         t.hardlink("q", "d/q2");
         t.file("d/plain", 5);
       },
       totals(65, 5, 2), totals(35, 3, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_tree tree;
    c.build(tree);
    for (const std::size_t tasks : {1u, 4u}) {
      SCOPED_TRACE("max_tasks " + std::to_string(tasks));
      folder_size_options once = with_tasks(tasks);
      once.hard_links = hard_link_rule::once;
      EXPECT_EQ(
          text_of(walk_folder(shared_pool(), tree.root(), with_tasks(tasks))),
          c.each);
      EXPECT_EQ(text_of(walk_folder(shared_pool(), tree.root(), once)), c.once);
    }
  }
}

// Writes `size` bytes of data (not a hole), so that blocks are allocated.
void write_data(const std::string& path, std::size_t size) {
  // The ASSERT macros return from this helper alone, so the calling test runs on after a failure
  // here, already marked as failed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  const std::string data(size, 'x');
  ASSERT_EQ(::write(fd, data.data(), data.size()),
            static_cast<ssize_t>(data.size()));
  ::close(fd);
}

std::uint64_t allocated_bytes(const std::string& path) {
  struct stat st;
  // lstat keeps a symbolic link from being measured as its target. A path that cannot be read
  // counts as 0.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // st_blocks is in units of 512 bytes, whatever the block size of the file system.
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

TEST(FolderSizeWalk, AllocatedCountsTheBlocksOfRegularFiles) {
  temp_tree tree;
  tree.dir("d");
  write_data(tree.path("a"), 1);
  write_data(tree.path("d/b"), 10000);
  write_data(tree.path("d/c"), 70000);
  // Its length of 1 GiB would swamp the total if lengths were added instead of blocks.
  tree.file("sparse", 1 << 30);  // a hole: next to no blocks
  tree.hardlink("d/b", "b2");
  tree.symlink("d/c", "link");  // its own blocks are not a file's
  std::uint64_t each = 0;
  for (const char* f : {"a", "d/b", "d/c", "sparse", "b2"}) {
    each += allocated_bytes(tree.path(f));
  }
  // b2 and d/b are one file with the same blocks, so taking one of them away leaves each file
  // once: 4 files instead of 5.
  const std::uint64_t once = each - allocated_bytes(tree.path("b2"));
  // On a file system that reports no blocks, the comparisons below would only set zero against
  // zero.
  ASSERT_GT(once, 0u);
  for (const std::size_t tasks : {1u, 4u}) {
    SCOPED_TRACE("max_tasks " + std::to_string(tasks));
    folder_size_options options = with_tasks(tasks);
    options.size = size_rule::allocated;
    EXPECT_EQ(text_of(walk_folder(shared_pool(), tree.root(), options)),
              totals(each, 5, 2));
    // The allocated size rule set above stays in force, so this walk combines both options.
    options.hard_links = hard_link_rule::once;
    EXPECT_EQ(text_of(walk_folder(shared_pool(), tree.root(), options)),
              totals(once, 4, 2));
  }
}

TEST(FolderSizeWalk, OneFileSystemLeavesOtherDevicesOut) {
  temp_tree tree;
  tree.file("a", 10);
  tree.dir("mounted");
  tree.dir("plain");
  tree.file("plain/b", 20);
  const std::string mount_point = tree.path("mounted");
  if (::mount("sizewalk-test", mount_point.c_str(), "tmpfs", 0, nullptr) != 0) {
    GTEST_SKIP() << "no second device: cannot mount a tmpfs here";
  }
  // Declared after the tree, so it is destroyed first and the tmpfs is detached before the tree
  // goes, also when the test returns early. MNT_DETACH succeeds even while the mount is busy.
  struct unmount {
    std::string at;
    ~unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } const unmount_at_end{mount_point};
  ::mkdir((mount_point + "/inner").c_str(), 0755);
  write_data(mount_point + "/inner/c", 40);
  write_data(mount_point + "/d", 80);
  for (const std::size_t tasks : {1u, 4u}) {
    SCOPED_TRACE("max_tasks " + std::to_string(tasks));
    folder_size_options options = with_tasks(tasks);
    // Across devices: 10 + 20 + 40 + 80 = 150 bytes in 4 files, with the root, mounted, plain and
    // inner as directories.
    EXPECT_EQ(text_of(walk_folder(shared_pool(), tree.root(), options)),
              totals(150, 4, 4));
    options.one_file_system = true;
    // Only a and plain/b remain. The mount point belongs to the other device, so it is not counted
    // as a directory either.
    EXPECT_EQ(text_of(walk_folder(shared_pool(), tree.root(), options)),
              totals(30, 2, 2));
  }
}

TEST(FolderSizeWalk, ExcludedEntriesAreNeitherCountedNorEntered) {
  temp_tree tree;
  // The small sizes are distinct powers of two, so a wrong total shows which files were wrongly
  // counted or left out.
  tree.file("keep.txt", 1);
  tree.file("drop.log", 2);
  tree.dir("node_modules");
  tree.file("node_modules/big", 1000);
  tree.dir("src");
  tree.file("src/main.c", 4);
  tree.file("src/main.o", 8);
  tree.dir("src/cache1");
  tree.file("src/cache1/x", 16);
  tree.file("7up", 32);
  // With nothing excluded, 7 files hold 1063 bytes. Patterns apply to an entry's own name at any
  // depth: "cache?" matches src/cache1 and drops x with it, "*.[oa]" drops main.o, which leaves
  // 1063 - 16 - 8 = 1039 bytes, 5 files and 3 directories.
  const struct {
    std::vector<std::string> exclude;
    std::string expected;
  } cases[] = {
      {{}, totals(1063, 7, 4)},
      {{"*.log"}, totals(1061, 6, 4)},
      {{"node_modules"}, totals(63, 6, 3)},
      {{"*.[oa]", "cache?"}, totals(1039, 5, 3)},
      {{"[0-9]*", "[!s]*.txt"}, totals(1030, 5, 4)},
      // The root itself is never matched.
      {{"*"}, totals(0, 0, 1)},
  };
  for (const auto& c : cases) {
    std::string patterns;
    for (const auto& p : c.exclude) patterns += p + " ";
    SCOPED_TRACE("exclude " + patterns);
    for (const std::size_t tasks : {1u, 4u}) {
      folder_size_options options = with_tasks(tasks);
      options.exclude = c.exclude;
      EXPECT_EQ(text_of(walk_folder(shared_pool(), tree.root(), options)),
                c.expected);
    }
  }
}
}  // namespace
}  // namespace sizewalk::folder_size
