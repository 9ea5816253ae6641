// The width controller fed synthetic walks: windows of 5 ms made from a
// rate that is a function of the width (and, for one walk, of time), with
// the turns' waiting and processor time that such a walk shows. No clock
// and no threads: the same windows give the same widths on any machine.
#include "folder_size/parallel/width_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace sizewalk::folder_size {
namespace {

constexpr std::uint64_t window_ns = 5'000'000;

// What a walk shows at a width: entries per second, the share of its turns'
// time spent waiting, whether it reads from storage, and how many of its
// tasks are busy (all of them, unless it has less work than that).
struct walk_shape {
  std::function<double(std::size_t)> rate;
  double waited = 0;
  bool reads = false;
  std::function<double(std::size_t)> busy;  // empty: the width
};

width_window window_of(const walk_shape& shape, std::size_t width) {
  const double busy = shape.busy ? std::min<double>(shape.busy(width),
                                                    static_cast<double>(width))
                                 : static_cast<double>(width);
  width_window w;
  w.elapsed_ns = window_ns;
  w.entries = static_cast<std::uint64_t>(shape.rate(width) * 0.005);
  w.turn_ns = static_cast<std::uint64_t>(busy * window_ns);
  w.waited_ns = static_cast<std::uint64_t>(shape.waited * busy * window_ns);
  // What does not wait computes.
  w.cpu_ns = w.turn_ns - w.waited_ns;
  w.reads = shape.reads ? 100 : 0;
  return w;
}

// A cold walk whose every task is busy, reading from storage, at a rate
// and with processors kept busy (processor time per wall time) that are
// functions of the width; the rest of the turns' time they wait.
using window_maker = std::function<width_window(std::size_t)>;
window_maker at_cost(std::function<double(std::size_t)> rate,
                     std::function<double(std::size_t)> computing) {
  return [=](std::size_t width) {
    width_window w;
    w.elapsed_ns = window_ns;
    w.entries = static_cast<std::uint64_t>(rate(width) * 0.005);
    w.turn_ns = width * window_ns;
    w.cpu_ns = std::min(
        w.turn_ns, static_cast<std::uint64_t>(computing(width) * window_ns));
    w.waited_ns = w.turn_ns - w.cpu_ns;
    w.reads = 100;
    return w;
  };
}

window_maker of(const walk_shape& shape) {
  return [=](std::size_t width) { return window_of(shape, width); };
}

// Feeds `windows` windows; returns the width in force at each.
std::vector<std::size_t> feed(width_controller& c, const window_maker& make,
                              int windows) {
  std::vector<std::size_t> widths;
  for (int i = 0; i < windows; ++i) {
    widths.push_back(c.width());
    c.observe(make(c.width()));
  }
  return widths;
}
std::vector<std::size_t> feed(width_controller& c, const walk_shape& shape,
                              int windows) {
  return feed(c, of(shape), windows);
}

// The width held most often over `widths`, and the share of them it held.
std::pair<std::size_t, double> mostly(const std::vector<std::size_t>& widths) {
  std::map<std::size_t, int> count;
  for (const std::size_t w : widths) ++count[w];
  const auto most = std::ranges::max_element(
      count, {}, [](const auto& entry) { return entry.second; });
  return {most->first, static_cast<double>(most->second) /
                           static_cast<double>(widths.size())};
}

// A rate that rises with the width up to `peak`, then falls as fast.
std::function<double(std::size_t)> rise_then_fall(double per_task,
                                                  double peak) {
  return [=](std::size_t width) {
    const auto w = static_cast<double>(width);
    return per_task * std::max(w <= peak ? w : 2 * peak - w, 1.0);
  };
}

TEST(WidthController, StartsAtTheProcessorsWithinALadderOfSteps) {
  struct scenario {
    std::size_t processors, most;
    std::vector<std::size_t> ladder;  // every width it can take
  };
  const scenario scenarios[] = {
      {1, 1, {1}},
      {1, 9, {1, 2, 3, 4, 6, 8, 9}},
      {4, 36, {1, 2, 3, 4, 6, 8, 11, 16, 23, 33, 36}},
      {15, 135, {1, 2, 3, 4, 6, 8, 11, 15, 21, 30, 42, 59, 83, 117, 135}},
      {2, 1, {1, 2}},  // `most` below the processors reads as them
  };
  for (const scenario& s : scenarios) {
    SCOPED_TRACE(s.processors);
    width_controller c(s.processors, s.most);
    EXPECT_EQ(c.width(), s.processors);
    // Driven all the way up and all the way down, it visits only the ladder.
    const walk_shape up{
        [](std::size_t w) { return 1000.0 * w; }, 0.9, false, {}};
    const walk_shape down{[](std::size_t w) { return 1e6 / w; }, 0, true, {}};
    std::vector<std::size_t> seen = feed(c, up, 300);
    const auto more = feed(c, down, 600);
    seen.insert(seen.end(), more.begin(), more.end());
    for (const std::size_t w : seen) {
      EXPECT_TRUE(std::ranges::find(s.ladder, w) != s.ladder.end()) << w;
    }
    EXPECT_EQ(*std::ranges::max_element(seen), s.ladder.back());
    EXPECT_EQ(mostly({seen.end() - 200, seen.end()}).first, 1u);
  }
}

TEST(WidthController, WidensWhileTheRateRisesAndSettlesAtItsPeak) {
  // A file system whose every request is a round trip (FUSE, NFS): turns
  // wait nine tenths of their time, read nothing from storage, and the
  // rate rises with the width up to 24 tasks, then falls (the server's
  // own limit). The ladder from 4: 16, 23, 33 around the peak.
  width_controller c(4, 36);
  const walk_shape shape{rise_then_fall(1000, 24), 0.9, false, {}};
  const auto widths = feed(c, shape, 400);
  // Up within a few probes...
  const auto first = std::ranges::find(widths, 23u);
  ASSERT_NE(first, widths.end());
  EXPECT_LT(first - widths.begin(), 60);
  // ...and held there, but for the probes on either side.
  const std::vector<std::size_t> late(widths.begin() + 200, widths.end());
  const auto [held, share] = mostly(late);
  EXPECT_EQ(held, 23u);
  EXPECT_GE(share, 0.6);
  for (const std::size_t w : late) EXPECT_TRUE(w >= 16 && w <= 33) << w;
}

TEST(WidthController, AFlatRateIsNoReasonToWiden) {
  struct scenario {
    const char* name;
    window_maker shape;
    bool may_narrow;  // a cold walk as fast narrower costs less
  };
  const scenario scenarios[] = {
      // In the cache: processors bound it, and nothing waits. Widening
      // would change nothing, narrowing would lose; neither is tried.
      {"warm, bound by its processors",
       of({[](std::size_t w) { return 50000.0 * std::min<std::size_t>(w, 8); },
           0,
           false,
           {}}),
       false},
      // A busy machine: the threads are preempted, which is no waiting.
      {"warm on a busy machine",
       of({[](std::size_t) { return 200000.0; }, 0, false, {}}), false},
      // Waiting on something no width moves (one queue that serves as fast
      // whatever is sent).
      {"cold, waiting, the same rate at every width",
       of({[](std::size_t) { return 100000.0; }, 0.5, true, {}}), true},
      // The same, where the processor time per entry holds whatever the
      // width (the tasks past the first only wait longer in the queue).
      {"cold, waiting, the same rate and processor time at every width",
       at_cost([](std::size_t) { return 100000.0; },
               [](std::size_t) { return 3.0; }),
       true},
  };
  for (const scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    width_controller c(8, 72);
    const auto widths = feed(c, s.shape, 400);
    EXPECT_EQ(*std::ranges::max_element(widths) > 8, s.may_narrow)
        << "a probe up is made only where the turns wait";
    const std::vector<std::size_t> late(widths.begin() + 100, widths.end());
    for (const std::size_t w : late) EXPECT_LE(w, 8u);
    if (!s.may_narrow) {
      for (const std::size_t w : widths) EXPECT_EQ(w, 8u);
    }
  }
}

TEST(WidthController, NarrowsWhenOneHugeDirectoryStartsAndWidensAfterIt) {
  // 15 processors, as many more per processor on blocking threads. First
  // many small directories on a cold disk that serves a deep queue: turns
  // wait, the rate rises up to 42 tasks. Then one huge directory: cold
  // look-ups of its names spin on its locks, nothing waits any more, and
  // past 8 tasks the rate falls (the same processors spin longer for each
  // entry). Then small directories again.
  width_controller c(15, 135);
  const walk_shape small{rise_then_fall(2000, 42), 0.7, true, {}};
  const walk_shape huge{[](std::size_t width) {
                          const auto w = static_cast<double>(width);
                          return w <= 8 ? 40000 * w : 40000 * 8 * 8 / w;
                        },
                        0.02,
                        true,
                        {}};
  const auto before = feed(c, small, 200);
  EXPECT_EQ(mostly({before.begin() + 100, before.end()}).first, 42u);
  const auto during = feed(c, huge, 300);
  // Down within a few probes, to the peak, and held there.
  const auto reached = std::ranges::find(during, 8u);
  ASSERT_NE(reached, during.end());
  EXPECT_LT(reached - during.begin(), 60);
  const std::vector<std::size_t> settled(during.begin() + 150, during.end());
  const auto [held, share] = mostly(settled);
  EXPECT_EQ(held, 8u);
  EXPECT_GE(share, 0.6);
  for (const std::size_t w : settled) EXPECT_LE(w, 15u) << w;
  // Back up once the small directories come again.
  const auto after = feed(c, small, 300);
  EXPECT_EQ(mostly({after.begin() + 150, after.end()}).first, 42u);
}

TEST(WidthController, ALookUpCapProbesDownFirstUnlessItsTurnsMostlyWait) {
  // 15 processors. One huge directory on a cold disk whose look-ups spin
  // past 8 tasks while their turns wait a quarter of their time; or one
  // behind a file system whose every request is a round trip, where they
  // wait nine tenths and the rate rises up to 42. A walk's controller
  // probes up first wherever the turns wait; a look-up cap goes down
  // first unless they mostly wait. Both end at the peak.
  const auto spins = [](std::size_t width) {
    const auto w = static_cast<double>(width);
    return w <= 8 ? 40000 * w : 40000 * 8 * 8 / w;
  };
  struct scenario {
    const char* name;
    walk_shape shape;
    width_controller::role role;
    bool down_first;
    std::size_t peak;
  };
  const scenario scenarios[] = {
      {"spinning, a walk",
       {spins, 0.25, true, {}},
       width_controller::role::walk,
       false,
       8},
      {"spinning, a look-up cap",
       {spins, 0.25, true, {}},
       width_controller::role::look_ups,
       true,
       8},
      {"round trips, a look-up cap",
       {rise_then_fall(2000, 42), 0.9, false, {}},
       width_controller::role::look_ups,
       false,
       42},
  };
  for (const scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    width_controller c(15, 135, s.role);
    const auto widths = feed(c, s.shape, 400);
    const auto moved =
        std::ranges::find_if(widths, [](std::size_t w) { return w != 15; });
    ASSERT_NE(moved, widths.end());
    EXPECT_EQ(*moved < 15, s.down_first) << *moved;
    EXPECT_EQ(mostly({widths.begin() + 200, widths.end()}).first, s.peak);
  }
}

TEST(WidthController, ARateThatGrowsByItselfIsNoReasonToWiden) {
  // Turns wait; the rate rises with the width up to the 8 processors, is
  // flat past them, and grows 4% a window whatever the width (a tree whose
  // fan-out grows, or whose first reads fetched many inodes at once). A
  // wider probe compared with one earlier measurement would look as if it
  // paid (three windows later: 12% more); measured against the width it
  // left, before and after, it does not.
  width_controller c(8, 72);
  walk_shape shape{{}, 0.9, false, {}};
  double grown = 1;
  std::vector<std::size_t> widths;
  for (int i = 0; i < 300; ++i) {
    grown *= 1.04;
    shape.rate = [grown](std::size_t w) {
      return 10000.0 * grown * static_cast<double>(std::min<std::size_t>(w, 8));
    };
    widths.push_back(c.width());
    c.observe(window_of(shape, c.width()));
  }
  const auto [held, share] = mostly(widths);
  EXPECT_EQ(held, 8u);
  EXPECT_GE(share, 0.6);
  EXPECT_LE(*std::ranges::max_element(widths), 16u);
}

TEST(WidthController, ClimbsStepsThatEachGainLittleWhileTheProcessorsFill) {
  // Two processors, a cold tree: each task computes (the kernel's work for
  // each new inode) as much as it waits for the disk, so a few tasks leave
  // the processors idle part of the time, and every wider step fills a
  // little more of it: about 4% a step, 1.28 from 2 tasks to 16, flat past
  // them, at the same processor time per entry. No one step gains a tenth;
  // together they do.
  const auto rate = [](std::size_t width) {
    const auto w = static_cast<double>(std::min<std::size_t>(width, 16));
    return 200000.0 * std::pow(w / 16, 0.12);
  };
  width_controller c(2, 130);
  const auto widths = feed(
      c,
      at_cost(rate, [rate](std::size_t w) { return 2 * rate(w) / rate(16); }),
      400);
  const std::vector<std::size_t> late(widths.begin() + 200, widths.end());
  const auto [held, share] = mostly(late);
  EXPECT_GE(held, 8u);
  EXPECT_LE(held, 23u);
  EXPECT_GE(share, 0.5);
  for (const std::size_t w : late) EXPECT_GE(w, 4u) << w;
  // Where the steps climbed to is reached soon, not by drift.
  const auto first =
      std::ranges::find_if(widths, [](std::size_t w) { return w >= 8; });
  ASSERT_NE(first, widths.end());
  EXPECT_LT(first - widths.begin(), 100);
}

TEST(WidthController, NoiseAtACostThatHoldsIsNoReasonToClimb) {
  // Two processors; the turns wait, the processor time per entry holds,
  // and the rate is the same at every width but for a noise of up to 8%
  // either way in each window (a loaded machine). Small gains that come
  // and go with the noise do not carry the width far up.
  std::uint32_t seed = 12345;
  const auto noise = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return 0.92 + 0.16 * static_cast<double>(seed >> 8) / (1u << 24);
  };
  width_controller c(2, 130);
  std::vector<std::size_t> widths;
  for (int i = 0; i < 600; ++i) {
    const double n = noise();
    widths.push_back(c.width());
    c.observe(at_cost([n](std::size_t) { return 150000.0 * n; },
                      [n](std::size_t) { return 1.2 * n; })(c.width()));
  }
  const std::vector<std::size_t> late(widths.begin() + 100, widths.end());
  EXPECT_LE(mostly(late).first, 6u);
  const auto above =
      std::ranges::count_if(late, [](std::size_t w) { return w > 8; });
  EXPECT_LE(static_cast<double>(above) / static_cast<double>(late.size()), 0.2);
}

TEST(WidthController, GivesUpAWiderProbeThatTheWalkCannotFill) {
  // Turns wait, but the walk has work for 8 tasks only: a wider width is
  // never busy enough to judge, so the probe goes back within a few
  // windows, whatever the rate does meanwhile.
  width_controller c(8, 72);
  const walk_shape shape{[](std::size_t w) { return 1000.0 * w; }, 0.9, false,
                         [](std::size_t) { return 8.0; }};
  const auto widths = feed(c, shape, 300);
  int run = 0;
  for (const std::size_t w : widths) {
    run = w > 8 ? run + 1 : 0;
    EXPECT_LE(run, 5);
  }
}

TEST(WidthController, AWindowWithoutEntriesOrTimeChangesNothing) {
  width_controller c(4, 36);
  for (int i = 0; i < 50; ++i) {
    c.observe({});
    c.observe({window_ns, 0, window_ns, 4 * window_ns, 3 * window_ns, 0});
  }
  EXPECT_EQ(c.width(), 4u);
}

}  // namespace
}  // namespace sizewalk::folder_size
