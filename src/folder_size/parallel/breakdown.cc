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
    : depth_(depth),
      files_(files),
      modified_(modified),
      root_(make_node({}, 0)) {}

breakdown_node* breakdown::make_node(std::string_view name,
                                     std::uint64_t ordinal) const {
  if (has_details()) return new detailed_node(name, ordinal);
  return new breakdown_node(name, ordinal);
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
                                     std::string_view name,
                                     std::uint64_t ordinal) {
  breakdown_node* child = make_node(name, ordinal);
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
                            std::optional<file_time> modified,
                            std::vector<scanned_entry>* scanned,
                            std::vector<linked_name>* linked) {
  node_details& d = static_cast<detailed_node*>(node)->details;
  const std::lock_guard guard(d.lock);
  if (modified && (!d.modified || *d.modified < *modified)) {
    d.modified = modified;
  }
  if (linked != nullptr && !linked->empty()) {
    d.linked.insert(d.linked.end(), linked->begin(), linked->end());
    linked->clear();
  }
  if (files.empty()) return;
  // A scan lists every file, so nothing is cut from them.
  if (scanned != nullptr) {
    d.scanned.insert(d.scanned.end(), scanned->begin(), scanned->end());
    scanned->clear();
  }
  if (d.files.empty()) {
    d.files = std::move(files);
  } else {
    d.files.insert(d.files.end(), std::make_move_iterator(files.begin()),
                   std::make_move_iterator(files.end()));
  }
  files.clear();
  if (*files_ != all_files && d.files.size() > 2 * *files_) cut(d, *files_);
}

void breakdown::set_own(breakdown_node* node, const directory_entry& own) {
  node_details& d = static_cast<detailed_node*>(node)->details;
  const std::lock_guard guard(d.lock);
  d.own = own;
}

namespace {

// Under listing order: `n`'s children and listed files each by its
// ordinal, then numbered by their place among both.
void put_in_listing_order(folder_size_node& n) {
  std::ranges::sort(n.children, {}, &folder_size_node::index);
  std::vector<folder_size_file>* files =
      n.details ? &n.details->files : nullptr;
  if (files != nullptr) std::ranges::sort(*files, {}, &folder_size_file::index);
  std::size_t c = 0;
  std::size_t f = 0;
  const std::size_t file_count = files != nullptr ? files->size() : 0;
  for (std::uint64_t rank = 0; c < n.children.size() || f < file_count;
       ++rank) {
    if (f == file_count ||
        (c < n.children.size() && n.children[c].index < (*files)[f].index)) {
      n.children[c++].index = rank;
    } else {
      (*files)[f++].index = rank;
    }
  }
}

}  // namespace

folder_size_node breakdown::take_result(bool raw_names, bool listing_order) {
  // Made top down, each node's children reserved to their number and each
  // breakdown_node but the root deleted once copied: no second array of
  // every node, no vector grown by doubling (which would hold up to twice
  // the nodes, and the memory of every smaller copy on the way), and the
  // walk's nodes gone by the time the result is. No recursion: a chain may
  // be max_breakdown_depth long.
  const auto copy = [this, raw_names, listing_order](breakdown_node& from,
                                                     folder_size_node& to) {
    to.name = raw_names ? from.name_ : path_for_display(from.name_);
    to.index = from.ordinal_;
    to.bytes = from.bytes_.load(std::memory_order_relaxed);
    to.files = from.files_.load(std::memory_order_relaxed);
    to.directories = from.directories_.load(std::memory_order_relaxed);
    if (!has_details()) return;
    node_details& d = static_cast<detailed_node&>(from).details;
    if (files_ && *files_ != all_files) cut(d, *files_);
    auto out = std::make_unique<folder_size_node_details>();
    out->files = std::move(d.files);
    // Raw names are for a scan, whose order is free; the listing's order
    // is made with the children's.
    if (!raw_names && !listing_order) {
      std::ranges::sort(
          out->files, [](const folder_size_file& a, const folder_size_file& b) {
            return comes_before(a, b);
          });
    }
    if (!raw_names) {
      for (folder_size_file& f : out->files) f.name = path_for_display(f.name);
    }
    out->rest = d.rest;
    out->modified = d.modified;
    out->scanned = std::move(d.scanned);
    out->own = d.own;
    to.details = std::move(out);
  };
  struct to_fill {
    breakdown_node* from;
    folder_size_node* to;
  };
  folder_size_node result;
  copy(*root_, result);
  std::vector<to_fill> left = {{root_, &result}};
  while (!left.empty()) {
    const to_fill next = left.back();
    left.pop_back();
    breakdown_node* first =
        next.from->first_child_.exchange(nullptr, std::memory_order_acquire);
    std::size_t count = 0;
    for (const breakdown_node* c = first; c != nullptr; c = c->next_sibling_) {
      ++count;
    }
    next.to->children.reserve(count);
    for (breakdown_node* c = first; c != nullptr; c = c->next_sibling_) {
      copy(*c, next.to->children.emplace_back());
      left.push_back({c, &next.to->children.back()});
    }
    // The root goes with the breakdown.
    if (next.from != root_) destroy(next.from);
  }
  // Post-order: a node's children have their sums, and are sorted, before
  // its own are summed and its children sorted.
  struct to_sum {
    folder_size_node* node;
    bool children_done;
  };
  std::vector<to_sum> sums = {{&result, false}};
  while (!sums.empty()) {
    const to_sum next = sums.back();
    sums.pop_back();
    folder_size_node& n = *next.node;
    if (!next.children_done) {
      sums.push_back({&n, true});
      for (folder_size_node& child : n.children)
        sums.push_back({&child, false});
      continue;
    }
    for (const folder_size_node& child : n.children) {
      n.bytes += child.bytes;
      n.files += child.files;
      n.directories += child.directories;
      if (child.details && child.details->modified) {
        auto& above = n.details->modified;
        if (!above || *above < *child.details->modified) {
          above = child.details->modified;
        }
      }
    }
    if (listing_order) {
      put_in_listing_order(n);
    } else {
      std::ranges::sort(
          n.children, [](const folder_size_node& a, const folder_size_node& b) {
            return comes_before(a, b);
          });
    }
  }
  return result;
}

}  // namespace sizewalk::folder_size
