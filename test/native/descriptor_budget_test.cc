#include "folder_size/descriptor_budget.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>

namespace sizewalk::folder_size {
namespace {

TEST(DescriptorBudget, IsWhatIsFreeLessAMarginWithinAQuarterOfTheLimit) {
  constexpr auto unlimited = descriptor_budget::unlimited_process_budget;
  constexpr struct {
    std::optional<std::size_t> limit;
    std::optional<std::size_t> open;
    std::size_t budget;
  } cases[] = {
      // Most is free: the quarter of the limit binds.
      {1024, 20, 256},
      {64, 20, descriptor_budget::least_share},
      // All but 24 held: 24 less the least margin.
      {1024, 1000, 20},
      // 28 more than a bare process under 64.
      {64, 48, 12},
      // An eighth of what is free is the margin once past the least.
      {4096, 96, 1024},
      {4096, 3000, 1096 - 137},
      // Nothing to spare, or more open than the limit (lowered since).
      {64, 62, 0},
      {64, 70, 0},
      // Nothing counted: the share alone.
      {1024, std::nullopt, 256},
      {100, std::nullopt, descriptor_budget::least_share},
      {std::size_t{1} << 30, 0, unlimited},
      {std::nullopt, 10, unlimited},
      {std::nullopt, std::nullopt, unlimited},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.limit ? std::to_string(*c.limit) : "none") + " " +
                 (c.open ? std::to_string(*c.open) : "none"));
    EXPECT_EQ(descriptor_budget::budget_for(c.limit, c.open), c.budget);
  }
}

// What the counted budget below sees of the process.
std::size_t counted_open = 0;
std::optional<std::size_t> fake_limit() noexcept { return 64; }
std::optional<std::size_t> fake_open() noexcept { return counted_open; }

TEST(DescriptorBudget, CountsAgainWhenShort) {
  counted_open = 48;
  descriptor_budget budget(descriptor_budget::counter{fake_limit, fake_open});
  EXPECT_EQ(budget.capacity(), 12u);
  auto first = budget.try_lease(4, 9);
  EXPECT_EQ(first.size(), 9u);
  // The host closed 28 since: a lease that does not fit counts again.
  counted_open = 20 + 9;
  auto second = budget.try_lease(4, 9);
  EXPECT_EQ(second.size(), 9u);
  // The count takes the leases' handles for the host's: it errs low.
  EXPECT_EQ(budget.capacity(), 31u);
  // The host took all but what is leased: no lease more, the ones out stay.
  counted_open = 64;
  EXPECT_FALSE(budget.try_lease(14, 14));
  EXPECT_EQ(budget.capacity(), 0u);
  EXPECT_EQ(budget.in_use(), 18u);
}

TEST(DescriptorBudget, AWalkAloneGetsItsFloorWhateverIsFree) {
  descriptor_budget budget(2);
  auto alone = budget.try_lease(4, 9);
  EXPECT_EQ(alone.size(), 4u);
  // Not while another holds a lease: that one will give it back.
  EXPECT_FALSE(budget.try_lease(4, 9));
  std::string resumed;
  const int waiter = 0;
  budget.wait_for(4, &waiter, [&] { resumed += "w"; });
  EXPECT_EQ(resumed, "");
  alone.reset();
  EXPECT_EQ(resumed, "w");
  // Nothing out: at once.
  budget.wait_for(4, &waiter, [&] { resumed += "w"; });
  EXPECT_EQ(resumed, "ww");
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

// The system's code for a process out of descriptors.
#ifdef _WIN32
constexpr os_error out_of_descriptors = 4;  // ERROR_TOO_MANY_OPEN_FILES
#else
constexpr os_error out_of_descriptors = EMFILE;
#endif

// How many times `shortage` says to try again after running out of
// descriptors, up to `most`.
int tries_granted(descriptor_shortage& shortage, int most) {
  int granted = 0;
  while (granted < most && shortage.again(out_of_descriptors)) ++granted;
  return granted;
}

TEST(DescriptorShortage, WaitsWhileAnotherWalkMayGiveDescriptorsBack) {
  descriptor_budget budget(16);
  // Any other failure is no shortage.
  {
    descriptor_shortage shortage(budget, 0);
    EXPECT_FALSE(shortage.again(EACCES));
    EXPECT_FALSE(shortage.met());
  }
  // Nothing of ours out: only the host's own use may pass, in four pauses.
  {
    descriptor_shortage shortage(budget, 0);
    EXPECT_EQ(tries_granted(shortage, 100), 4);
    EXPECT_TRUE(shortage.met());
  }
  // Another walk runs with a lease: tried again for as long as it holds it.
  auto other = budget.try_lease(8, 8);
  auto mine = budget.try_lease(4, 4);
  {
    descriptor_shortage shortage(budget, mine.size());
    EXPECT_EQ(tries_granted(shortage, 20), 20);
    other.reset();
    EXPECT_EQ(tries_granted(shortage, 100), 4);
  }
  // Two walks that both wait hold each other up: nothing to wait for.
  other = budget.try_lease(8, 8);
  {
    descriptor_shortage first(budget, mine.size());
    descriptor_shortage second(budget, other.size());
    EXPECT_TRUE(
        first.again(out_of_descriptors));  // the second was not waiting yet
    EXPECT_EQ(tries_granted(second, 100), 4);
    EXPECT_EQ(tries_granted(first, 100), 4);
  }
  // Once they are done waiting, the other runs again.
  descriptor_shortage later(budget, mine.size());
  EXPECT_EQ(tries_granted(later, 20), 20);
}

TEST(DescriptorShortage, AGiveBackEndsTheWaitAtOnce) {
  descriptor_budget budget(16);
  auto other = budget.try_lease(8, 8);
  auto mine = budget.try_lease(4, 4);
  descriptor_shortage shortage(budget, mine.size());
  ASSERT_TRUE(shortage.again(out_of_descriptors));
  std::thread giver([&] { other.reset(); });
  // Waits until the give-back (or a pause), then tries again.
  EXPECT_TRUE(shortage.again(out_of_descriptors));
  giver.join();
  EXPECT_EQ(budget.in_use(), 4u);
}

}  // namespace
}  // namespace sizewalk::folder_size
