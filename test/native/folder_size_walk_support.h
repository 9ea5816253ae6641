// What the folder_size_walk tests share: the pool their walks run on, the
// numbers of tasks they try, and the one-line texts that set a walk's
// outcome beside get_folder_size's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "folder_size/parallel/folder_size_walk.h"
#include "pool_spawner.h"
#include "runtime/background_runtime.h"

namespace sizewalk::testing {

inline constexpr std::size_t task_counts[] = {1, 2, 4, 15};

// Leaked: its workers are detached and outlive the tests.
inline runtime::background_runtime& shared_pool() {
  static auto* pool = new runtime::background_runtime(15);
  return *pool;
}

inline folder_size::folder_size_options with_tasks(
    std::size_t tasks, folder_size::folder_size_options options = {}) {
  options.max_tasks = tasks;
  return options;
}

// get_folder_size's outcome in the same form as a walk's.
inline std::string text_of(const result<std::uint64_t>& outcome) {
  if (!outcome) {
    return std::string(status_name(outcome.error().status())) + " " +
           outcome.error().reason();
  }
  return "ok " + std::to_string(*outcome) + " bytes";
}

// The bytes part of a walk's text, to set beside get_folder_size's.
inline std::string bytes_of(
    const result<folder_size::folder_size_totals>& outcome) {
  if (!outcome) return text_of(outcome);
  return "ok " + std::to_string(outcome->bytes) + " bytes";
}

// A walk's text for these totals.
inline std::string totals(std::uint64_t bytes, std::uint64_t files,
                          std::uint64_t dirs) {
  return "ok " + std::to_string(bytes) + " bytes " + std::to_string(files) +
         " files " + std::to_string(dirs) + " dirs";
}

}  // namespace sizewalk::testing
