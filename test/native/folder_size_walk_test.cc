/*
 * Checks the split folder walk against totals known from building each tree, and against the
 * sequential get_folder_size and walker on the same trees. Helpers fill a temp_tree and return a
 * `built` tally or lock some directories; the tests then count it under several max_tasks values
 * and compare outcomes as strings. Cases that need permission errors run inside run_unprivileged
 * with a pool made there. Cancellation is driven through manual_spawner, which runs queued turns
 * on the test's own thread, so the moment of the cancel is fixed. Descriptor counts taken around a
 * walk show whether it closed what it opened.
 */
#include "folder_size/parallel/folder_size_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "folder_size/sequential/get_folder_size.h"
#include "folder_size/sequential/walker.h"
#include "folder_size/walk_error.h"
#include "pool_spawner.h"
#include "runtime/background_runtime.h"
#include "temp_tree.h"

namespace sizewalk::folder_size {
namespace {

using sizewalk::testing::count_folder;
using sizewalk::testing::count_outcome;
using sizewalk::testing::open_fd_count;
using sizewalk::testing::pool_spawner;
using sizewalk::testing::run_unprivileged;
using sizewalk::testing::scratch_base;
using sizewalk::testing::temp_tree;
using sizewalk::testing::text_of;

// The last value equals the worker count given to the pools in this file, so a walk may ask for as
// many tasks as there are threads to run them.
constexpr std::size_t task_counts[] = {1, 2, 4, 15};

// Leaked: its workers are detached and outlive the tests.
runtime::background_runtime& shared_pool() {
  // A function-local static is built once, on the first call, even if several threads make that
  // call together.
  static auto* pool = new runtime::background_runtime(15);
  return *pool;
}

folder_size_options with_tasks(std::size_t tasks,
                               folder_size_options options = {}) {
  // `options` is the function's own copy, so a caller can pass settings it goes on using without
  // seeing max_tasks change in them.
  options.max_tasks = tasks;
  return options;
}

// get_folder_size's outcome in the same form as a count's.
std::string text_of(const result<std::uint64_t>& outcome) {
  // Joins the pool helper's text_of as an overload, so both kinds of outcome go through one name.
  // A failure reads as status, space, reason, for example "Cancelled The walk was cancelled".
  if (!outcome) {
    return std::string(status_name(outcome.error().status())) + " " +
           outcome.error().reason();
  }
  return "ok " + std::to_string(*outcome) + " bytes";
}

// The bytes part of a count's text, to set beside get_folder_size's.
std::string bytes_of(const result<folder_size_totals>& outcome) {
  // A failure keeps its full text, so a comparison with get_folder_size covers status and reason
  // too, and only a success is cut down to its bytes.
  if (!outcome) return text_of(outcome);
  return "ok " + std::to_string(outcome->bytes) + " bytes";
}

// Must keep the exact layout that text_of gives a successful count, since the tests compare the
// two as strings: totals(10, 2, 2) is "ok 10 bytes 2 files 2 dirs".
std::string totals(std::uint64_t bytes, std::uint64_t files,
                   std::uint64_t dirs) {
  return "ok " + std::to_string(bytes) + " bytes " + std::to_string(files) +
         " files " + std::to_string(dirs) + " dirs";
}

// What a tree holds, as built.
struct built {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  std::uint64_t dirs = 1;  // the root
};

// A random tree with every kind of entry, a directory large enough to be
// split into slices and a chain deep enough to exceed a task's handles.
built random_tree(temp_tree& tree, std::mt19937_64& random) {
  built b;
  // The empty string stands for the root. join() then leaves out the separator, so paths stay
  // relative to the tree: "" and "n5" give "n5", while "n5" and "n9" give "n5/n9".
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
    // A copy, not a reference: the push_back below can reallocate `dirs` while `parent` is still
    // in scope.
    const std::string parent = dirs[random() % dirs.size()];
    const std::string name = join(parent, "n" + std::to_string(i));
    // Of twelve equally likely draws, two make a directory, one a hard link, one a symbolic link,
    // one a FIFO and seven a file. New directories join `dirs` at once, so later entries can land
    // inside them and the tree gains depth.
    switch (random() % 12) {
      case 0:
      case 1:
        tree.dir(name);
        dirs.push_back(name);
        ++b.dirs;
        break;
      case 2:
        // With no file to link to yet, this step creates nothing and leaves the tally alone.
        // Otherwise the new name adds the target's size again, because the default rule counts a
        // file once per name.
        if (!files.empty()) {
          const auto& [target, size] = files[random() % files.size()];
          tree.hardlink(target, name);
          b.bytes += size;
          ++b.files;
        }
        break;
      case 3:
        // One target is a real directory outside the tree, the other does not exist. Neither
        // touches the tally, so a walk that followed or counted links would differ from `b`.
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
  // Each level adds three directories and two files, 75 and 50 over the 25 levels. The side
  // directories leave the walk something to come back to at every level of the descent.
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
void expect_counts_as_built(const std::string& root, const built& b) {
  // A failed ASSERT returns from this helper only. The counts below are then skipped for this
  // tree, and the calling test carries on.
  ASSERT_EQ(text_of(get_folder_size(root)),
            "ok " + std::to_string(b.bytes) + " bytes");
  for (const std::size_t tasks : task_counts) {
    SCOPED_TRACE("max_tasks " + std::to_string(tasks));
    EXPECT_EQ(text_of(count_folder(shared_pool(), root, with_tasks(tasks))),
              totals(b.bytes, b.files, b.dirs));
  }
}

TEST(FolderCount, RandomTreesMatchGetFolderSizeHoweverSplit) {
  // The seed is fixed and the standard defines this engine's output exactly, so a failing round
  // builds the same tree when the test is run again.
  std::mt19937_64 random(20261221);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    temp_tree tree(scratch_base());
    expect_counts_as_built(tree.root(), random_tree(tree, random));
  }
}

// One directory of 30,000 entries of every kind, in /tmp: large enough that
// a split walk reads its listing in parts where the file system allows it
// (a tmpfs does not). Its subdirectories hold a few files each; `locked` of
// them, picked at random, cannot be listed.
built large_directory(temp_tree& tree, std::mt19937_64& random, int locked) {
  built b;
  tree.dir("big");
  ++b.dirs;
  std::vector<std::string> dirs;
  std::string last_file;
  std::uint64_t last_size = 0;
  for (int i = 0; i < 30000; ++i) {
    const std::string name = "big/e" + std::to_string(i);
    // Takes 0, 97, 194 and so on up to 29973, which is 310 directories with one more inside each.
    // With the root and "big" the tally ends at 622 directories. Since 0 and 97 come here first,
    // the link branch below starts at 211, when a file already exists.
    if (i % 97 == 0) {
      tree.dir(name);
      tree.dir(name + "/s");
      const std::uint64_t size = random() % 3000;
      tree.file(name + "/s/g", size);
      b.dirs += 2;
      b.bytes += size;
      ++b.files;
      // Records the directory itself and not its "s", so the locks set below fall on direct
      // entries of "big" and their failures turn up among the parts of its listing.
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
  for (int i = 0; i < locked; ++i) {
    // Both modes lack read permission, and 0311 still allows passing through. A directory may be
    // drawn twice, so `locked` is an upper limit. The tally is not reduced for what becomes
    // hidden; the caller that locks directories discards it.
    tree.chmod(dirs[random() % dirs.size()], random() % 2 ? 0 : 0311);
  }
  return b;
}

// Whether the walk reads `dir`'s listing in parts; the position given is one
// that a hash-indexed listing has passed after a few hundred records.
bool listing_read_in_parts(const std::string& dir) {
  // A directory that cannot be opened gives false, the same answer as a listing that is read
  // whole.
  const auto handle = open_directory_path(dir, false);
  return handle && listing_positions_end(handle->get(), std::uint64_t{1} << 62);
}

TEST(FolderCount, ListingsReadInPartsCountAsGetFolderSize) {
  std::mt19937_64 random(3);
  temp_tree tree;
  expect_counts_as_built(tree.root(), large_directory(tree, random, 0));
  // Asked after the comparison, so the totals are checked on every file system. The skip just
  // records that reading in parts was not exercised.
  if (!listing_read_in_parts(tree.path("big"))) {
    GTEST_SKIP() << "the listing is read whole on this file system";
  }
}

TEST(FolderCount, CountsAsTheWalkerWalks) {
  // `root` is a suffix for the tree's own path, so a row can start the walk at a link or add a
  // trailing slash. `expected` counts the starting directory among the dirs.
  const struct {
    const char* name;
    std::function<void(temp_tree&)> build;
    std::string root;  // appended to the tree's root
    std::string expected;
  } cases[] = {
      {"empty folder", [](temp_tree&) {}, "", totals(0, 0, 1)},
      {"links inside add nothing and are not entered",
       [](temp_tree& t) {
         t.file("real", 7);
         t.dir("d");
         t.file("d/inner", 3);
         t.symlink("real", "to_file");
         t.symlink("d", "to_dir");
         t.symlink("/", "to_root");
         // A link to itself can never be resolved, so a walk that followed links would meet an
         // error here. The expected 10 bytes are 7 + 3 from the two real files.
         t.symlink("loop", "loop");
       },
       "", totals(10, 2, 2)},
      {"the root as a link is followed",
       [](temp_tree& t) {
         // Starting at the link, the walk sees `target` as its root: 11 + 31 = 42 bytes, two
         // files, and two directories, `target` and `sub`. The outer root is not part of it.
         t.dir("target");
         t.file("target/a", 11);
         t.dir("target/sub");
         t.file("target/sub/b", 31);
         t.symlink("target", "link");
       },
       "/link", totals(42, 2, 2)},
      {"FIFOs and sockets add nothing and never block",
       [](temp_tree& t) {
         t.file("f", 1);
         // Opening a FIFO for reading normally waits until a writer appears, so a walk that opened
         // entries to learn their size would hang on this one.
         t.fifo("pipe");
         t.socket("sock");
       },
       "", totals(1, 1, 1)},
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
      const auto outcome = count_folder(shared_pool(), root, with_tasks(tasks));
      EXPECT_EQ(text_of(outcome), c.expected);
      EXPECT_EQ(bytes_of(outcome), text_of(get_folder_size(root)));
    }
  }
}

TEST(FolderCount, RefusesWhatIsNoDirectoryAsGetFolderSize) {
  temp_tree tree;
  tree.file("file", 3);
  tree.symlink("file", "link_to_file");
  tree.symlink("missing", "dangling");
  tree.fifo("fifo");
  const std::string r = tree.root();
  // The last path carries a NUL inside it. The explicit length 3 keeps the characters after it,
  // which a plain C string literal would lose on conversion to std::string.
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
    // A bad root fails the whole count under both rules: `collect` must not turn it into a
    // successful count with an entry in its error list.
    for (const error_rule rule : {error_rule::fail, error_rule::collect}) {
      folder_size_options options;
      options.errors = rule;
      options.max_tasks = 4;
      EXPECT_EQ(text_of(count_folder(shared_pool(), path, options)),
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
    // `name` is complete before the push_back below, which may move the strings and leave the
    // reference `parent` dangling.
    const std::string name =
        (parent.empty() ? "" : parent + "/") + "d" + std::to_string(i);
    tree.dir(name);
    dirs.push_back(name);
    tree.file(name + "/f", random() % 1000);
  }
  for (int i = 0; i < 5; ++i) {
    // Index 0 is the root, so the draw runs from 1 to 300 over the 301 entries. Locking the root
    // would leave one failure and nothing to order.
    const std::string& locked = dirs[1 + random() % (dirs.size() - 1)];
    tree.chmod(locked, random() % 2 ? 0 : 0311);  // unlistable
  }
  // Failures met late, at the end of chains, beside ones met early near
  // the root: the first in walk order is seldom the first one found.
  for (int top = 0; top < 12; ++top) {
    // Each chain is eight directories below its top, with the last one locked. Chains 0, 4 and 8
    // also get a locked directory directly under the root, which makes three early failures beside
    // twelve late ones.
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
    (void)large_directory(tree, random, 6);
  }
}

TEST(FolderCount, FirstFailureInWalkOrderAsGetFolderSize) {
  std::mt19937_64 random(7);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    temp_tree tree;
    // Rounds 0 to 2 use scattered locked directories, and rounds 3 and 4 the single large
    // directory.
    build_locked(round < 3 ? 0 : 1, tree, random);
    const std::string root = tree.root();
    const auto child = run_unprivileged([&] {
      // The child needs its own pool: a forked process starts with just the thread that forked, so
      // the workers behind shared_pool() do not exist there.
      runtime::background_runtime pool(15);
      std::string out;
      for (const std::size_t tasks : task_counts) {
        out += text_of(count_folder(pool, root, with_tasks(tasks))) + "\n";
        out += text_of(get_folder_size(root)) + "\n";
      }
      return out;
    });
    if (!child.ran) GTEST_SKIP() << "cannot drop privileges";
    // Each count's outcome is get_folder_size's, and so is its one line.
    std::vector<std::string> outcomes;
    std::string line;
    // Splits the output at newlines. Text after the last newline would be dropped, so the child
    // has to end every outcome with one.
    for (const char c : child.output) {
      if (c != '\n') {
        line += c;
        continue;
      }
      outcomes.push_back(std::exchange(line, {}));
    }
    // Four task counts with two outcomes each give eight lines, the count's at even indexes and
    // get_folder_size's right after it.
    ASSERT_EQ(outcomes.size(), 2 * std::size(task_counts));
    // Makes sure the tree really fails. Without this, two equal successes would satisfy the
    // comparisons below and prove nothing about the order of failures.
    const std::string reason = outcomes[1];
    ASSERT_EQ(reason.rfind("GenericFailure Failed to traverse directory: ", 0),
              0u)
        << reason;
    std::string lines;
    for (std::size_t i = 0; i < outcomes.size(); i += 2) {
      EXPECT_EQ(outcomes[i], outcomes[i + 1]);
      // Cuts the status and the fixed phrase, 45 characters together, and leaves the text that
      // standard error shows after "error: ". It is appended twice because the count and
      // get_folder_size each print their failure once.
      const std::string text = outcomes[i + 1].substr(
          std::string("GenericFailure ").size() +
          std::string("Failed to traverse directory: ").size());
      lines += "error: " + text + "\n" + "error: " + text + "\n";
    }
    EXPECT_EQ(child.standard_error, lines);
  }
}

TEST(FolderCount, CollectsEveryFailureInWalkOrder) {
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
        // 13 is EACCES, the code behind "Permission denied". Writing it in the form used for
        // collected errors below lets the two lists be compared as plain text.
        if (e == walker::event::error) {
          expected += walk_error_text(walk.error()) + "|13\n";
        } else if (const auto length = walk.regular_file_length()) {
          bytes += *length;
        }
      }
      std::string out = "walker " + std::to_string(bytes) + "\n" + expected;
      for (const std::size_t tasks : task_counts) {
        folder_size_options options = with_tasks(tasks);
        options.errors = error_rule::collect;
        const auto outcome = count_folder(pool, root, options);
        // A count that fails outright ends the output early with its reason, so the comparison
        // breaks and shows why.
        if (!outcome) return out + text_of(outcome);
        out += "tasks " + std::to_string(tasks) + " " +
               std::to_string(outcome->bytes) + "\n";
        for (const collected_error& e : outcome->errors) {
          // The path is the failure's own: the text names it.
          if (e.message.find(e.path + ":") == std::string::npos) {
            // A mismatch is written into the output instead of asserted, because what the parent
            // test judges is the text the child hands back. The extra words make the final
            // comparison fail.
            out += "path " + e.path + " not in ";
          }
          out += e.message + "|" + std::to_string(e.code) + "\n";
        }
      }
      return out;
    });
    if (!child.ran) GTEST_SKIP() << "cannot drop privileges";
    const std::string& out = child.output;
    const std::size_t first_count = out.find("tasks ");
    ASSERT_NE(first_count, std::string::npos) << out;
    const std::string walker_part = out.substr(0, first_count);
    // "walker " is 7 characters. For "walker 120" and a newline, the newline is at 10, so three
    // characters from position 7 give "120". The lines after it are the walker's errors.
    const std::string walker_total =
        walker_part.substr(7, walker_part.find('\n') - 7);
    const std::string walker_errors =
        walker_part.substr(walker_part.find('\n') + 1);
    // Guards against a tree in which nothing failed, where empty error lists would match each
    // other.
    ASSERT_NE(walker_errors, "");
    std::string expected;
    for (const std::size_t tasks : task_counts) {
      expected += "tasks " + std::to_string(tasks) + " " + walker_total + "\n" +
                  walker_errors;
    }
    EXPECT_EQ(out.substr(first_count), expected);
    // Collected failures are handed back with the outcome and must not be printed as well.
    EXPECT_EQ(child.standard_error, "");
  }
}

