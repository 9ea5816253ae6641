#include "folder_size/parallel/hard_link_set.h"

#include <cstdint>

namespace sizewalk::folder_size {

std::size_t hard_link_set::identity_hash::operator()(
    const file_identity& id) const noexcept {
  // Inodes of one device are dense: mix before the shard takes low bits.
  std::uint64_t h = id.inode * 0x9E3779B97F4A7C15ull ^ id.device;
  h ^= h >> 29;
  return static_cast<std::size_t>(h);
}

bool hard_link_set::insert(const file_identity& identity) {
  const std::size_t h = identity_hash{}(identity);
  shard& s = shards_[(h >> 7) % shard_count];
  const std::lock_guard guard(s.lock);
  return s.seen.insert(identity).second;
}

}  // namespace sizewalk::folder_size
