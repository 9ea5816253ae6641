#include "folder_size/parallel/breakdown.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "folder_size/port/path_rules.h"

namespace sizewalk::folder_size {
namespace {

// UTF-8 orders as code points; UTF-16 puts U+E000..U+FFFF (lead bytes EE and
// EF) after the supplementary planes (lead bytes F0 to F4). Where two valid
// strings first differ, both bytes start a code point or neither does, and
// continuation bytes are below EE, so lifting EE and EF past F4 is enough.
constexpr unsigned utf16_rank(unsigned char byte) noexcept {
  return byte == 0xEE || byte == 0xEF ? byte + 0x10u : byte;
}

bool utf16_less(std::string_view a, std::string_view b) noexcept {
  const auto [at_a, at_b] = std::ranges::mismatch(a, b);
  if (at_b == b.end()) return false;
  if (at_a == a.end()) return true;
  return utf16_rank(static_cast<unsigned char>(*at_a)) <
         utf16_rank(static_cast<unsigned char>(*at_b));
}

}  // namespace

bool comes_before(const folder_size_node& a,
                  const folder_size_node& b) noexcept {
  if (a.bytes != b.bytes) return a.bytes > b.bytes;
  return utf16_less(a.name, b.name);
}

bool comes_before(const folder_size_file& a,
                  const folder_size_file& b) noexcept {
  if (a.bytes != b.bytes) return a.bytes > b.bytes;
  return utf16_less(a.name, b.name);
}

void breakdown_node::add(std::uint64_t bytes, std::uint64_t files,
                         std::uint64_t directories) noexcept {
  if (bytes != 0) bytes_.fetch_add(bytes, std::memory_order_relaxed);
  if (files != 0) files_.fetch_add(files, std::memory_order_relaxed);
  if (directories != 0) {
    directories_.fetch_add(directories, std::memory_order_relaxed);
  }
}

breakdown::breakdown(std::size_t depth, std::optional<std::size_t> files,
                     bool modified)
    : depth_(depth), files_(files), modified_(modified), root_(make_node({})) {}

breakdown_node* breakdown::make_node(std::string_view name) const {
  if (has_details()) return new detailed_node(name);
  return new breakdown_node(name);
}

void breakdown::destroy(breakdown_node* node) const noexcept {
  if (has_details()) {
    delete static_cast<detailed_node*>(node);
  } else {
    delete node;
  }
}

breakdown::~breakdown() {
  // Iterative: a chain of nodes may be max_breakdown_depth long.
  std::vector<breakdown_node*> doomed = {root_};
  while (!doomed.empty()) {
    breakdown_node* n = doomed.back();
    doomed.pop_back();
    for (breakdown_node* c = n->first_child_.load(std::memory_order_relaxed);
         c != nullptr; c = c->next_sibling_) {
      doomed.push_back(c);
    }
    destroy(n);
  }
}

breakdown_node* breakdown::add_child(breakdown_node* parent,
                                     std::string_view name) {
  breakdown_node* child = make_node(name);
  breakdown_node* head = parent->first_child_.load(std::memory_order_relaxed);
  do {
    child->next_sibling_ = head;
  } while (!parent->first_child_.compare_exchange_weak(
      head, child, std::memory_order_release, std::memory_order_relaxed));
  return child;
}

void breakdown::cut(node_details& d, std::size_t keep) {
  if (d.files.size() <= keep) return;
  const auto kept = d.files.begin() + static_cast<std::ptrdiff_t>(keep);
  std::ranges::nth_element(
      d.files, kept, [](const folder_size_file& a, const folder_size_file& b) {
        return comes_before(a, b);
      });
  for (auto it = kept; it != d.files.end(); ++it) {
    d.rest.bytes += it->bytes;
    ++d.rest.files;
  }
  d.files.erase(kept, d.files.end());
}

void breakdown::add_details(breakdown_node* node,
                            std::vector<folder_size_file>& files,
                            std::optional<file_time> modified) {
  node_details& d = static_cast<detailed_node*>(node)->details;
  const std::lock_guard guard(d.lock);
  if (modified && (!d.modified || *d.modified < *modified)) {
    d.modified = modified;
  }
  if (files.empty()) return;
  if (d.files.empty()) {
    d.files = std::move(files);
  } else {
    d.files.insert(d.files.end(), std::make_move_iterator(files.begin()),
                   std::make_move_iterator(files.end()));
  }
  files.clear();
  if (*files_ != all_files && d.files.size() > 2 * *files_) cut(d, *files_);
}

folder_size_node breakdown::take_result() {
  // Every node after its parent, with its parent's index: breadth first,
  // with no recursion, as a chain may be max_breakdown_depth long.
  struct placed {
    breakdown_node* node;
    std::size_t parent;
  };
  std::vector<placed> order = {{root_, 0}};
  for (std::size_t i = 0; i < order.size(); ++i) {
    for (breakdown_node* c =
             order[i].node->first_child_.load(std::memory_order_acquire);
         c != nullptr; c = c->next_sibling_) {
      order.push_back({c, i});
    }
  }
  std::vector<folder_size_node> made(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    breakdown_node& n = *order[i].node;
    made[i].name = path_for_display(n.name_);
    made[i].bytes = n.bytes_.load(std::memory_order_relaxed);
    made[i].files = n.files_.load(std::memory_order_relaxed);
    made[i].directories = n.directories_.load(std::memory_order_relaxed);
    if (!has_details()) continue;
    node_details& d = static_cast<detailed_node&>(n).details;
    if (files_ && *files_ != all_files) cut(d, *files_);
    auto out = std::make_unique<folder_size_node_details>();
    out->files = std::move(d.files);
    std::ranges::sort(out->files,
                      [](const folder_size_file& a, const folder_size_file& b) {
                        return comes_before(a, b);
                      });
    for (folder_size_file& f : out->files) f.name = path_for_display(f.name);
    out->rest = d.rest;
    out->modified = d.modified;
    made[i].details = std::move(out);
  }
  // Last to first: a node's children have moved into it, and its sums are
  // complete, before it moves into its parent.
  for (std::size_t i = order.size(); i-- > 1;) {
    folder_size_node& n = made[i];
    std::ranges::sort(n.children,
                      [](const folder_size_node& a, const folder_size_node& b) {
                        return comes_before(a, b);
                      });
    folder_size_node& parent = made[order[i].parent];
    parent.bytes += n.bytes;
    parent.files += n.files;
    parent.directories += n.directories;
    if (n.details && n.details->modified) {
      auto& above = parent.details->modified;
      if (!above || *above < *n.details->modified) {
        above = n.details->modified;
      }
    }
    parent.children.push_back(std::move(n));
  }
  std::ranges::sort(made[0].children,
                    [](const folder_size_node& a, const folder_size_node& b) {
                      return comes_before(a, b);
                    });
  return std::move(made[0]);
}

}  // namespace sizewalk::folder_size
