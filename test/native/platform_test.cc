#include "folder_size/port/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "temp_tree.h"

namespace sizewalk::folder_size {
namespace {

using sizewalk::testing::temp_tree;

TEST(Platform, SeparatorIsAddedOnlyWhereNoneEndsThePath) {
  const struct {
    const char* path;
    const char* joined;  // after the call, before a name is appended
  } cases[] = {
      {"a", "a/"},    {"/a/b", "/a/b/"}, {"a/", "a/"},    {"/", "/"},
      {"a//", "a//"}, {"", "/"},         {"a\\", "a\\/"},  // a backslash is
                                                           // part of a Linux
                                                           // name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("path \"") + c.path + "\"");
    std::string path = c.path;
    append_separator_if_needed(path);
    EXPECT_EQ(path, c.joined);
  }
}

// The path exists up to the NUL: a seam that passed the C string on would
// find the root and accept it.
TEST(Platform, ErrorCodesAreNamedAsNodesFsNamesThem) {
  struct named_case {
    os_error code;
    std::int32_t errno_value;
    const char* name;
  };
  // Node's errno is -errno on POSIX; a code libuv has no name for is
  // UNKNOWN with its own number.
  const named_case cases[] = {
      {EACCES, -EACCES, "EACCES"},
      {EPERM, -EPERM, "EPERM"},
      {ENOENT, -ENOENT, "ENOENT"},
      {ENOTDIR, -ENOTDIR, "ENOTDIR"},
      {ELOOP, -ELOOP, "ELOOP"},
      {EMFILE, -EMFILE, "EMFILE"},
      {ENFILE, -ENFILE, "ENFILE"},
      {EIO, -EIO, "EIO"},
      {ENAMETOOLONG, -ENAMETOOLONG, "ENAMETOOLONG"},
      {ESTALE, -ESTALE, "UNKNOWN"},
      {0, 0, "UNKNOWN"},
  };
  for (const auto& [code, errno_value, name] : cases) {
    SCOPED_TRACE(name);
    const node_error_name named = node_error_of(code);
    EXPECT_EQ(named.errno_value, errno_value);
    EXPECT_EQ(named.code, name);
  }
  EXPECT_EQ(node_error_of(not_a_directory_code()).code, "ENOTDIR");
}

TEST(Platform, WholePathsWithANulNameNothing) {
  temp_tree tree;
  const std::string with_nul = tree.root() + std::string("\0/x", 3);
  for (const bool follow : {false, true}) {
    SCOPED_TRACE(follow ? "following links" : "not following links");
    const auto metadata = read_path_metadata(with_nul, follow);
    ASSERT_FALSE(metadata.has_value());
    EXPECT_EQ(metadata.error().os_code, std::nullopt);
    EXPECT_EQ(metadata.error().description, path_with_nul.description);
    const auto opened = open_directory_path(with_nul, follow);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().os_code, std::nullopt);
    EXPECT_EQ(opened.error().description, path_with_nul.description);
  }
  const auto root = read_path_metadata(tree.root(), false);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->kind, entry_kind::directory);
}

TEST(Platform, OpeningADirectoryRefusesEveryOtherKind) {
  temp_tree tree;
  tree.dir("d");
  tree.file("f", 1);
  tree.fifo("p");  // would block an open that is not refused first
  tree.symlink("d", "to_d");
  tree.symlink("f", "to_f");
  const auto root = open_directory_path(tree.root(), false);
  ASSERT_TRUE(root.has_value());
  const struct {
    const char* name;
    bool follow_link;
    bool opens;
    bool not_a_directory;  // when refused: is_not_a_directory
  } cases[] = {
      {"d", false, true, false},        {"to_d", true, true, false},
      {"to_d", false, false, true},     {"f", false, false, true},
      {"to_f", true, false, true},      {"p", false, false, true},
      {"missing", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.follow_link ? " followed" : ""));
    const auto opened = open_directory(root->get(), c.name, c.follow_link);
    ASSERT_EQ(opened.has_value(), c.opens);
    if (!c.opens) {
      EXPECT_NE(opened.error(), 0);
      EXPECT_EQ(is_not_a_directory(opened.error()), c.not_a_directory);
    }
  }
}

TEST(Platform, ParentIsTheDirectoryOpenedFrom) {
  temp_tree tree;
  tree.dir("a");
  tree.dir("a/b");
  const auto a = open_directory_path(tree.path("a"), false);
  ASSERT_TRUE(a.has_value());
  const auto b = open_directory(a->get(), "b", false);
  ASSERT_TRUE(b.has_value());
  const auto up = open_parent(b->get());
  ASSERT_TRUE(up.has_value());
  const auto a_identity = read_identity(a->get());
  const auto up_identity = read_identity(up->get());
  const auto b_identity = read_identity(b->get());
  ASSERT_TRUE(a_identity && up_identity && b_identity);
  EXPECT_EQ(*up_identity, *a_identity);
  EXPECT_NE(*b_identity, *a_identity);
}

