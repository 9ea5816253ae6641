// How many workers the pool starts: the environment's say, or the machine's.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace sizewalk::runtime {

inline constexpr const char* worker_count_variable = "SIZEWALK_WORKER_THREADS";

// The worker count: SIZEWALK_WORKER_THREADS when set (a decimal number greater
// than 0 with an optional leading '+'), else the logical processors available
// to the process, at least 1. A set but unusable value is fatal: the process
// ends with a diagnostic naming the variable.
[[nodiscard]] std::size_t worker_count_from_environment();

inline constexpr const char* waiter_count_variable = "SIZEWALK_WAITER_THREADS";
// Waiters (background_runtime::submit_blocking) per worker by default: the
// threads a cold walk widens onto; when and why it widens is the cold
// policy's, stated in folder_size/parallel/cold_reads.h.
inline constexpr std::size_t waiters_per_worker = 8;
// ...and at least this many: how many requests a file system across a
// network serves at once depends on its round trip, not on the processors
// here, and a walk widens only where it pays.
inline constexpr std::size_t least_waiters = 128;

// The waiter count for a pool of `workers`: SIZEWALK_WAITER_THREADS when set
// (as SIZEWALK_WORKER_THREADS, or 0 for none: walks then keep the width
// they are given), else waiters_per_worker for each worker, at least
// least_waiters; at most most_waiters (background_runtime.h) either way. A
// set but unusable value is fatal, as for the workers.
[[nodiscard]] std::size_t waiter_count_from_environment(std::size_t workers);

// Why a worker-count text was refused, in words that follow the variable's
// name in the diagnostic.
struct worker_count_problem {
  std::string what;
};

// Parses a worker-count text: the count, or the problem.
[[nodiscard]] std::expected<std::size_t, worker_count_problem>
parse_worker_count(std::string_view text);

}  // namespace sizewalk::runtime
