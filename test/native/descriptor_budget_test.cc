#include "folder_size/parallel/descriptor_budget.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>

namespace sizewalk::folder_size {
namespace {

TEST(DescriptorBudget, IsAQuarterOfTheLimitWithinBounds) {
  constexpr struct {
    std::optional<std::size_t> limit;
    std::size_t budget;
  } cases[] = {
      {1024, 256},
      {256, 64},
      {100, descriptor_budget::least_process_budget},
      {0, descriptor_budget::least_process_budget},
      {std::size_t{1} << 30, descriptor_budget::unlimited_process_budget},
      {std::nullopt, descriptor_budget::unlimited_process_budget},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : "none");
    EXPECT_EQ(descriptor_budget::budget_for(c.limit), c.budget);
  }
}

TEST(DescriptorBudget, LeasesWhatIsFreeAndTakesItBack) {
  descriptor_budget budget(10);
  auto a = budget.try_lease(3, 8);
  EXPECT_EQ(a.size(), 8u);
  // Two free: fewer than the least asked for gives none.
  EXPECT_FALSE(budget.try_lease(3, 8));
  auto b = budget.try_lease(1, 8);
  EXPECT_EQ(b.size(), 2u);
  EXPECT_EQ(budget.in_use(), 10u);
  auto c = a.split(5);
  EXPECT_EQ(a.size(), 3u);
  EXPECT_EQ(c.size(), 5u);
  c.reset();
  EXPECT_EQ(budget.in_use(), 5u);
  descriptor_lease moved = std::move(a);
  EXPECT_EQ(a.size(), 0u);
  moved = std::move(b);  // gives its three back
  EXPECT_EQ(budget.in_use(), 2u);
}

TEST(DescriptorBudget, WaitersResumeOnceEnoughComesBack) {
  descriptor_budget budget(8);
  auto held = budget.try_lease(1, 8);
  std::string resumed;
  const int first = 0;
  const int second = 0;
  const int third = 0;
  budget.wait_for(4, &first, [&] { resumed += "1"; });
  budget.wait_for(4, &second, [&] { resumed += "2"; });
  budget.wait_for(4, &third, [&] { resumed += "3"; });
  EXPECT_EQ(resumed, "");
  // A cancelled waiter goes first, whatever is free.
  budget.resume_waiting(&third);
  EXPECT_EQ(resumed, "3");
  budget.resume_waiting(&third);
  EXPECT_EQ(resumed, "3");
  auto part = held.split(3);
  part.reset();  // 3 free: not enough for 4
  EXPECT_EQ(resumed, "3");
  // Spare descriptors go to no task more while walks wait for their floor.
  EXPECT_FALSE(budget.try_lease_spare(1, 8));
  EXPECT_EQ(budget.try_lease(1, 8).size(), 3u);
  EXPECT_EQ(resumed, "3");
  held.reset();  // 8 free: room for both, in the order they came
  EXPECT_EQ(resumed, "312");
  // With room already, at once.
  budget.wait_for(4, &first, [&] { resumed += "1"; });
  EXPECT_EQ(resumed, "3121");
}

}  // namespace
}  // namespace sizewalk::folder_size