TEST(Platform, ReopeningBelowTheRootRefusesEveryLinkOnTheWay) {
  temp_tree tree;
  tree.dir("a");
  tree.dir("a/b");
  tree.dir("a/b/c");
  tree.file("a/f", 1);
  tree.symlink("b", "a/to_b");
  tree.symlink("a", "to_a");
  // Past PATH_MAX: the one call cannot take it, name by name can.
  const std::string deepest = tree.chain(80, std::string(60, 'n'), 0);
  tree.symlink(".", deepest + "/link");
  const auto root = open_directory_path(tree.root(), false);
  ASSERT_TRUE(root.has_value());
  const auto c = open_directory_path(tree.path("a/b/c"), false);
  ASSERT_TRUE(c.has_value());
  const struct {
    std::string relative;
    bool opens;
    bool not_a_directory;  // when refused: is_not_a_directory
  } cases[] = {
      {"a", true, false},        {"a/b/c", true, false},
      {deepest, true, false},    {deepest + "/link", false, true},
      {"a/to_b", false, true},    // a link at the end
      {"to_a/b", false, true},    // a link on the way
      {"a/to_b/c", false, true},  // a link in the middle
      {"a/f", false, true},      {"a/missing", false, false},
      {"a/f/x", false, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.relative.substr(0, 40));
    const auto opened = open_directory_beneath(root->get(), k.relative);
    ASSERT_EQ(opened.has_value(), k.opens);
    if (!k.opens) {
      EXPECT_EQ(is_not_a_directory(opened.error()), k.not_a_directory)
          << opened.error();
      continue;
    }
    const auto identity = read_identity(opened->get());
    ASSERT_TRUE(identity.has_value());
    if (k.relative == "a/b/c") {
      EXPECT_EQ(*identity, *read_identity(c->get()));
    }
    // A handle of its own on the same directory.
    const auto again = open_same_directory(opened->get());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*read_identity(again->get()), *identity);
  }
}

