// The split walk on Windows, through the Windows seam: handed directories
// reopened name by name below the root's handle (past MAX_PATH too), file
// stats by handle, slices of a large listing read through a second handle.
#include <gtest/gtest.h>

#include <string>

#include "folder_size/parallel/folder_size_walk.h"
#include "folder_size/sequential/get_folder_size.h"
#include "native/pool_spawner.h"
#include "runtime/background_runtime.h"
#include "win32/native/temp_dir_win.h"

namespace sizewalk::folder_size {
namespace {

using sizewalk::testing::temp_dir;
using sizewalk::testing::text_of;
using sizewalk::testing::walk_folder;

TEST(WindowsFolderSizeWalk, SplitWalksCountTheWholeTree) {
  temp_dir tree;
  std::uint64_t bytes = 0;
  int files = 0;
  int dirs = 1;
  const auto file = [&](const std::string& path, std::uint64_t size) {
    tree.file(path, size);
    bytes += size;
    ++files;
  };
  // A chain past MAX_PATH with a side directory at every level, so that
  // directories are handed over and reopened below the root.
  const std::string name(40, 'n');
  std::string chain;
  for (int level = 0; level < 12; ++level) {
    chain += (level == 0 ? "" : "\\") + name;
    tree.dir(chain);
    tree.dir(chain + "\\side");
    dirs += 2;
    file(chain + "\\side\\f", 3);
  }
  tree.dir("large");
  ++dirs;
  for (int i = 0; i < 600; ++i) file("large\\f" + std::to_string(i), i);
  ASSERT_EQ(get_folder_size(tree.root()).value_or(0), bytes);

  runtime::background_runtime pool(4);
  const std::string expected = "ok " + std::to_string(bytes) + " bytes " +
                               std::to_string(files) + " files " +
                               std::to_string(dirs) + " dirs";
  for (const std::size_t tasks : {1u, 4u}) {
    SCOPED_TRACE("max_tasks " + std::to_string(tasks));
    folder_size_options options;
    options.max_tasks = tasks;
    EXPECT_EQ(text_of(walk_folder(pool, tree.root(), options)), expected);
    // Each file's own stats, in slices: no file here has a second name.
    options.hard_links = hard_link_rule::once;
    EXPECT_EQ(text_of(walk_folder(pool, tree.root(), options)), expected);
    // Allocated bytes from the listing's records and from each file's
    // stats agree.
    options.size = size_rule::allocated;
    const auto by_stats = walk_folder(pool, tree.root(), options);
    options.hard_links = hard_link_rule::each;
    const auto by_records = walk_folder(pool, tree.root(), options);
    EXPECT_EQ(text_of(by_stats), text_of(by_records));
    options.exclude = {"large", "s?de"};
    options.size = size_rule::apparent;
    EXPECT_EQ(text_of(walk_folder(pool, tree.root(), options)),
              "ok 0 bytes 0 files 13 dirs");
  }
}

}  // namespace
}  // namespace sizewalk::folder_size