TEST(FolderCount, HardLinksOnceCountsEachFileOnce) {
  // `each` is the outcome under the default rule, `once` under hard_link_rule::once. In the last
  // row 10 + 10 + 20 + 20 + 5 gives 65 bytes in five names, and 10 + 20 + 5 gives 35 bytes in
  // three files. Directories are the same under both rules.
  const struct {
    const char* name;
    std::function<void(temp_tree&)> build;
    std::string each;
    std::string once;
  } cases[] = {
      {"three names of one file in several directories",
       [](temp_tree& t) {
         t.file("one", 100);
         t.hardlink("one", "two");
         t.dir("d");
         t.hardlink("one", "d/three");
       },
       totals(300, 3, 2), totals(100, 1, 2)},
      {"files with one name each all count",
       [](temp_tree& t) {
         t.file("a", 1);
         t.file("b", 2);
         t.dir("d");
         t.file("d/c", 4);
       },
       totals(7, 3, 2), totals(7, 3, 2)},
      {"two linked pairs beside a plain file",
       [](temp_tree& t) {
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
          text_of(count_folder(shared_pool(), tree.root(), with_tasks(tasks))),
          c.each);
      EXPECT_EQ(text_of(count_folder(shared_pool(), tree.root(), once)),
                c.once);
    }
  }
}