// An open directory's time is the one its parent's entry shows, to the
// nanosecond, before 1970, at 1970 itself and far ahead (read_modified gave
// none at all where std::expected kept its flag in file_time's padding).
TEST(Platform, AnOpenDirectoryHasItsOwnModificationTime) {
  struct case_ {
    const char* name;
    std::int64_t seconds;
    long nanoseconds;
  };
  const case_ cases[] = {
      {"before", -86401, 500'000'000},
      {"epoch", 0, 0},
      {"recent", 1'700'000'000, 123'456'789},
      {"far", 4'102'444'800, 999'999'999},
      {"whole", 1'000'000'000, 0},
  };
  temp_tree tree;
  for (const case_& c : cases) tree.dir(c.name);
  const auto root = open_directory_path(tree.root(), false);
  ASSERT_TRUE(root.has_value());
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    const timespec times[2] = {{c.seconds, c.nanoseconds},
                               {c.seconds, c.nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, tree.path(c.name).c_str(), times, 0), 0)
        << std::strerror(errno);
    const auto opened = open_directory(root->get(), c.name, false);
    ASSERT_TRUE(opened.has_value());
    const auto own = read_modified(opened->get());
    ASSERT_TRUE(own.has_value()) << "error " << own.error();
    EXPECT_EQ(own->seconds, c.seconds);
    EXPECT_EQ(own->nanoseconds, static_cast<std::uint32_t>(c.nanoseconds));
    const auto listed = read_file_stats(root->get(), c.name);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(*own, listed->modified);
  }
}

TEST(Platform, ClosingAHandleKeepsTheLastError) {
  temp_tree tree;
  auto opened = open_directory_path(tree.root(), false);
  ASSERT_TRUE(opened.has_value());
  const dir_handle handle = opened->get();
  errno = EXDEV;
  opened->reset();
  EXPECT_EQ(errno, EXDEV);
  EXPECT_FALSE(opened->valid());
#if !defined(SIZEWALK_PORT_POSIX)
  // A descriptor outlives its close as a number: a stale one is refused.
  // (The portable port's handle is a directory stream, whose memory goes
  // with the close.)
  EXPECT_FALSE(read_identity(handle).has_value());  // closed indeed
  // Closing the stale handle fails (EBADF), and the earlier error survives.
  unique_dir_handle stale(handle);
  errno = ENOSPC;
  stale.reset();
  EXPECT_EQ(errno, ENOSPC);
#else
  static_cast<void>(handle);
#endif
}

// A listing read in ranges, each through a handle of its own: the ranges
// hold every record once, those of exact boundaries the very records
// between them, and ranges with one record or none are told apart.
TEST(Platform, ListingRangesPartitionTheListing) {
  // /tmp, not a tmpfs: large directories there are hash-indexed where it is
  // ext4. Not big_listing: names of random lengths give records of many
  // sizes, and the indices below are into these 5,000.
  temp_tree tree;
  std::mt19937_64 random(5);
  for (int i = 0; i < 5000; ++i) {
    const std::string name =
        "e" + std::to_string(i) + std::string(random() % 40, 'x');
    if (i % 50 == 0) {
      tree.dir(name);
    } else {
      tree.file(name, 1);
    }
  }
  auto dir = open_directory_path(tree.root(), false);
  ASSERT_TRUE(dir.has_value());
  struct record {
    std::string name;
    std::uint64_t position;
  };
  listing_reader reader;
  const auto read_all = [&](std::vector<record>& into) {
    listing_record r{};
    listing_reader::status status;
    while ((status = reader.next(r)) == listing_reader::status::record) {
      into.push_back({r.name, r.position});
    }
    EXPECT_EQ(status, listing_reader::status::end);
  };
  std::vector<record> whole;
  reader.reset(dir->get());
  read_all(whole);
  ASSERT_EQ(whole.size(), 5000u);
  const auto end = listing_positions_end(dir->get(), whole[256].position);
  if (!end) GTEST_SKIP() << "no listing read in ranges on this file system";
  const auto read_ranges = [&](const std::vector<std::uint64_t>& bounds) {
    std::vector<std::vector<record>> parts;
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
      auto own = open_same_directory(dir->get());
      EXPECT_TRUE(own.has_value());
      reader.reset(own->get(), {bounds[i], bounds[i + 1]});
      read_all(parts.emplace_back());
    }
    return parts;
  };
  const auto names_of = [](std::vector<record> records) {
    std::vector<std::string> names;
    for (record& r : records) names.push_back(std::move(r.name));
    std::ranges::sort(names);
    return names;
  };
  const std::vector<std::string> all = names_of(whole);

  // Equal ranges, a few and many.
  std::vector<std::vector<std::uint64_t>> splits;
  for (const std::uint64_t count : {2u, 13u, 150u}) {
    std::vector<std::uint64_t>& bounds = splits.emplace_back();
    for (std::uint64_t k = 0; k < count; ++k) {
      bounds.push_back(*end / count * k);
    }
    bounds.push_back(UINT64_MAX);
  }
  // Many more ranges than records over 20 of them: ranges of none or one.
  // (Each range reads a batch, so not over the whole listing.)
  std::vector<std::uint64_t>& fine = splits.emplace_back();
  fine.push_back(0);
  const std::uint64_t from = whole[100].position;
  const std::uint64_t step = (whole[120].position - from) / 600;
  for (std::uint64_t k = 0; k < 600; ++k) fine.push_back(from + step * k);
  fine.push_back(UINT64_MAX);
  std::vector<std::uint64_t>& scattered = splits.emplace_back();
  for (int k = 0; k < 300; ++k) scattered.push_back(random() % *end);
  scattered.push_back(0);
  std::ranges::sort(scattered);
  scattered.push_back(UINT64_MAX);
  for (const auto& bounds : splits) {
    SCOPED_TRACE(std::to_string(bounds.size() - 1) + " ranges");
    std::vector<record> joined;
    for (const auto& part : read_ranges(bounds)) {
      joined.insert(joined.end(), part.begin(), part.end());
    }
    EXPECT_EQ(names_of(std::move(joined)), all);
  }

  // Boundaries at records' own positions, some of them next to each other.
  std::vector<std::size_t> at = {0, 1, 2, 3, 100, 101, 2500, 4998, 4999};
  std::vector<std::uint64_t> bounds;
  for (const std::size_t i : at) bounds.push_back(whole[i].position);
  bounds.push_back(UINT64_MAX);
  at.push_back(whole.size());
  const auto parts = read_ranges(bounds);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE("range from record " + std::to_string(at[i]));
    ASSERT_EQ(parts[i].size(), at[i + 1] - at[i]);
    for (std::size_t j = 0; j < parts[i].size(); ++j) {
      EXPECT_EQ(parts[i][j].name, whole[at[i] + j].name);
      EXPECT_EQ(parts[i][j].position, whole[at[i] + j].position);
    }
  }

  // A listing read from its start and bounded on the way.
  auto fresh = open_same_directory(dir->get());
  ASSERT_TRUE(fresh.has_value());
  reader.reset(fresh->get());
  std::vector<record> head;
  listing_record r{};
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(reader.next(r), listing_reader::status::record);
  }
  reader.limit(whole[3000].position);
  read_all(head);
  ASSERT_EQ(head.size(), 2000u);
  EXPECT_EQ(head.front().name, whole[1000].name);
  EXPECT_EQ(head.back().name, whole[2999].name);
}

}  // namespace
}  // namespace sizewalk::folder_size
