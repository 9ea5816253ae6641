/*
 * Compares the JSON text of a folder scan, as ncdu reads it, with whole expected strings. String
 * escaping is checked alone first; then small trees built with `node` go through `ncdu_scan`,
 * which nests one array per directory and marks the paths it is given as unreadable. The last test
 * runs a chain of the greatest depth.
 */
#include "folder_size/parallel/ncdu_scan.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

namespace sizewalk::folder_size {
namespace {

TEST(NcduScan, StringsKeepTheirBytesAndEscapeOnlyWhatJsonMust) {
  const struct {
    std::string text;
    std::string json;
  } cases[] = {
      {"", R"("")"},
      {"plain name.txt", R"("plain name.txt")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nfeed\ttab\rret", R"("line\nfeed\ttab\rret")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},  // DEL stays a byte
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},          // UTF-8 as it is
      {"caf\xe9", "\"caf\xe9\""},  // no UTF-8: its byte all the same
      {"\x1b[31m", R"("\u001b[31m")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Starts out non-empty, so a function that cleared or replaced `out` rather than appending
    // would fail.
    std::string out = "x";
    append_json_string(out, c.text);
    EXPECT_EQ(out, "x" + c.json);
  }
}

// Each node gets its details at once, because the tests push files through that pointer. The
// details are held by a unique_ptr, so nodes have to be moved into their parent.
folder_size_node node(std::string name) {
  folder_size_node n;
  n.name = std::move(name);
  n.details = std::make_unique<folder_size_node_details>();
  return n;
}

TEST(NcduScan, WritesEachDirectoryWithItsFilesThenItsSubdirectories) {
  folder_size_node root = node("");
  root.details->files.push_back({"big", 5000, 8192, {1700000000, 5}});
  // Only the whole seconds are written, without rounding: -2 s plus 999999999 ns is just before
  // -1, yet the expected mtime is -2.
  root.details->files.push_back({"q\"", 0, 0, {-2, 999999999}});
  folder_size_node a = node("a");
  a.details->files.push_back({"f", 3, 4096, {0, 0}});
  a.children.push_back(node("deep"));
  root.children.push_back(std::move(a));
  root.children.push_back(node("shut"));

  EXPECT_EQ(ncdu_scan(root, "/some/root", {}),
            "[{\"name\":\"/some/root\"},\n"
            "{\"name\":\"big\",\"asize\":5000,\"dsize\":8192,"
            "\"mtime\":1700000000},\n"
            "{\"name\":\"q\\\"\",\"asize\":0,\"dsize\":0,\"mtime\":-2},\n"
            "[{\"name\":\"a\"},\n"
            "{\"name\":\"f\",\"asize\":3,\"dsize\":4096,\"mtime\":0},\n"
            "[{\"name\":\"deep\"}]],\n"
            "[{\"name\":\"shut\"}]]");
  // A directory that could not be listed says so, by its path.
  const std::string marked =
      ncdu_scan(root, "/some/root/", {"/some/root/shut"});
  // The root was passed with a trailing slash here, and the child's path must still match without
  // a doubled one.
  EXPECT_NE(marked.find("[{\"name\":\"shut\",\"read_error\":true}]"),
            std::string::npos)
      << marked;
  EXPECT_EQ(marked.find("\"name\":\"deep\",\"read_error\""), std::string::npos);
  const std::string root_marked = ncdu_scan(root, "/some/root", {"/some/root"});
  // rfind from position 0 can only match at the very start, so this is a prefix test.
  EXPECT_EQ(
      root_marked.rfind("[{\"name\":\"/some/root\",\"read_error\":true}", 0),
      0u);
}

TEST(NcduScan, AChainAsDeepAsTheDeepestBreakdownNeedsNoRecursion) {
  folder_size_node root = node("");
  folder_size_node* at = &root;
  for (std::size_t i = 0; i < max_breakdown_depth; ++i) {
    at->children.push_back(node("d"));
    // No node gets a second child, so no later push_back can move the one `at` points to.
    at = &at->children.back();
  }
  const std::string scan = ncdu_scan(root, "r", {});
  // Each level adds 16 characters, line feed and closing bracket included, to the root's 14: two
  // levels would give 46.
  EXPECT_EQ(scan.size(), std::string("[{\"name\":\"r\"}]").size() +
                             max_breakdown_depth *
                                 std::string(",\n[{\"name\":\"d\"}]").size());
  EXPECT_EQ(scan.substr(scan.size() - 3), "]]]");
}

}  // namespace
}  // namespace sizewalk::folder_size