// Writes `size` bytes of data (not a hole), so that blocks are allocated.
void write_data(const std::string& path, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  // Real bytes are written because extending a file by its length alone would leave a hole with no
  // blocks to count.
  const std::string data(size, 'x');
  ASSERT_EQ(::write(fd, data.data(), data.size()),
            static_cast<ssize_t>(data.size()));
  ::close(fd);
}

std::uint64_t allocated_bytes(const std::string& path) {
  // lstat describes the name itself and does not follow a link. On Linux st_blocks is in units of
  // 512 bytes, whatever block size the file system uses. A failed call gives 0.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

TEST(FolderCount, AllocatedCountsTheBlocksOfRegularFiles) {
  temp_tree tree;
  tree.dir("d");
  write_data(tree.path("a"), 1);
  write_data(tree.path("d/b"), 10000);
  write_data(tree.path("d/c"), 70000);
  // Its length of 1 GiB would swamp the total if lengths were added in place of blocks.
  tree.file("sparse", 1 << 30);  // a hole: next to no blocks
  tree.hardlink("d/b", "b2");
  tree.symlink("d/c", "link");  // its own blocks are not a file's
  std::uint64_t each = 0;
  for (const char* f : {"a", "d/b", "d/c", "sparse", "b2"}) {
    each += allocated_bytes(tree.path(f));
  }
  // "b2" and "d/b" are one file, so `each` holds its blocks twice. Taking them off once gives the
  // total for the `once` rule, with four files in place of five.
  const std::uint64_t once = each - allocated_bytes(tree.path("b2"));
  // If every file reported zero blocks, the comparisons below would hold without showing anything.
  ASSERT_GT(once, 0u);
  for (const std::size_t tasks : {1u, 4u}) {
    SCOPED_TRACE("max_tasks " + std::to_string(tasks));
    folder_size_options options = with_tasks(tasks);
    options.size = size_rule::allocated;
    EXPECT_EQ(text_of(count_folder(shared_pool(), tree.root(), options)),
              totals(each, 5, 2));
    options.hard_links = hard_link_rule::once;
    EXPECT_EQ(text_of(count_folder(shared_pool(), tree.root(), options)),
              totals(once, 4, 2));
  }
}

TEST(FolderCount, OneFileSystemLeavesOtherDevicesOut) {
  temp_tree tree;
  tree.file("a", 10);
  tree.dir("mounted");
  tree.dir("plain");
  tree.file("plain/b", 20);
  const std::string mount_point = tree.path("mounted");
  if (::mount("sizewalk-test", mount_point.c_str(), "tmpfs", 0, nullptr) != 0) {
    GTEST_SKIP() << "no second device: cannot mount a tmpfs here";
  }
  // Declared after `tree`, so it is destroyed first and the tmpfs is detached before the tree goes
  // away, also when the test leaves early. MNT_DETACH works even if something still has the mount
  // in use.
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
    // By default the walk crosses the mount: 10 + 20 + 40 + 80 = 150 bytes, in the root,
    // "mounted", "inner" and "plain". With one_file_system, 30 bytes and two directories remain,
    // so the mount point itself is left out of the count too.
    EXPECT_EQ(text_of(count_folder(shared_pool(), tree.root(), options)),
              totals(150, 4, 4));
    options.one_file_system = true;
    EXPECT_EQ(text_of(count_folder(shared_pool(), tree.root(), options)),
              totals(30, 2, 2));
  }
}

