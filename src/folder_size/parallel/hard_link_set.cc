/*
 * Keeps files by identity in locked shards, as bare identities (insert) or with the position, node
 * and amounts to credit later (place). The two use separate tables, so an identity given to one is
 * still new to the other. placed_by reads without the lock, so all placing must be over first.
 */
#include "folder_size/parallel/hard_link_set.h"

#include <cstdint>
#include <utility>

namespace sizewalk::folder_size {

std::size_t hard_link_set::identity_hash::operator()(
    const file_identity& id) const noexcept {
  // Inodes of one device are dense: mix before the shard takes low bits.
  std::uint64_t h = id.inode * 0x9E3779B97F4A7C15ull ^ id.device;
  h ^= h >> 29;
  return static_cast<std::size_t>(h);
}

hard_link_set::shard& hard_link_set::shard_of(
    const file_identity& identity) noexcept {
  // Bits 7 to 12 of the hash pick the shard: 896 >> 7 = 7, shard 7.
  return shards_[(identity_hash{}(identity) >> 7) % shard_count];
}

bool hard_link_set::insert(const file_identity& identity) {
  shard& s = shard_of(identity);
  const std::lock_guard guard(s.lock);
  return s.seen.insert(identity).second;
}

bool hard_link_set::place(const file_identity& identity, walk_position at,
                          breakdown_node* node, std::uint64_t length,
                          file_time modified, std::uint64_t files) {
  shard& s = shard_of(identity);
  const std::lock_guard guard(s.lock);
  const auto found = s.placed.find(identity);
  if (found == s.placed.end()) {
    s.placed.emplace(identity,
                     placement{std::move(at), node, length, modified, files});
    return true;
  }
  // An earlier name takes over position and node only; length, time and files stay as first given.
  if (at < found->second.at) {
    found->second.at = std::move(at);
    found->second.node = node;
  }
  return false;
}

bool hard_link_set::placed_by(const file_identity& identity,
                              const breakdown_node* node,
                              std::uint64_t ordinal) const {
  // Must match the formula in shard_of, which is not const and cannot be called here.
  const shard& s = shards_[(identity_hash{}(identity) >> 7) % shard_count];
  const auto found = s.placed.find(identity);
  return found != s.placed.end() && found->second.node == node &&
         !found->second.at.empty() && found->second.at.back() == ordinal;
}

}  // namespace sizewalk::folder_size
