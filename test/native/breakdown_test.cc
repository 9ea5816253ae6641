// breakdown's result in listing order: children and listed files sorted by
// their ordinals and numbered among both; linked names dropped where the
// file does not count.
#include "folder_size/parallel/breakdown.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sizewalk::folder_size {
namespace {

// Name and index of each child, then of each listed file.
std::vector<std::pair<std::string, std::uint64_t>> order_of(
    const folder_size_node& node) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const folder_size_node& c : node.children)
    out.emplace_back(c.name, c.index);
  for (const folder_size_file& f : node.details->files) {
    out.emplace_back(f.name, f.index);
  }
  return out;
}

// A root listing, in order: file "f0", directory "d1", files "f2" and "f3"
// (two names of one file), directory "d4", file "f9" past a gap in the
// ordinals (as a listing read in ranges numbers them).
void fill(breakdown& tree, bool lists_linked) {
  breakdown_node* d4 = tree.add_child(tree.root(), "d4", 4);
  breakdown_node* d1 = tree.add_child(tree.root(), "d1", 1);
  d1->add(100, 1, 1);
  d4->add(7, 1, 1);
  std::vector<folder_size_file> files = {
      {"f9", 5, 0, {}, 900}, {"f2", 3, 0, {}, 2}, {"f0", 50, 0, {}, 0}};
  std::vector<linked_name> linked;
  if (lists_linked) {
    files.push_back({"f3", 3, 0, {}, 3});
    linked = {{{1, 42}, 2}, {{1, 42}, 3}};
  }
  tree.add_details(tree.root(), files, std::nullopt, nullptr, &linked);
  EXPECT_TRUE(files.empty());
  EXPECT_TRUE(linked.empty());
}

TEST(Breakdown, ListingOrderSortsChildrenAndFilesByOrdinalAndNumbersBoth) {
  breakdown tree(1, all_files);
  fill(tree, false);
  const folder_size_node root = tree.take_result(false, true);
  using entry = std::pair<std::string, std::uint64_t>;
  EXPECT_EQ(order_of(root),
            (std::vector<entry>{
                {"d1", 1}, {"d4", 3}, {"f0", 0}, {"f2", 2}, {"f9", 4}}));
  // Listed files add nothing to the counts, which the walk adds itself.
  EXPECT_EQ(root.bytes, 107u);
}

TEST(Breakdown, SizeOrderIsKeptWithoutListingOrder) {
  breakdown tree(1, all_files);
  fill(tree, false);
  const folder_size_node root = tree.take_result();
  ASSERT_EQ(root.children.size(), 2u);
  EXPECT_EQ(root.children[0].name, "d1");
  EXPECT_EQ(root.children[1].name, "d4");
  ASSERT_EQ(root.details->files.size(), 3u);
  EXPECT_EQ(root.details->files[0].name, "f0");
  EXPECT_EQ(root.details->files[1].name, "f9");
  EXPECT_EQ(root.details->files[2].name, "f2");
}

TEST(Breakdown, LinkedNamesAreDroppedWhereTheFileDoesNotCount) {
  breakdown tree(1, all_files);
  fill(tree, true);
  // The file counts by the name at ordinal 2 of the root's directory.
  std::vector<std::uint64_t> asked;
  tree.drop_uncounted([&](const breakdown_node* node, const file_identity& id,
                          std::uint64_t ordinal) {
    EXPECT_EQ(node, tree.root());
    EXPECT_EQ(id, (file_identity{1, 42}));
    asked.push_back(ordinal);
    return ordinal == 2;
  });
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{2, 3}));
  const folder_size_node root = tree.take_result(false, true);
  using entry = std::pair<std::string, std::uint64_t>;
  EXPECT_EQ(order_of(root),
            (std::vector<entry>{
                {"d1", 1}, {"d4", 3}, {"f0", 0}, {"f2", 2}, {"f9", 4}}));
}

}  // namespace
}  // namespace sizewalk::folder_size