TEST(FolderCount, ExcludedEntriesAreNeitherCountedNorEntered) {
  temp_tree tree;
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
  // Without patterns the seven files add up to 1063 bytes in four directories. "*.[oa]" drops
  // main.o (8) and "cache?" drops cache1 with its file (16), which leaves 1039 bytes, five files
  // and three directories. "[0-9]*" drops 7up (32) and "[!s]*.txt" drops keep.txt (1), which
  // leaves 1030.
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
      EXPECT_EQ(text_of(count_folder(shared_pool(), tree.root(), options)),
                c.expected);
    }
  }
}

// Keeps the spawned work for the test to run, one turn at a time, on its
// own thread.
class manual_spawner final : public task_spawner {
 public:
  void spawn(std::move_only_function<void()> work) override {
    // Runs before the lock is taken, so a hook that leads to another spawn on this thread does not
    // deadlock on the non-recursive mutex.
    if (on_spawn) on_spawn();
    const std::lock_guard guard(lock_);
    queue_.push_back(std::move(work));
  }
  // Called before each spawn, on the spawning thread.
  std::function<void()> on_spawn;
  // Runs the oldest turn; false when there is none.
  bool run_one() {
    // The turn is moved out under the lock and run after it is released, because a running turn
    // may call spawn(), which takes the same lock.
    std::move_only_function<void()> work;
    {
      const std::lock_guard guard(lock_);
      if (queue_.empty()) return false;
      work = std::move(queue_.front());
      queue_.erase(queue_.begin());
    }
    work();
    return true;
  }

