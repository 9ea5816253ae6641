/*
 * Maps identities to the owner that took them first, under one shard's lock at a time. A walk
 * draws its number from next_owner and passes it to take, which tells its own repeats from
 * another's.
 */
#include "folder_size/parallel/inode_set.h"

namespace sizewalk::folder_size {

inode_set::owner inode_set::next_owner() noexcept {
  static std::atomic<owner> last{outside_owner};
  // fetch_add returns the old value: the first call gives 0 + 1 = 1.
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::size_t inode_set::identity_hash::operator()(
    const file_identity& id) const noexcept {
  // Inodes of one device are dense: mix before the shard takes low bits.
  std::uint64_t h = id.inode * 0x9E3779B97F4A7C15ull ^ id.device;
  h ^= h >> 29;
  return static_cast<std::size_t>(h);
}

inode_set::shard& inode_set::shard_of(const file_identity& identity) noexcept {
  return shards_[(identity_hash{}(identity) >> 7) % shard_count];
}

inode_set::claim inode_set::take(const file_identity& identity, owner by) {
  shard& s = shard_of(identity);
  const std::lock_guard guard(s.lock);
  // A present identity keeps its owner: after take(x, 1), take(x, 2) gives someone_else.
  const auto [at, added] = s.owners.try_emplace(identity, by);
  if (added) {
    size_.fetch_add(1, std::memory_order_relaxed);
    return claim::first;
  }
  return at->second == by ? claim::again : claim::someone_else;
}

bool inode_set::contains(const file_identity& identity) {
  shard& s = shard_of(identity);
  const std::lock_guard guard(s.lock);
  return s.owners.contains(identity);
}

}  // namespace sizewalk::folder_size
