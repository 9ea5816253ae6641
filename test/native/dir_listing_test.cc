/*
 * Checks two things against small real trees: that a directory listing gives the same entries
 * whether it is read while open or drained part way, and that a cursor finds directories again by
 * name from a kept root. The listing tests compare a partly drained listing with a second one read
 * while open to its end. The cursor tests compare file identities to see where the cursor stands,
 * and its count of reopened directories to see how it got there.
 */
#include "folder_size/sequential/dir_listing.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "folder_size/sequential/reopen_cursor.h"
#include "temp_tree.h"

namespace sizewalk::folder_size {
namespace {

using sizewalk::testing::temp_tree;

dir_listing open_listing(const std::string& path) {
  auto handle = open_directory_path(path, false);
  EXPECT_TRUE(handle.has_value());
  return dir_listing(std::move(*handle), std::make_unique<listing_reader>());
}

// A copy of one entry, kept because the same listed_entry is passed to every call of next.
struct seen {
  std::string name;
  entry_kind kind;
  known_metadata metadata;
};

// Stops at the first status that is not an entry, so a failure ends it like a normal end; the
// caller's check of the size tells a short result.
std::vector<seen> read_all(dir_listing& listing) {
  std::vector<seen> entries;
  listed_entry listed;
  while (listing.next(listed) == dir_listing::status::entry) {
    entries.push_back({listed.name, listed.kind, listed.metadata});
  }
  return entries;
}

// Draining at any point yields what the open listing would have, in its
// order, with the metadata of regular files taken on the way.
TEST(DirListing, DrainedAnswersAsOpenWouldHave) {
  temp_tree tree;
  // Each size follows from the digit in the name, "f3" holding 13 bytes, so the length can be
  // checked later from the name alone.
  for (int i = 0; i < 6; ++i) tree.file("f" + std::to_string(i), 10 + i);
  tree.dir("d1");
  tree.dir("d2");
  tree.symlink("f0", "link");
  auto reference = open_listing(tree.root());
  const auto expected = read_all(reference);
  ASSERT_EQ(expected.size(), 9u);

  // From draining before the first entry to draining after all 9, when only the end is left to
  // report.
  for (std::size_t open_part : {0u, 1u, 4u, 9u}) {
    SCOPED_TRACE("drained after " + std::to_string(open_part));
    auto listing = open_listing(tree.root());
    std::vector<seen> got;
    listed_entry listed;
    for (std::size_t i = 0; i < open_part; ++i) {
      ASSERT_EQ(listing.next(listed), dir_listing::status::entry);
      EXPECT_FALSE(listed.metadata.read);
      got.push_back({listed.name, listed.kind, listed.metadata});
    }
    auto released = listing.drain();
    EXPECT_TRUE(released.handle.valid());
    EXPECT_NE(released.reader, nullptr);
    EXPECT_FALSE(listing.is_open());
    ASSERT_TRUE(listing.identity().has_value());
    // The listing still knows its identity after giving its handle away; the released handle must
    // name the same directory.
    EXPECT_EQ(listing.identity(), read_identity(released.handle.get()).value());
    std::size_t directories = 0;
    // Counts the directories not yet handed out, taking the order from the reference listing; the
    // count must then drop by one as each is returned.
    for (std::size_t i = open_part; i < expected.size(); ++i) {
      if (expected[i].kind == entry_kind::directory) ++directories;
    }
    EXPECT_EQ(listing.directories_left(), directories);
    while (listing.next(listed) == dir_listing::status::entry) {
      EXPECT_TRUE(listed.metadata.read);
      if (listed.kind == entry_kind::directory) --directories;
      EXPECT_EQ(listing.directories_left(), directories);
      got.push_back({listed.name, listed.kind, listed.metadata});
    }
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(got[i].name);
      EXPECT_EQ(got[i].name, expected[i].name);
      EXPECT_EQ(got[i].kind, expected[i].kind);
      // Entries read before the drain carry no metadata, so only regular files from open_part on
      // have a length to compare.
      if (i >= open_part && got[i].kind == entry_kind::regular) {
        EXPECT_EQ(got[i].metadata.error, 0);
        EXPECT_EQ(got[i].metadata.length, 10u + (got[i].name[1] - '0'));
      }
    }
    EXPECT_EQ(listing.next(listed), dir_listing::status::end);
  }
}

TEST(DirListing, ClosedAndEmptyListingsEnd) {
  temp_tree tree;
  tree.file("f", 1);
  listed_entry listed;
  dir_listing empty;
  EXPECT_FALSE(empty.is_open());
  EXPECT_EQ(empty.next(listed), dir_listing::status::end);
  EXPECT_FALSE(empty.close().reader);

  // Closing, unlike draining, drops the unread entries: "f" is never returned.
  auto listing = open_listing(tree.root());
  auto released = listing.close();
  EXPECT_TRUE(released.handle.valid());
  EXPECT_NE(released.reader, nullptr);
  EXPECT_EQ(listing.next(listed), dir_listing::status::end);
}

// root/a/b/c, reached by name as the walker's stack would name it.
struct chain {
  // A name's index is its level below the root; level 0 is the root itself, which the cursor holds
  // open and needs no name for.
  temp_tree tree;
  std::vector<std::string> names{"", "a", "b", "c"};
  chain() {
    tree.dir("a");
    tree.dir("a/b");
    tree.dir("a/b/c");
  }
  [[nodiscard]] auto name_of() const {
    return [this](std::size_t level) { return std::string_view(names[level]); };
  }
  // Opens the directory afresh by its path, so the expected identity does not depend on the cursor
  // under test.
  [[nodiscard]] file_identity identity(const std::string& relative) const {
    auto handle = open_directory_path(tree.path(relative), false);
    EXPECT_TRUE(handle.has_value());
    return read_identity(handle->get()).value();
  }
};

TEST(ReopenCursor, DescendsByNameAndClimbsOnlyToTheSameParent) {
  chain c;
  reopen_cursor cursor;
  cursor.keep_root(std::move(*open_directory_path(c.tree.root(), false)));
  ASSERT_EQ(read_identity(*cursor.reach(0, c.name_of())), c.identity("."));
  EXPECT_EQ(cursor.reopened(), 0u);

  ASSERT_EQ(read_identity(*cursor.reach(3, c.name_of())), c.identity("a/b/c"));
  // One open each for a, b and c; the kept root costs none.
  EXPECT_EQ(cursor.reopened(), 3u);
  // Already there: nothing opened.
  ASSERT_TRUE(cursor.reach(3, c.name_of()).has_value());
  EXPECT_EQ(cursor.reopened(), 3u);

  // Leaving c with b's identity climbs to b: reaching b opens nothing.
  cursor.leave(3, c.identity("a/b"));
  ASSERT_EQ(read_identity(*cursor.reach(2, c.name_of())), c.identity("a/b"));
  EXPECT_EQ(cursor.reopened(), 3u);

  // ".." of b is not the directory given (as when it was replaced): the
  // cursor lets go, and a is opened again from the root.
  cursor.leave(2, c.identity("a/b/c"));
  ASSERT_EQ(read_identity(*cursor.reach(1, c.name_of())), c.identity("a"));
  EXPECT_EQ(cursor.reopened(), 4u);

  // Without a parent to climb to, the cursor lets go too.
  cursor.leave(1, std::nullopt);
  ASSERT_TRUE(cursor.reach(2, c.name_of()).has_value());
  // The 4 so far, then a and b opened again from the root.
  EXPECT_EQ(cursor.reopened(), 6u);
}

TEST(ReopenCursor, AFailedStepReportsItsError) {
  chain c;
  reopen_cursor cursor;
  cursor.keep_root(std::move(*open_directory_path(c.tree.root(), false)));
  // The name is looked up when the cursor asks for it, so this changes what level 2 resolves to
  // while a, above it, still opens.
  c.names[2] = "missing";
  const auto reached = cursor.reach(3, c.name_of());
  ASSERT_FALSE(reached.has_value());
  // The step that failed: the missing directory at level 2, not level 3.
  EXPECT_EQ(reached.error().level, 2u);
  EXPECT_NE(reached.error().error, 0);
  EXPECT_FALSE(is_not_a_directory(reached.error().error));
  EXPECT_EQ(cursor.reopened(), 2u);  // a, then the missing one
}

}  // namespace
}  // namespace sizewalk::folder_size