 private:
  // Guards the queue alone. `on_spawn` is not covered, so set it before the walk starts.
  std::mutex lock_;
  std::vector<std::move_only_function<void()>> queue_;
};

TEST(FolderCount, CancelStopsPromptlyAndClosesEveryDescriptor) {
  const auto check = [](const std::string& root, std::uint64_t total,
                        std::uint64_t counted_first) {
    const int before = open_fd_count();
    // At once, before any task ran, and mid-walk, once some work is counted.
    for (const bool mid_walk : {false, true}) {
      SCOPED_TRACE(mid_walk ? "mid-walk" : "at once");
      count_outcome outcome;
      auto spawner = std::make_shared<manual_spawner>();
      const auto walk = folder_size_walk::start(root, with_tasks(4), spawner,
                                                outcome.callback());
      if (mid_walk) {
        // Runs turns on this thread until enough files are counted. The walk stands still between
        // turns, so the cancel below meets no running task. An empty queue here means the walk
        // ended too soon, and the ASSERT stops the check.
        while (walk->progress().files < counted_first) {
          ASSERT_TRUE(spawner->run_one());
        }
        // Some descriptors must be open at this point, or the later check that they were closed
        // would prove nothing.
        EXPECT_GT(open_fd_count(), before);
      }
      walk->cancel();
      // No task was running: the tasks whose turns wait end at once, with
      // no thread to run them, and so does the walk.
      EXPECT_EQ(outcome.calls(), 1);
      EXPECT_EQ(open_fd_count(), before);
      // The turns' tickets, still queued, find nothing left to run.
      while (spawner->run_one()) {
      }
      EXPECT_EQ(outcome.calls(), 1);
      EXPECT_EQ(text_of(outcome.wait()), "Cancelled The walk was cancelled");
      // Fewer files than the tree holds shows that the walk was cut short and did not finish
      // before the cancel.
      EXPECT_LT(walk->progress().files, total);
    }
    {
      // Cancelled by a running task as it queues a turn: the turns waiting
      // end at once, those queued later on the spot, and the walk ends as
      // the running task leaves.
      SCOPED_TRACE("from a running task");
      count_outcome outcome;
      auto spawner = std::make_shared<manual_spawner>();
      std::shared_ptr<folder_size_walk> walk;
      int spawns = 0;
      spawner->on_spawn = [&] {
        // `walk` is null until start() returns, so the third spawn has to come later, from a turn
        // run by the loop below.
        if (++spawns == 3) walk->cancel();
      };
      walk = folder_size_walk::start(root, with_tasks(4), spawner,
                                     outcome.callback());
      while (outcome.calls() == 0 && spawner->run_one()) {
      }
      EXPECT_EQ(outcome.calls(), 1);
      EXPECT_EQ(text_of(outcome.wait()), "Cancelled The walk was cancelled");
      EXPECT_EQ(open_fd_count(), before);
      while (spawner->run_one()) {
      }
      EXPECT_EQ(outcome.calls(), 1);
    }
  };
  {
    SCOPED_TRACE("a deep tree");
    // Deep enough that a task has much of its own left when it is cancelled.
    temp_tree tree(scratch_base());
    for (int d = 0; d < 10; ++d) {
      const std::string top = "d" + std::to_string(d);
      tree.dir(top);
      for (int s = 0; s < 20; ++s) {
        const std::string dir = top + "/s" + std::to_string(s);
        tree.dir(dir);
        for (int f = 0; f < 100; ++f) {
          tree.file(dir + "/f" + std::to_string(f), 1);
        }
      }
    }
    // 10 * 20 * 100 makes 20000 files, and the cancel comes as soon as progress shows at least
    // one.
    check(tree.root(), 20000, 1);
  }
  {
    // Cancelled once parts of the listing are out, some of them being read.
    SCOPED_TRACE("a listing read in parts");
    std::mt19937_64 random(13);
    temp_tree tree;
    const built b = large_directory(tree, random, 0);
    check(tree.root(), b.files, 2000);
  }
}

