// hard_link_set: the files with several names that a count has met, so that
// each is counted once however many tasks meet its names.
//
// Sharded by identity, each shard under its own short lock, so tasks that
// meet different files rarely wait for each other. Only files with more
// than one link go in: the others cannot be met twice.
//
// Thread-safety: insert() from any thread concurrently.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <unordered_set>

#include "folder_size/port/platform.h"

namespace sizewalk::folder_size {

class hard_link_set final {
 public:
  hard_link_set() = default;
  hard_link_set(const hard_link_set&) = delete;
  hard_link_set& operator=(const hard_link_set&) = delete;

  // Whether `identity` was met for the first time (and is now recorded).
  // Throws only std::bad_alloc.
  [[nodiscard]] bool insert(const file_identity& identity);

 private:
  struct identity_hash {
    std::size_t operator()(const file_identity& id) const noexcept;
  };
  struct shard {
    std::mutex lock;
    std::unordered_set<file_identity, identity_hash> seen;
  };
  static constexpr std::size_t shard_count = 64;

  std::array<shard, shard_count> shards_;
};

}  // namespace sizewalk::folder_size
