// breakdown: the per-directory totals of one folder_size_walk, kept for the
// directories down to folder_size_options::depth levels below the root, and
// nothing deeper. A task adds what it counted to the nearest such directory
// above it (the node its counts belong to); what lies deeper is summed into
// that node. At the end the nodes' own counts are summed into their
// ancestors and each node's children sorted (folder_size_node's order).
//
// Memory: one breakdown_node per directory at depth <= depth that the walk
// counted, from its creation to the end of the walk. With details (files
// listed, modification times), each node also has a node_details, and the
// files listed: at most twice their limit per node until the end.
//
// Thread-safety: add_child() and breakdown_node::add() from any thread,
// concurrently; take_result() once, after every task of the walk has ended
// (the walk's end orders it after their writes).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "folder_size/parallel/folder_size_walk.h"

namespace sizewalk::folder_size {

// What a node gathers under folder_size_options::files and modified_times,
// from any task, under its lock: the node's own files (raw names), those
// left out past the limit, and the newest time seen.
// A name listed of a file with several, under list_entries: kept only if
// the file is counted by it (its first name in walk order).
struct linked_name {
  file_identity identity;
  std::uint64_t ordinal;  // the listed file's index during the walk
};

struct node_details {
  std::mutex lock;
  std::vector<folder_size_file> files;
  std::vector<linked_name> linked;
  walk_counts rest;
  std::optional<file_time> modified;
  std::vector<scanned_entry> scanned;  // in a scan, one for each of files
  std::optional<directory_entry> own;
};

class breakdown_node {
 public:
  breakdown_node(std::string_view name, std::uint64_t ordinal)
      : name_(name), ordinal_(ordinal) {}
  breakdown_node(const breakdown_node&) = delete;
  breakdown_node& operator=(const breakdown_node&) = delete;

  // Adds counts met in this node's directory, or below it deeper than the
  // breakdown goes.
  void add(std::uint64_t bytes, std::uint64_t files,
           std::uint64_t directories) noexcept;

 private:
  friend class breakdown;

  const std::string name_;       // the entry's raw name; empty for the root
  const std::uint64_t ordinal_;  // its listing ordinal in its parent's
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::uint64_t> files_{0};
  std::atomic<std::uint64_t> directories_{0};
  // The children, newest first, pushed without a lock: none is ever removed
  // before the end.
  std::atomic<breakdown_node*> first_child_{nullptr};
  breakdown_node* next_sibling_ = nullptr;
};

// A node of a breakdown with details; never deleted as a breakdown_node.
class detailed_node final : public breakdown_node {
 public:
  using breakdown_node::breakdown_node;
  node_details details;
};

class breakdown final {
 public:
  // Nodes down to `depth` levels below the root (0: the root alone); with
  // `files`, each lists its own files (all_files, or the largest K and the
  // sum of the rest); with `modified`, each keeps its newest time.
  explicit breakdown(std::size_t depth,
                     std::optional<std::size_t> files = std::nullopt,
                     bool modified = false);
  breakdown(const breakdown&) = delete;
  breakdown& operator=(const breakdown&) = delete;
  ~breakdown();

  [[nodiscard]] std::size_t depth() const noexcept { return depth_; }
  // Whether a directory `level` levels below the root has a node of its own.
  [[nodiscard]] bool keeps(std::size_t level) const noexcept {
    return level <= depth_;
  }
  [[nodiscard]] breakdown_node* root() noexcept { return root_; }
  // Whether a directory `level` levels below the root lists its own files
  // in its node.
  [[nodiscard]] bool lists_files(std::size_t level) const noexcept {
    return files_ && level <= depth_;
  }
  [[nodiscard]] bool has_details() const noexcept {
    return files_ || modified_;
  }

  // Adds to `node`'s details (with has_details()) the files in `files` (its
  // own, their names raw; `files` is left empty), the names of files with
  // several among them in `linked` (left empty too), and a time seen in it
  // or below it. Past twice the limit, its listed files are cut to the
  // largest K. In a scan, `scanned` holds one entry for each of `files` (it
  // is left empty too). Throws only std::bad_alloc.
  void add_details(breakdown_node* node, std::vector<folder_size_file>& files,
                   std::optional<file_time> modified,
                   std::vector<scanned_entry>* scanned = nullptr,
                   std::vector<linked_name>* linked = nullptr);

  // Keeps `own` as the entry of `node`'s directory itself (with
  // has_details()), for a scan.
  void set_own(breakdown_node* node, const directory_entry& own);

  // A new node for the directory `name` inside `parent`'s, which the walk
  // has just counted, `ordinal` in its parent's listing. Throws only
  // std::bad_alloc.
  [[nodiscard]] breakdown_node* add_child(breakdown_node* parent,
                                          std::string_view name,
                                          std::uint64_t ordinal = 0);

  // Drops every linked name of a node for which `counted(node, identity,
  // ordinal)` is false from its listed files. Once no task runs.
  template <class Counted>
  void drop_uncounted(Counted&& counted);

  // The root's node with every node's counts summed into its ancestors,
  // names made fit to show (path_for_display) and listed files sorted unless
  // `raw_names`, children sorted (largest first, or under `listing_order`
  // in their listing's order, each with its index). Once.
  [[nodiscard]] folder_size_node take_result(bool raw_names = false,
                                             bool listing_order = false);

 private:
  [[nodiscard]] breakdown_node* make_node(std::string_view name,
                                          std::uint64_t ordinal) const;
  void destroy(breakdown_node* node) const noexcept;
  // Keeps the largest `keep` of `d`'s files, the others summed into its rest.
  static void cut(node_details& d, std::size_t keep);

  const std::size_t depth_;
  const std::optional<std::size_t> files_;
  const bool modified_;
  breakdown_node* const root_;
};

template <class Counted>
void breakdown::drop_uncounted(Counted&& counted) {
  if (!has_details()) return;
  std::vector<breakdown_node*> left = {root_};
  std::vector<std::uint64_t> doomed;
  while (!left.empty()) {
    breakdown_node* n = left.back();
    left.pop_back();
    for (breakdown_node* c = n->first_child_.load(std::memory_order_relaxed);
         c != nullptr; c = c->next_sibling_) {
      left.push_back(c);
    }
    node_details& d = static_cast<detailed_node*>(n)->details;
    doomed.clear();
    for (const linked_name& l : d.linked) {
      if (!counted(static_cast<const breakdown_node*>(n), l.identity,
                   l.ordinal)) {
        doomed.push_back(l.ordinal);
      }
    }
    d.linked.clear();
    if (doomed.empty()) continue;
    std::ranges::sort(doomed);
    std::erase_if(d.files, [&](const folder_size_file& f) {
      return std::ranges::binary_search(doomed, f.index);
    });
  }
}

// folder_size_node's order of children: `bytes` descending, then the names
// in UTF-16 code-unit order (JavaScript's own string order), for valid
// UTF-8 names.
[[nodiscard]] bool comes_before(const folder_size_node& a,
                                const folder_size_node& b) noexcept;

// The same order for listed files (and the largest files, by path).
[[nodiscard]] bool comes_before(const folder_size_file& a,
                                const folder_size_file& b) noexcept;

}  // namespace sizewalk::folder_size