TEST(FolderCount, WalksChainsPastPathMax) {
  temp_tree tree;
  // 90 levels of 60-byte names: paths of about 5,500 bytes.
  const std::string name(60, 'n');
  // Each level's 61 bytes, name and separator, add up to 5490, above Linux's PATH_MAX of 4096. A
  // system call given the full path would be refused, so the walk has to go down relative to open
  // directories.
  tree.chain(90, name, 3, 2);
  const std::string root = tree.root();
  const std::string expected = text_of(get_folder_size(root));
  // Checks the tree first: 90 levels with three files of 3 bytes each make 810 bytes. The counts
  // below must add 270 files and 1 + 90 + 180 = 271 directories.
  ASSERT_EQ(expected, "ok " + std::to_string(90 * 3 * 3) + " bytes");
  for (const std::size_t tasks : task_counts) {
    SCOPED_TRACE("max_tasks " + std::to_string(tasks));
    const int before = open_fd_count();
    const auto outcome = count_folder(shared_pool(), root, with_tasks(tasks));
    EXPECT_EQ(text_of(outcome), totals(90 * 3 * 3, 90 * 3, 1 + 90 + 90 * 2));
    EXPECT_EQ(open_fd_count(), before);
  }
}

TEST(FolderCount, HoldsAtMostItsDescriptorsPerTask) {
  const auto check = [](const std::string& root, const std::string& expected) {
    for (const std::size_t tasks : {1u, 4u}) {
      SCOPED_TRACE("max_tasks " + std::to_string(tasks));
      const int before = open_fd_count();
      std::atomic<int> most{0};
      const auto note = [&] {
        const int now = open_fd_count();
        int seen = most.load();
        // Keeps the maximum while workers and the sampler call this at once. A failed exchange
        // reloads `seen`, and the loop ends when the value is stored or another thread has stored
        // one at least as high.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
      };
      auto spawner = std::make_shared<pool_spawner>(shared_pool());
      // When a task spawns, it holds its handles; a sampler watches between.
      spawner->on_spawn = note;
      std::atomic<bool> walking{true};
      // Nothing between here and join() may return early: destroying a std::thread that is still
      // joinable terminates the process. So no ASSERT belongs in between.
      std::thread sampler([&] {
        while (walking.load()) note();
      });
      count_outcome outcome;
      const auto walk = folder_size_walk::start(root, with_tasks(tasks),
                                                spawner, outcome.callback());
      const std::string text = text_of(outcome.wait());
      walking = false;
      sampler.join();
      EXPECT_EQ(text, expected);
      // The sampler's own descriptor of /proc/self/fd is among those seen.
      const int bound =
          before + 1 + static_cast<int>(tasks * descriptors_per_task) + 1;
      EXPECT_LE(most.load(), bound);
      // The upper bound would also hold if no sample had caught the walk at work. This requires
      // that at least one did.
      EXPECT_GT(most.load(), before);
      EXPECT_EQ(open_fd_count(), before);
    }
  };
  {
    SCOPED_TRACE("chain");
    temp_tree tree(scratch_base());
    // Wide at every level of a deep chain, and one large directory.
    tree.chain(40, "c", 1, 4);
    tree.dir("large");
    for (int f = 0; f < 3000; ++f) tree.file("large/f" + std::to_string(f), 1);
    // The 40 levels hold five one-byte files each, 200 in all, beside the 3000 in "large". The
    // directories are the root, 40 levels, 160 at their sides and "large", 202 together.
    check(tree.root(),
          totals(40 * 5 + 3000, 40 * 5 + 3000, 1 + 40 + 40 * 4 + 1));
  }
  {
    SCOPED_TRACE("a listing read in parts");
    std::mt19937_64 random(9);
    temp_tree tree;
    const built b = large_directory(tree, random, 0);
    check(tree.root(), totals(b.bytes, b.files, b.dirs));
  }
}

