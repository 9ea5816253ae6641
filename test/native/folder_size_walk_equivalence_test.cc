// The split walk against the sequential one: whatever the number of tasks,
// folder_size_walk counts what get_folder_size and the walker count, refuses
// the roots they refuse, and meets failures in their order.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "canned_trees.h"
#include "folder_size/parallel/breakdown.h"
#include "folder_size/parallel/folder_size_walk.h"
#include "folder_size/sequential/get_folder_size.h"
#include "folder_size/sequential/walker.h"
#include "folder_size/walk_error.h"
#include "folder_size_walk_support.h"
#include "runtime/background_runtime.h"
#include "temp_tree.h"

namespace sizewalk::folder_size {
namespace {

using sizewalk::testing::big_listing;
using sizewalk::testing::bytes_of;
using sizewalk::testing::open_fd_count;
using sizewalk::testing::run_unprivileged;
using sizewalk::testing::scratch_base;
using sizewalk::testing::shared_pool;
using sizewalk::testing::task_counts;
using sizewalk::testing::temp_tree;
using sizewalk::testing::text_of;
using sizewalk::testing::totals;
using sizewalk::testing::tree_contents;
using sizewalk::testing::walk_folder;
using sizewalk::testing::with_tasks;

// A random tree with every kind of entry, a directory large enough to be
// split into slices and a chain deep enough to exceed a task's handles.
tree_contents random_tree(temp_tree& tree, std::mt19937_64& random) {
  tree_contents b;
  std::vector<std::string> dirs = {""};
  std::vector<std::pair<std::string, std::uint64_t>> files;
  const auto join = [](const std::string& parent, const std::string& name) {
    return parent.empty() ? name : parent + "/" + name;
  };
  const auto add_file = [&](const std::string& path, std::uint64_t size) {
    tree.file(path, size);
    files.emplace_back(path, size);
    b.bytes += size;
    ++b.files;
  };
  for (int i = 0; i < 1200; ++i) {
    const std::string parent = dirs[random() % dirs.size()];
    const std::string name = join(parent, "n" + std::to_string(i));
    switch (random() % 12) {
      case 0:
      case 1:
        tree.dir(name);
        dirs.push_back(name);
        ++b.dirs;
        break;
      case 2:
        if (!files.empty()) {
          const auto& [target, size] = files[random() % files.size()];
          tree.hardlink(target, name);
          b.bytes += size;
          ++b.files;
        }
        break;
      case 3:
        tree.symlink(random() % 2 ? "/etc" : "../nowhere", name);
        break;
      case 4:
        tree.fifo(name);
        break;
      default:
        add_file(name, random() % 100000);
    }
  }
  const std::string wide = join(dirs[random() % dirs.size()], "wide");
  tree.dir(wide);
  ++b.dirs;
  for (int i = 0; i < 1500; ++i) {
    add_file(wide + "/w" + std::to_string(i), random() % 5000);
  }
  std::string deep = dirs[random() % dirs.size()];
  for (int level = 0; level < 25; ++level) {
    deep = join(deep, "c" + std::to_string(level));
    tree.dir(deep);
    ++b.dirs;
    for (int side = 0; side < 2; ++side) {
      const std::string s = deep + "/s" + std::to_string(side);
      tree.dir(s);
      ++b.dirs;
      add_file(s + "/f", random() % 1000);
    }
  }
  return b;
}

// get_folder_size gives the bytes built, and a count under every number of
// tasks the totals built.
void expect_counts_as_built(const std::string& root, const tree_contents& b) {
  ASSERT_EQ(text_of(get_folder_size(root)),
            "ok " + std::to_string(b.bytes) + " bytes");
  for (const std::size_t tasks : task_counts) {
    SCOPED_TRACE("max_tasks " + std::to_string(tasks));
    EXPECT_EQ(text_of(walk_folder(shared_pool(), root, with_tasks(tasks))),
              totals(b.bytes, b.files, b.dirs));
  }
}

TEST(FolderSizeWalk, RandomTreesMatchGetFolderSizeHoweverSplit) {
  std::mt19937_64 random(20261221);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    temp_tree tree(scratch_base());
    expect_counts_as_built(tree.root(), random_tree(tree, random));
  }
}

// Whether the walk reads `dir`'s listing in parts; the position given is one
// that a hash-indexed listing has passed after a few hundred records.
bool listing_read_in_parts(const std::string& dir) {
  const auto handle = open_directory_path(dir, false);
  return handle && listing_positions_end(handle->get(), std::uint64_t{1} << 62);
}

TEST(FolderSizeWalk, ListingsReadInPartsCountAsGetFolderSize) {
  std::mt19937_64 random(3);
  temp_tree tree;
  expect_counts_as_built(tree.root(), big_listing(tree, random));
  if (!listing_read_in_parts(tree.path("big"))) {
    GTEST_SKIP() << "the listing is read whole on this file system";
  }
}

TEST(FolderSizeWalk, CountsAsTheWalkerWalks) {
  const struct {
    const char* name;
    std::function<void(temp_tree&)> build;
    std::string root;  // appended to the tree's root
    std::string expected;
  } cases[] = {
      {"empty folder", [](temp_tree&) {}, "", totals(0, 0, 1)},
      {"links inside add nothing and are not entered", testing::links_tree, "",
       totals(10, 2, 2)},
      {"the root as a link is followed", testing::root_link_tree, "/link",
       totals(42, 2, 2)},
      {"FIFOs and sockets add nothing and never block",
       testing::special_files_tree, "", totals(1, 1, 2)},
      {"a trailing separator is not doubled",
       [](temp_tree& t) {
         t.dir("d");
         t.file("d/x", 5);
       },
       "/", totals(5, 1, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_tree tree;
    c.build(tree);
    const std::string root = tree.root() + c.root;
    for (const std::size_t tasks : {1u, 4u}) {
      SCOPED_TRACE("max_tasks " + std::to_string(tasks));
      const auto outcome = walk_folder(shared_pool(), root, with_tasks(tasks));
      EXPECT_EQ(text_of(outcome), c.expected);
      EXPECT_EQ(bytes_of(outcome), text_of(get_folder_size(root)));
    }
  }
}

TEST(FolderSizeWalk, RefusesWhatIsNoDirectoryAsGetFolderSize) {
  temp_tree tree;
  testing::not_directories_tree(tree);
  const std::string r = tree.root();
  const std::string paths[] = {
      "",
      r + "/missing",
      r + "/dangling",
      r + "/file",
      r + "/link_to_file",
      r + "/fifo",
      r + std::string("\0/x", 3),
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    for (const error_rule rule : {error_rule::fail, error_rule::collect}) {
      folder_size_options options;
      options.errors = rule;
      options.max_tasks = 4;
      EXPECT_EQ(text_of(walk_folder(shared_pool(), path, options)),
                text_of(get_folder_size(path)));
    }
  }
}

// A tree with unreadable directories at several depths, among enough others
// that the walk is split around them.
void tree_with_locked_dirs(temp_tree& tree, std::mt19937_64& random) {
  std::vector<std::string> dirs = {""};
  for (int i = 0; i < 300; ++i) {
    const std::string& parent = dirs[random() % dirs.size()];
    const std::string name =
        (parent.empty() ? "" : parent + "/") + "d" + std::to_string(i);
    tree.dir(name);
    dirs.push_back(name);
    tree.file(name + "/f", random() % 1000);
  }
  for (int i = 0; i < 5; ++i) {
    const std::string& locked = dirs[1 + random() % (dirs.size() - 1)];
    tree.chmod(locked, random() % 2 ? 0 : 0311);  // unlistable
  }
  // Failures met late, at the end of chains, beside ones met early near
  // the root: the first in walk order is seldom the first one found.
  for (int top = 0; top < 12; ++top) {
    std::string chain = "top" + std::to_string(top);
    tree.dir(chain);
    for (int level = 0; level < 8; ++level) {
      chain += "/c";
      tree.dir(chain);
      tree.file(chain + "/f", 1);
    }
    tree.chmod(chain, 0);
    if (top % 4 == 0) {
      tree.dir("locked" + std::to_string(top));
      tree.chmod("locked" + std::to_string(top), 0);
    }
  }
}

// The trees whose failures a count must order as the walker: locked
// directories at many depths, and among a listing read in parts.
void build_locked(int kind, temp_tree& tree, std::mt19937_64& random) {
  if (kind == 0) {
    tree_with_locked_dirs(tree, random);
  } else {
    (void)big_listing(tree, random, 6);
  }
}

TEST(FolderSizeWalk, FirstFailureInWalkOrderAsGetFolderSize) {
  std::mt19937_64 random(7);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    temp_tree tree;
    build_locked(round < 3 ? 0 : 1, tree, random);
    const std::string root = tree.root();
    const auto child = run_unprivileged([&] {
      runtime::background_runtime pool(15);
      std::string out;
      for (const std::size_t tasks : task_counts) {
        out += text_of(walk_folder(pool, root, with_tasks(tasks))) + "\n";
        out += text_of(get_folder_size(root)) + "\n";
      }
      return out;
    });
    if (!child.ran) GTEST_SKIP() << "cannot drop privileges";
    // Each count's outcome is get_folder_size's, and so is its one line.
    std::vector<std::string> outcomes;
    std::string line;
    for (const char c : child.output) {
      if (c != '\n') {
        line += c;
        continue;
      }
      outcomes.push_back(std::exchange(line, {}));
    }
    ASSERT_EQ(outcomes.size(), 2 * std::size(task_counts));
    const std::string reason = outcomes[1];
    ASSERT_EQ(reason.rfind("GenericFailure Failed to traverse directory: ", 0),
              0u)
        << reason;
    std::string lines;
    for (std::size_t i = 0; i < outcomes.size(); i += 2) {
      EXPECT_EQ(outcomes[i], outcomes[i + 1]);
      const std::string text = outcomes[i + 1].substr(
          std::string("GenericFailure ").size() +
          std::string("Failed to traverse directory: ").size());
      lines += "error: " + text + "\n" + "error: " + text + "\n";
    }
    EXPECT_EQ(child.standard_error, lines);
  }
}

TEST(FolderSizeWalk, CollectsEveryFailureInWalkOrder) {
  std::mt19937_64 random(11);
  for (const int kind : {0, 1}) {
    SCOPED_TRACE("tree " + std::to_string(kind));
    temp_tree tree;
    build_locked(kind, tree, random);
    const std::string root = tree.root();
    const auto child = run_unprivileged([&] {
      runtime::background_runtime pool(15);
      // The sequential walker goes on after each failure: its order is the
      // walk order, and its total what a collecting count adds up.
      std::string expected;
      std::uint64_t bytes = 0;
      walker walk(root);
      for (auto e = walk.next(); e != walker::event::end; e = walk.next()) {
        if (e == walker::event::error) {
          expected += walk_error_text(walk.error()) +
                      "|-13|EACCES|scandir|Permission denied\n";
        } else if (const auto length = walk.regular_file_length()) {
          bytes += *length;
        }
      }
      std::string out = "walker " + std::to_string(bytes) + "\n" + expected;
      for (const std::size_t tasks : task_counts) {
        folder_size_options options = with_tasks(tasks);
        options.errors = error_rule::collect;
        const auto outcome = walk_folder(pool, root, options);
        if (!outcome) return out + text_of(outcome);
        out += "tasks " + std::to_string(tasks) + " " +
               std::to_string(outcome->bytes) + "\n";
        for (const collected_error& e : outcome->errors) {
          // The path is the failure's own: the text names it.
          if (e.message.find(e.failure.path + ":") == std::string::npos) {
            out += "path " + e.failure.path + " not in ";
          }
          out += e.message + "|" + std::to_string(e.failure.errno_value) + "|" +
                 std::string(e.failure.code) + "|" +
                 std::string(e.failure.syscall) + "|" + e.failure.reason + "\n";
        }
      }
      return out;
    });
    if (!child.ran) GTEST_SKIP() << "cannot drop privileges";
    const std::string& out = child.output;
    const std::size_t first_count = out.find("tasks ");
    ASSERT_NE(first_count, std::string::npos) << out;
    const std::string walker_part = out.substr(0, first_count);
    const std::string walker_total =
        walker_part.substr(7, walker_part.find('\n') - 7);
    const std::string walker_errors =
        walker_part.substr(walker_part.find('\n') + 1);
    ASSERT_NE(walker_errors, "");
    std::string expected;
    for (const std::size_t tasks : task_counts) {
      expected += "tasks " + std::to_string(tasks) + " " + walker_total + "\n" +
                  walker_errors;
    }
    EXPECT_EQ(out.substr(first_count), expected);
    EXPECT_EQ(child.standard_error, "");
  }
}

TEST(FolderSizeWalk, WalksChainsPastPathMax) {
  temp_tree tree;
  // 90 levels of 60-byte names: paths of about 5,500 bytes.
  const std::string name(60, 'n');
  tree.chain(90, name, 3, 2);
  const std::string root = tree.root();
  const std::string expected = text_of(get_folder_size(root));
  ASSERT_EQ(expected, "ok " + std::to_string(90 * 3 * 3) + " bytes");
  for (const std::size_t tasks : task_counts) {
    SCOPED_TRACE("max_tasks " + std::to_string(tasks));
    const int before = open_fd_count();
    const auto outcome = walk_folder(shared_pool(), root, with_tasks(tasks));
    EXPECT_EQ(text_of(outcome), totals(90 * 3 * 3, 90 * 3, 1 + 90 + 90 * 2));
    EXPECT_EQ(open_fd_count(), before);
  }
}
// A breakdown as text, one line per node in its order, "path bytes files
// directories", down to `cut` levels below the root.
std::string text_of(const folder_size_node& node, std::size_t cut,
                    const std::string& path = "", std::size_t level = 0) {
  std::string text = path + " " + std::to_string(node.bytes) + " " +
                     std::to_string(node.files) + " " +
                     std::to_string(node.directories) + "\n";
  if (level == cut) return text;
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    if (i > 0) {
      EXPECT_TRUE(comes_before(node.children[i - 1], node.children[i]));
    }
    text += text_of(node.children[i], cut, path + "/" + node.children[i].name,
                    level + 1);
  }
  return text;
}

// The breakdown of each depth is the deepest one's cut to it, its root the
// totals of a walk without a depth, under either hard-link rule and however
// the walk is split: each path of the walk that carries a node (handed
// directories, spilled frames, parts, slices) attributes alike.
TEST(FolderSizeWalk, BreakdownsAreTheDeepestCutToTheirDepth) {
  std::mt19937_64 random(20270101);
  // In /tmp, where the large directory's listing may be read in parts.
  temp_tree tree;
  (void)random_tree(tree, random);
  (void)big_listing(tree, random, 0);
  for (const hard_link_rule rule :
       {hard_link_rule::each, hard_link_rule::once}) {
    SCOPED_TRACE(rule == hard_link_rule::once ? "once" : "each");
    folder_size_options options = with_tasks(1);
    options.hard_links = rule;
    const auto plain = walk_folder(shared_pool(), tree.root(), options);
    ASSERT_TRUE(plain.has_value());
    options.depth = 64;
    const auto deepest = walk_folder(shared_pool(), tree.root(), options);
    ASSERT_TRUE(deepest.has_value() && deepest->breakdown.has_value());
    for (const std::size_t depth : {0u, 1u, 2u, 4u, 64u}) {
      for (const std::size_t tasks : task_counts) {
        SCOPED_TRACE("depth " + std::to_string(depth) + ", max_tasks " +
                     std::to_string(tasks));
        options.depth = depth;
        options.max_tasks = tasks;
        const auto outcome = walk_folder(shared_pool(), tree.root(), options);
        ASSERT_TRUE(outcome.has_value() && outcome->breakdown.has_value());
        EXPECT_EQ(text_of(outcome), text_of(plain));
        const folder_size_node& root = *outcome->breakdown;
        EXPECT_EQ(totals(root.bytes, root.files, root.directories),
                  text_of(plain));
        EXPECT_EQ(text_of(root, depth), text_of(*deepest->breakdown, depth));
        EXPECT_EQ(text_of(root, depth + 1), text_of(root, depth));
      }
    }
  }
}

}  // namespace
}  // namespace sizewalk::folder_size
