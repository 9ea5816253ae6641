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

// Why a worker-count text was refused, in words that follow the variable's
// name in the diagnostic.
struct worker_count_problem {
  std::string what;
};

// Parses a worker-count text: the count, or the problem.
[[nodiscard]] std::expected<std::size_t, worker_count_problem>
parse_worker_count(std::string_view text);

}  // namespace sizewalk::runtime