TEST(FolderCount, AThrowEndsTheWalkWithGenericFailure) {
  temp_tree tree;
  for (int d = 0; d < 30; ++d) {
    tree.dir("d" + std::to_string(d));
    tree.file("d" + std::to_string(d) + "/f", 1);
  }
  const int before = open_fd_count();
  auto spawner = std::make_shared<pool_spawner>(shared_pool());
  std::atomic<int> spawns{0};
  spawner->on_spawn = [&] {
    // The counter is atomic because workers may spawn at the same time. Exactly one call sees the
    // value 3, so the exception is thrown once.
    if (++spawns == 3) throw std::runtime_error("no more workers");
  };
  count_outcome outcome;
  const auto walk = folder_size_walk::start(tree.root(), with_tasks(4), spawner,
                                            outcome.callback());
  EXPECT_EQ(text_of(outcome.wait()), "GenericFailure Panic in async function");
  // Other tasks may still spawn after the throw, so the count can go past 3.
  EXPECT_GE(spawns.load(), 3);
  EXPECT_EQ(open_fd_count(), before);
  // Leaves time for a second, late callback to arrive before the number of calls is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(outcome.calls(), 1);
}

TEST(FolderCount, ProgressGrowsToTheTotals) {
  temp_tree tree;
  tree.dir("d");
  tree.file("d/a", 5);
  tree.file("b", 6);
  count_outcome outcome;
  const auto walk = folder_size_walk::start(
      tree.root(), with_tasks(2), std::make_shared<pool_spawner>(shared_pool()),
      outcome.callback());
  const std::string text = text_of(outcome.wait());
  // Read after the callback, when the progress must equal the final outcome: 5 + 6 = 11 bytes, two
  // files, and the root with "d".
  const folder_size_progress seen = walk->progress();
  EXPECT_EQ(text, totals(11, 2, 2));
  EXPECT_EQ(totals(seen.bytes, seen.files, seen.directories), text);
}

}  // namespace
}  // namespace sizewalk::folder_size
