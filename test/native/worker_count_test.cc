/*
 * Checks how a worker count is read from text and how the number of waiters follows from an
 * environment variable or, when that is unset, from the worker count.
 */
#include "runtime/worker_count.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "runtime/background_runtime.h"

namespace sizewalk::runtime {
namespace {

// One leading plus and leading zeros are accepted, blanks and a minus are not. Encoding is judged
// before digits, so "3\xc3" is invalid text while the well-formed "\xc3\xa9" is merely no number.
// A value too large for the type is reported as no number too.
TEST(WorkerCount, ParsesPositiveDecimalsOnly) {
  const struct {
    // The "\xff" row is split in two literals because a hex escape would swallow the 3 as another
    // digit.
    const char* text;
    std::size_t count;  // 0: refused
    const char* problem;
  } cases[] = {
      {"3", 3, ""},
      {"+3", 3, ""},
      {"0012", 12, ""},
      {"0", 0, "must be greater than 0"},
      {"+0", 0, "must be greater than 0"},
      {"", 0, "is not a decimal number: \"\""},
      {"+", 0, "is not a decimal number: \"+\""},
      {" 3", 0, "is not a decimal number: \" 3\""},
      {"3 ", 0, "is not a decimal number: \"3 \""},
      {"-3", 0, "is not a decimal number: \"-3\""},
      {"abc", 0, "is not a decimal number: \"abc\""},
      {"\xff"
       "3",
       0, "is not valid text"},
      {"3\xc3", 0, "is not valid text"},
      {"\xc3\xa9", 0, "is not a decimal number: \"\xc3\xa9\""},
      {"99999999999999999999999", 0,
       "is not a decimal number: \"99999999999999999999999\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_worker_count(c.text);
    if (c.count != 0) {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(*parsed, c.count);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().what, c.problem);
    }
  }
}

#ifndef _WIN32  // setenv
// The lower bound applies only to the derived count: an explicit "0" gives 0, but 20000 is still
// cut to most_waiters.
TEST(WorkerCount, WaitersHaveACeiling) {
  // SIZEWALK_WAITER_THREADS (null: unset), the workers, the waiters.
  const struct {
    const char* text;
    std::size_t workers;
    std::size_t waiters;
  } cases[] = {
      {nullptr, 1, least_waiters},
      {nullptr, 64, 64 * waiters_per_worker},
      {nullptr, 1000, most_waiters},
      {"0", 4, 0},
      {"7", 4, 7},
      {"1024", 4, 1024},
      {"20000", 4, most_waiters},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "unset" : c.text);
    if (c.text == nullptr) {
      ::unsetenv(waiter_count_variable);
    } else {
      ::setenv(waiter_count_variable, c.text, 1);
    }
    EXPECT_EQ(waiter_count_from_environment(c.workers), c.waiters);
  }
  ::unsetenv(waiter_count_variable);
}
#endif

}  // namespace
}  // namespace sizewalk::runtime
