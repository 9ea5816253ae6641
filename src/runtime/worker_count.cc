/*
 * Turns two environment variables into thread counts, falling back on the machine's processors or
 * a multiple of the workers. Both readers share one parser, which returns problems as values that
 * they make fatal.
 */
#include "runtime/worker_count.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "common/fatal.h"
#include "common/text.h"
#include "runtime/background_runtime.h"
#include "runtime/thread_platform.h"

namespace sizewalk::runtime {

std::expected<std::size_t, worker_count_problem> parse_worker_count(
    std::string_view text) {
  // Comes first because a later refusal quotes the text in its message.
  if (!is_valid_utf8(text)) {
    return std::unexpected(worker_count_problem{"is not valid text"});
  }
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::size_t value = 0;
  bool overflow = false;
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      // Emptied so that a stray character meets the same refusal as an empty text or a lone "+".
      digits = {};
      break;
    }
    const auto digit = static_cast<std::size_t>(c - '0');
    // Tested before multiplying: with a 64-bit size_t, 1844674407370955161 accepts a further 5 but
    // not a 6.
    if (value > (SIZE_MAX - digit) / 10) overflow = true;
    value = value * 10 + digit;
  }
  if (digits.empty() || overflow) {
    return std::unexpected(worker_count_problem{"is not a decimal number: \"" +
                                                std::string(text) + "\""});
  }
  if (value == 0) {
    return std::unexpected(worker_count_problem{"must be greater than 0"});
  }
  return value;
}

std::size_t worker_count_from_environment() {
  if (const char* text = std::getenv(worker_count_variable)) {
    std::string_view view(text);
    const auto count = parse_worker_count(view);
    if (!count) {
      fatal(std::string(worker_count_variable) + " " + count.error().what);
    }
    return *count;
  }
  return logical_processor_count();
}

std::size_t waiter_count_from_environment(std::size_t workers) {
  if (const char* text = std::getenv(waiter_count_variable)) {
    std::string_view view(text);
    // Only this exact text means none; "+0" or "00" is parsed and ends fatally.
    if (view == "0") return 0;
    const auto count = parse_worker_count(view);
    if (!count) {
      fatal(std::string(waiter_count_variable) + " " + count.error().what);
    }
    return std::min(*count, most_waiters);
  }
  // 4 workers give 32, raised to 128; 20 give 160; 200 give 1600, cut to 1024.
  return std::min(std::max(workers * waiters_per_worker, least_waiters),
                  most_waiters);
}

}  // namespace sizewalk::runtime
