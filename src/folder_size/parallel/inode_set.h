// inode_set: the objects that one or more walks have met, each recorded with
// the walk that met it first, so that walks of several roots given the same
// set count every object once between them (du over several paths).
//
// Unlike hard_link_set, every object goes in, directories and files with one
// name too: a directory named on its own and met again inside another root
// is the same object. Sharded by identity, each shard under its own short
// lock.
//
// Thread-safety: every member from any thread concurrently.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "folder_size/port/platform.h"

namespace sizewalk::folder_size {

class inode_set final {
 public:
  // Who records an object: a walk's own number (next_owner()), or
  // outside_owner for what a caller adds by hand.
  using owner = std::uint64_t;
  static constexpr owner outside_owner = 0;

  enum class claim : std::uint8_t {
    first,         // not met before: now recorded for the claimant
    again,         // met before by the same claimant
    someone_else,  // met before by another
  };

  inode_set() = default;
  inode_set(const inode_set&) = delete;
  inode_set& operator=(const inode_set&) = delete;

  // A number no other walk of the process gets. Never outside_owner.
  [[nodiscard]] static owner next_owner() noexcept;

  // Records `identity` for `by` unless it is recorded already. Throws only
  // std::bad_alloc.
  [[nodiscard]] claim take(const file_identity& identity, owner by);
  [[nodiscard]] bool contains(const file_identity& identity);
  [[nodiscard]] std::size_t size() const noexcept {
    return size_.load(std::memory_order_relaxed);
  }

 private:
  struct identity_hash {
    std::size_t operator()(const file_identity& id) const noexcept;
  };
  struct shard {
    std::mutex lock;
    std::unordered_map<file_identity, owner, identity_hash> owners;
  };
  static constexpr std::size_t shard_count = 64;

  [[nodiscard]] shard& shard_of(const file_identity& identity) noexcept;

  std::array<shard, shard_count> shards_;
  std::atomic<std::size_t> size_{0};
};

}  // namespace sizewalk::folder_size
