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

void breakdown_node::add(std::uint64_t bytes, std::uint64_t files,
                         std::uint64_t directories) noexcept {
  if (bytes != 0) bytes_.fetch_add(bytes, std::memory_order_relaxed);
  if (files != 0) files_.fetch_add(files, std::memory_order_relaxed);
  if (directories != 0) {
    directories_.fetch_add(directories, std::memory_order_relaxed);
  }
}

breakdown::breakdown(std::size_t depth) : depth_(depth), root_({}) {}

breakdown::~breakdown() {
  // Iterative: a chain of nodes may be max_breakdown_depth long.
  std::vector<breakdown_node*> doomed;
  for (breakdown_node* c = root_.first_child_.load(std::memory_order_relaxed);
       c != nullptr; c = c->next_sibling_) {
    doomed.push_back(c);
  }
  while (!doomed.empty()) {
    breakdown_node* n = doomed.back();
    doomed.pop_back();
    for (breakdown_node* c = n->first_child_.load(std::memory_order_relaxed);
         c != nullptr; c = c->next_sibling_) {
      doomed.push_back(c);
    }
    delete n;
  }
}

breakdown_node* breakdown::add_child(breakdown_node* parent,
                                     std::string_view name) {
  auto* child = new breakdown_node(name);
  breakdown_node* head = parent->first_child_.load(std::memory_order_relaxed);
  do {
    child->next_sibling_ = head;
  } while (!parent->first_child_.compare_exchange_weak(
      head, child, std::memory_order_release, std::memory_order_relaxed));
  return child;
}

folder_size_node breakdown::take_result() {
  // Every node after its parent, with its parent's index: breadth first,
  // with no recursion, as a chain may be max_breakdown_depth long.
  struct placed {
    const breakdown_node* node;
    std::size_t parent;
  };
  std::vector<placed> order = {{&root_, 0}};
  for (std::size_t i = 0; i < order.size(); ++i) {
    for (const breakdown_node* c =
             order[i].node->first_child_.load(std::memory_order_acquire);
         c != nullptr; c = c->next_sibling_) {
      order.push_back({c, i});
    }
  }
  std::vector<folder_size_node> made(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    const breakdown_node& n = *order[i].node;
    made[i].name = path_for_display(n.name_);
    made[i].bytes = n.bytes_.load(std::memory_order_relaxed);
    made[i].files = n.files_.load(std::memory_order_relaxed);
    made[i].directories = n.directories_.load(std::memory_order_relaxed);
  }
  // Last to first: a node's children have moved into it, and its sums are
  // complete, before it moves into its parent.
  for (std::size_t i = order.size(); i-- > 1;) {
    folder_size_node& n = made[i];
    std::ranges::sort(n.children, comes_before);
    folder_size_node& parent = made[order[i].parent];
    parent.bytes += n.bytes;
    parent.files += n.files;
    parent.directories += n.directories;
    parent.children.push_back(std::move(n));
  }
  std::ranges::sort(made[0].children, comes_before);
  return std::move(made[0]);
}

}  // namespace sizewalk::folder_size
