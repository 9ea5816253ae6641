/*
 * Checks get_folder_size alone: its totals, its refusal of roots that are no directories, its stop
 * flag and the exact wording of its errors. Trees are built in a temp_tree, and outcome_of turns a
 * success or a failure into one string to compare. Cases that depend on denied access call it
 * inside run_unprivileged and examine both the returned text and what was printed to standard
 * error. Random trees are compared with the sum that the system's find reports.
 */
#include "folder_size/sequential/get_folder_size.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "canned_trees.h"
#include "temp_tree.h"

namespace sizewalk::folder_size {
namespace {

using sizewalk::testing::run_unprivileged;
using sizewalk::testing::temp_tree;

// One text for either outcome, so a table row compares in one line.
std::string outcome_of(const result<std::uint64_t>& outcome) {
  // A success has no unit after the number, as in "ok 15". A failure is the status name, a space
  // and the reason.
  if (outcome) return "ok " + std::to_string(*outcome);
  return std::string(status_name(outcome.error().status())) + " " +
         outcome.error().reason();
}

// `total` is the expected sum in bytes. These rows all expect success, so no error text is needed.
struct tree_case {
  const char* name;
  std::function<void(temp_tree&)> build;
  std::uint64_t total;
};

TEST(GetFolderSize, SumsRegularFilesOncePerName) {
  const tree_case cases[] = {
      {"empty folder", [](temp_tree&) {}, 0},
      {"10 + 0 at the top, 5 below",
       [](temp_tree& t) {
         t.file("a", 10);
         t.file("b", 0);
         t.dir("sub");
         t.file("sub/c", 5);
       },
       15},
      {"links inside add nothing and are not entered", testing::links_tree, 10},
      {"hard links count per name", testing::hard_links_tree, 300},
      {"FIFOs and sockets add nothing and never block",
       testing::special_files_tree, 1},
      {"directories add nothing themselves",
       [](temp_tree& t) {
         // Parents come before their children in this list, since each directory is created in its
         // turn. The expected total is the one file's 4096 bytes, so any length reported for the
         // four directories or the root would show up as an excess.
         for (const char* d : {"a", "a/b", "a/b/c", "e"}) t.dir(d);
         t.file("a/b/c/x", 4096);
       },
       4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_tree tree;
    c.build(tree);
    EXPECT_EQ(outcome_of(get_folder_size(tree.root())),
              "ok " + std::to_string(c.total));
  }
}

TEST(GetFolderSize, RootThatIsALinkToADirectoryIsWalked) {
  temp_tree tree;
  testing::root_link_tree(tree);
  EXPECT_EQ(outcome_of(get_folder_size(tree.path("link"))), "ok 42");
}

TEST(GetFolderSize, AStopEndsTheWalkAtADirectory) {
  temp_tree tree;
  tree.file("a", 5);
  tree.dir("sub");
  tree.file("sub/b", 7);
  std::atomic<bool> stop{false};
  // With the flag present but unset the walk runs to its end: 5 + 7 = 12.
  EXPECT_EQ(outcome_of(get_folder_size(tree.root(), {}, &stop)), "ok 12");
  // The root is the first directory met.
  stop.store(true);
  // The flag is set before the call, so the result does not depend on timing, and a cancelled walk
  // gives no partial total.
  EXPECT_EQ(outcome_of(get_folder_size(tree.root(), {}, &stop)),
            "Cancelled The walk was cancelled");
}

TEST(GetFolderSize, RefusesWhatIsNoDirectory) {
  temp_tree tree;
  testing::not_directories_tree(tree);
  const std::string r = tree.root();
  // The explicit length 3 keeps the NUL and the "/x" behind it. The expected message repeats the
  // path in full, and std::string compares past the NUL.
  const std::string with_nul = r + std::string("\0/x", 3);
  const struct {
    std::string path;
    std::string expected;
  } cases[] = {
      {"", "GenericFailure Path does not exist: "},
      {r + "/missing", "GenericFailure Path does not exist: " + r + "/missing"},
      {r + "/missing/deeper",
       "GenericFailure Path does not exist: " + r + "/missing/deeper"},
      {r + "/dangling",
       "GenericFailure Path does not exist: " + r + "/dangling"},
      {r + "/file", "GenericFailure Path is not a directory: " + r + "/file"},
      {r + "/link_to_file",
       "GenericFailure Path is not a directory: " + r + "/link_to_file"},
      {r + "/fifo", "GenericFailure Path is not a directory: " + r + "/fifo"},
      // The root itself exists: cutting at the NUL would wrongly accept it.
      {with_nul, "GenericFailure Path does not exist: " + with_nul},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(outcome_of(get_folder_size(c.path)), c.expected);
  }
}

TEST(GetFolderSize, RelativeRootIsResolvedAgainstTheCurrentDirectory) {
  temp_tree tree;
  tree.dir("top");
  tree.file("top/x", 9);
  char saved[4096];
  // The current directory belongs to the whole process. Both walks run and their outcomes are
  // stored before it is restored, and the checks come last, so a wrong total cannot leave later
  // tests in this tree.
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(::chdir(tree.root().c_str()), 0);
  const auto outcome = get_folder_size("top");
  const auto outcome_dot = get_folder_size(".");
  ASSERT_EQ(::chdir(saved), 0);
  EXPECT_EQ(outcome_of(outcome), "ok 9");
  EXPECT_EQ(outcome_of(outcome_dot), "ok 9");
}

// Totals past 2^53 and past 2^64 need files of exabytes: sparse files on a
// tmpfs, which takes lengths up to 2^63 - 1.
TEST(GetFolderSize, LargeTotalsAreExactAndWrapModulo2To64) {
  if (::access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no writable /dev/shm";
  temp_tree tree("/dev/shm");
  constexpr std::uint64_t two_53 = std::uint64_t{1} << 53;
  try {
    // The sum 2^53 + 3 is odd and above 2^53, where a double holds only even integers, so it would
    // come out as 2^53 + 4. An exact match shows that the total stayed an integer throughout.
    tree.file("a", two_53 + 1);
    tree.file("b", 2);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "file system takes no sparse files this long: " << e.what();
  }
  EXPECT_EQ(outcome_of(get_folder_size(tree.root())),
            "ok " + std::to_string(two_53 + 3));

  constexpr std::uint64_t max_length = (std::uint64_t{1} << 63) - 1;
  // A directory of its own, walked as the root below, keeps "a" and "b" out of the wrapped sum.
  tree.dir("wrap");
  tree.file("wrap/x", max_length);
  tree.file("wrap/y", max_length);
  tree.file("wrap/z", 5);
  // 2 * (2^63 - 1) + 5 = 2^64 + 3
  EXPECT_EQ(outcome_of(get_folder_size(tree.path("wrap"))), "ok 3");
}

// Permission cases: as root nothing is ever denied, so these run in a child
// that has dropped to an unprivileged user.
struct permission_case {
  const char* name;
  std::function<void(temp_tree&)> build;
  // Handed to get_folder_size: appended to the tree root ("" is the root
  // itself), or as it is with the tree root as current directory.
  std::string root;
  bool from_cwd = false;
  // The directories the walk cannot list, written as `root` is, all in one
  // directory: the error names the one that directory lists first.
  std::vector<std::string> denied;
};

// Which of `siblings` the walk meets first: the one their parent lists first
// (read here with privileges, in the same order the child's walk sees).
std::string first_listed(const std::string& base,
                         const std::vector<std::string>& siblings) {
  // A single candidate needs no listing. This also covers the row whose denied directory is the
  // root of the walk itself.
  if (siblings.size() == 1) return siblings.front();
  // Everything before the last slash: "/only/l1" gives "/only". The siblings must share this
  // parent, as just the first one is examined.
  const std::string parent =
      siblings.front().substr(0, siblings.front().rfind('/'));
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(
      ::opendir((base + parent).c_str()), ::closedir);
  // This text and the one at the end match no real path, so a failure here surfaces as a mismatch
  // in the calling test. The unique_ptr closes the listing on every return.
  if (listing == nullptr) return "cannot list " + base + parent;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string candidate = parent + "/" + entry->d_name;
    if (std::ranges::find(siblings, candidate) != siblings.end()) {
      return candidate;
    }
  }
  return "none of them listed";
}

TEST(GetFolderSize, UnreadableDirectoriesFailTheWalkWithOneLine) {
  const permission_case cases[] = {
      {.name = "unreadable subdirectory",
       .build =
           [](temp_tree& t) {
             t.file("a", 10);
             t.dir("locked");
             t.file("locked/hidden", 5);
             t.chmod("locked", 0);
           },
       .root = "",
       .denied = {"/locked"}},
      {.name = "unreadable root listing",
       .build =
           [](temp_tree& t) {
             t.dir("r");
             t.file("r/x", 1);
             // Search permission without read permission: the directory can be reached and
             // examined but not listed, so the failure comes from the walk and not from the check
             // that the root exists.
             t.chmod("r", 0111);
           },
       .root = "/r",
       .denied = {"/r"}},
      {.name = "trailing separator is not doubled",
       .build =
           [](temp_tree& t) {
             t.dir("locked");
             t.chmod("locked", 0);
           },
       .root = "/",
       .denied = {"/locked"}},
      {.name = "relative root gives relative paths",
       .build =
           [](temp_tree& t) {
             t.dir("top");
             t.dir("top/locked");
             t.chmod("top/locked", 0);
           },
       .root = "top",
       .from_cwd = true,
       .denied = {"top/locked"}},
      {.name = "several unreadable subdirectories: the first in walk order",
       .build =
           [](temp_tree& t) {
             // Three locked directories share one parent, so which is reported depends on the
             // order of that parent's listing. first_listed looks it up, since the order differs
             // between file systems.
             t.dir("only");
             t.file("only/x", 3);
             for (const char* d : {"only/l1", "only/l2", "only/l3"}) {
               t.dir(d);
               t.file(std::string(d) + "/hidden", 5);
               t.chmod(d, 0);
             }
           },
       .root = "/only",
       .denied = {"/only/l1", "/only/l2", "/only/l3"}},
  };
  constexpr const char* denied_text = "Permission denied (os error 13)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_tree tree;
    c.build(tree);
    const std::string cwd = tree.root();
    // Relative rows write their paths without a leading slash, so the separator is added here: the
    // tree's path, "/" and "top/locked". In the other rows the slash is already part of the path.
    const std::string base = c.from_cwd ? cwd + "/" : cwd;
    const std::string root = c.from_cwd ? c.root : cwd + c.root;
    const bool from_cwd = c.from_cwd;
    const auto child = run_unprivileged([&] {
      // The change of directory happens in the child, so the test process keeps its own. If it
      // fails, the word "chdir" comes back as the output and the comparison below fails.
      if (from_cwd && ::chdir(cwd.c_str()) != 0) return std::string("chdir");
      return outcome_of(get_folder_size(root));
    });
    if (!child.ran) GTEST_SKIP() << "cannot drop privileges";
    const std::string first = first_listed(base, c.denied);
    // Errors show paths as the root was given: "top/locked" for the relative root, and a path
    // below the tree for the absolute ones.
    const std::string shown = c.from_cwd ? first : cwd + first;
    const std::string text =
        "IO error for operation on " + shown + ": " + denied_text;
    // One whole line: the walk stops at its first failure.
    EXPECT_EQ(child.standard_error, "error: " + text + "\n");
    EXPECT_EQ(child.output,
              "GenericFailure Failed to traverse directory: " + text);
  }
}

TEST(GetFolderSize, OnlyTheFirstOfSeveralUnreadableDirectoriesIsReported) {
  temp_tree tree;
  for (const char* d : {"a", "b", "c"}) {
    tree.dir(d);
    tree.chmod(d, 0);
  }
  const std::string root = tree.root();
  const auto child =
      run_unprivileged([&] { return outcome_of(get_folder_size(root)); });
  if (!child.ran) GTEST_SKIP() << "cannot drop privileges";
  // Which one comes first is the listing's order: take it from the line.
  const std::string prefix = "error: IO error for operation on " + root + "/";
  ASSERT_EQ(child.standard_error.rfind(prefix, 0), 0u) << child.standard_error;
  // The first newline is also the last character, so exactly one line was printed although three
  // directories are locked.
  EXPECT_EQ(child.standard_error.find('\n'), child.standard_error.size() - 1);
  const std::string text =
      child.standard_error.substr(7, child.standard_error.size() - 8);
  EXPECT_EQ(child.output,
            "GenericFailure Failed to traverse directory: " + text);
}

TEST(GetFolderSize, PathBehindAParentWithoutSearchPermissionDoesNotExist) {
  temp_tree tree;
  tree.dir("closed");
  tree.dir("closed/inner");
  // Without search permission on "closed", the lookup of "inner" is denied although it exists. The
  // caller gets the same message as for a missing path, and nothing is printed because no walk
  // began.
  tree.chmod("closed", 0600);
  const std::string inner = tree.path("closed/inner");
  const auto child =
      run_unprivileged([&] { return outcome_of(get_folder_size(inner)); });
  if (!child.ran) GTEST_SKIP() << "cannot drop privileges";
  EXPECT_EQ(child.output, "GenericFailure Path does not exist: " + inner);
  EXPECT_EQ(child.standard_error, "");
}

TEST(GetFolderSize, NonUtf8NamesShowTheReplacementCharacter) {
  temp_tree tree;
  tree.dir(
      "bad\xff\xfe"
      "name");
  tree.chmod(
      "bad\xff\xfe"
      "name",
      0);
  const std::string root = tree.root();
  const auto child =
      run_unprivileged([&] { return outcome_of(get_folder_size(root)); });
  if (!child.ran) GTEST_SKIP() << "cannot drop privileges";
  // Neither 0xff nor 0xfe can occur in UTF-8, so each is replaced on its own, and U+FFFD, written
  // EF BF BD, appears twice. The directory is still found by its raw bytes.
  const std::string text =
      "IO error for operation on " + root +
      "/bad\xEF\xBF\xBD\xEF\xBF\xBDname: Permission denied "
      "(os error 13)";
  EXPECT_EQ(child.standard_error, "error: " + text + "\n");
  EXPECT_EQ(child.output,
            "GenericFailure Failed to traverse directory: " + text);
}

// Random trees checked against find's own sum, which also counts a file once
// per name and does not enter links below the root.
TEST(GetFolderSize, RandomTreesMatchFind) {
  std::mt19937_64 random(20261220);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    temp_tree tree;
    std::vector<std::string> dirs = {""};
    std::vector<std::string> files;
    for (int i = 0; i < 1500; ++i) {
      const std::string parent = dirs[random() % dirs.size()];
      const std::string name =
          (parent.empty() ? "" : parent + "/") + "n" + std::to_string(i);
      switch (random() % 10) {
        case 0:
        case 1:
          tree.dir(name);
          dirs.push_back(name);
          break;
        case 2:
          // The new name is not added to `files`, so later links are made to originals. Before the
          // first file exists this step creates nothing.
          if (!files.empty())
            tree.hardlink(files[random() % files.size()], name);
          break;
        case 3:
          tree.symlink(random() % 2 ? "/etc" : "../nowhere", name);
          break;
        default:
          tree.file(name, random() % 100000);
          files.push_back(name);
      }
    }
    // -H follows a link given as the starting point but none below it, and -type f leaves out
    // links and FIFOs. The doubled backslash hands \n to find itself, which prints one size per
    // line.
    const std::string command =
        "find -H '" + tree.root() + "' -type f -printf '%s\\n'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::uint64_t expected = 0;
    unsigned long long size = 0;
    while (std::fscanf(pipe, "%llu", &size) == 1) expected += size;
    // find exits with a nonzero status when it meets an error, so a sum from an incomplete listing
    // is not taken as the expected one.
    ASSERT_EQ(::pclose(pipe), 0);
    // The listing budget changes how the walk reaches entries, never what
    // it counts.
    for (const std::size_t budget : {10u, 2u, 1u}) {
      SCOPED_TRACE("budget " + std::to_string(budget));
      EXPECT_EQ(outcome_of(get_folder_size(tree.root(), {true, budget})),
                "ok " + std::to_string(expected));
    }
  }
}

}  // namespace
}  // namespace sizewalk::folder_size
