// hard_link_set: the files with several names that a count has met, so that
// each is counted once however many tasks meet its names.
//
// Sharded by identity, each shard under its own short lock, so tasks that
// meet different files rarely wait for each other. Only files with more
// than one link go in: the others cannot be met twice.
//
// Under a breakdown, a file is counted where its first name in walk order
// is, whichever task meets which name first: place() keeps, for each file,
// the least position met and that name's node, and the walk adds the file
// there at its end (for_each_placed).
//
// Thread-safety: insert() and place() from any thread concurrently;
// for_each_placed() once no task of the walk runs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "folder_size/parallel/walk_position.h"
#include "folder_size/port/platform.h"

namespace sizewalk::folder_size {

class breakdown_node;

class hard_link_set final {
 public:
  hard_link_set() = default;
  hard_link_set(const hard_link_set&) = delete;
  hard_link_set& operator=(const hard_link_set&) = delete;

  // Whether `identity` was met for the first time (and is now recorded).
  // Throws only std::bad_alloc.
  [[nodiscard]] bool insert(const file_identity& identity);

  // A name of `identity`, `length` bytes long and modified at `modified`,
  // at `at` in the directory counted into `node`. Whether the file was met
  // for the first time: its length is kept then, and counted once at the
  // end into the node of the least position given, its time with it.
  // Throws only std::bad_alloc.
  // `files`: what it adds to the count of files (0 for a link or another
  // object that is no regular file).
  [[nodiscard]] bool place(const file_identity& identity, walk_position at,
                           breakdown_node* node, std::uint64_t length,
                           file_time modified = {}, std::uint64_t files = 1);

  // `add(node, length, files, modified)` for each file placed.
  template <class Add>
  void for_each_placed(Add&& add) const {
    for (const shard& s : shards_) {
      for (const auto& [identity, p] : s.placed) {
        add(p.node, p.length, p.files, p.modified);
      }
    }
  }

  // Whether the file `identity` was placed in `node` by the name at
  // `ordinal` of that node's directory (place() given that node and a
  // position one level below it, ending in `ordinal`). Once no task of the
  // walk runs.
  [[nodiscard]] bool placed_by(const file_identity& identity,
                               const breakdown_node* node,
                               std::uint64_t ordinal) const;

 private:
  struct identity_hash {
    std::size_t operator()(const file_identity& id) const noexcept;
  };
  struct placement {
    walk_position at;
    breakdown_node* node = nullptr;
    std::uint64_t length = 0;
    file_time modified;
    std::uint64_t files = 1;
  };
  struct shard {
    std::mutex lock;
    std::unordered_set<file_identity, identity_hash> seen;
    std::unordered_map<file_identity, placement, identity_hash> placed;
  };
  static constexpr std::size_t shard_count = 64;

  [[nodiscard]] shard& shard_of(const file_identity& identity) noexcept;

  std::array<shard, shard_count> shards_;
};

}  // namespace sizewalk::folder_size
