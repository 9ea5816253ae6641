#include "folder_size/parallel/width_controller.h"

#include <algorithm>
#include <numbers>

namespace sizewalk::folder_size {
namespace {

// A wider step is kept only if the rate rose by this much: a step widens by
// about 1.4, and less than a tenth more is within a loaded machine's noise.
constexpr double wider_gain = 1.10;
// A narrower step is kept if it is faster, or while the rate holds within
// this and it costs less processor time per entry by this...
constexpr double narrower_loss = 0.95;
constexpr double narrower_cost = 0.90;
// ...or within this when it costs much less.
constexpr double cheaper_loss = 0.90;
constexpr double cheaper_cost = 0.70;
// A wider step that pays must not cost more per entry than this, times.
constexpr double wider_cost = 1.5;
// ...but one whose processor time per entry held within this pays from a
// smaller gain: the rate rose because the wider walk kept more of the
// processors busy, not because the tree changed (on few processors, each
// step fills only a few hundredths of the time they stood idle).
constexpr double held_cost = 1.05;
constexpr double held_gain = 1.05;
// A wider step that gained less, but this much at a cost that held, is
// not undone: the walk climbs on, a step at a time, and keeps the first
// width that pays against the width it left, measured around each step
// (a gradient over several steps rather than one step against noise).
constexpr double small_gain = 1.01;
constexpr int most_steps_on = 3;
// Narrowing never drifts further than this below the best rate seen since
// the shape last changed, however small each step's loss.
constexpr double drift_floor = 0.90;
// Turns that spend this share of their time waiting leave processors idle.
constexpr double waiting_share = 1.0 / 8;
// ...and this share, while the first climb pays: two steps at once.
constexpr double mostly_waiting = 0.5;
// A step that raised the rate this much: the next may be two.
constexpr double big_gain = 1.3;
// A probe whose rate is within these of the width it left is judged only
// after that width is measured again: the tree's own changes between two
// measurements (its first inodes come in large reads, its fan-out grows)
// are as large as what a step changes.
constexpr double clear_gain = 1.5;
constexpr double clear_loss = 0.75;
// Widening stops when the turns keep this share of the processors busy: a
// step at a cost that held could not gain its twentieth.
constexpr double processor_room = 1 / held_gain;
// A wider step pays only while its turns keep no more processors busy
// than the caller's, by this much.
constexpr double processor_excess = 1 / 0.9;
// A rate or a cost per entry that moved this much at the same width: the
// tree changed shape.
constexpr double shape_change = 1.5;
// Fewer busy tasks than this share of the width: the window does not
// judge it.
constexpr double least_busy = 0.75;
// A probe given up after this many windows that did not judge it.
constexpr int starved_probe = 3;

// To the nearest whole number, halves up, without the maths library: the
// prebuilt binaries need nothing of libm (a newer glibc's lround would
// bind them to it).
std::size_t rounded(double x) noexcept {
  return static_cast<std::size_t>(x + 0.5);
}

}  // namespace

void width_controller::measure::add(const width_window& w) noexcept {
  entries += static_cast<double>(w.entries);
  elapsed_ns += static_cast<double>(w.elapsed_ns);
  cpu_ns += static_cast<double>(w.cpu_ns);
  turn_ns += static_cast<double>(w.turn_ns);
  waited_ns += static_cast<double>(w.waited_ns);
  reads += static_cast<double>(w.reads);
  last_waited = w.turn_ns > 0 ? static_cast<double>(w.waited_ns) /
                                    static_cast<double>(w.turn_ns)
                              : 0;
}

void width_controller::measure::merge(const measure& o) noexcept {
  entries += o.entries;
  elapsed_ns += o.elapsed_ns;
  cpu_ns += o.cpu_ns;
  turn_ns += o.turn_ns;
  waited_ns += o.waited_ns;
  reads += o.reads;
  last_waited = o.last_waited;
}

width_controller::width_controller(std::size_t processors, std::size_t most,
                                   role found)
    : role_(found), processors_(std::max<std::size_t>(processors, 1)) {
  most = std::max(most, processors_);
  // Steps of about the square root of two, through processors itself.
  std::vector<std::size_t> below;
  for (std::size_t w = processors_; w > 1;) {
    w = std::min(w - 1, rounded(static_cast<double>(w) / std::numbers::sqrt2));
    w = std::max<std::size_t>(w, 1);
    below.push_back(w);
  }
  ladder_.assign(below.rbegin(), below.rend());
  home_ = ladder_.size();
  for (std::size_t w = processors_;;) {
    ladder_.push_back(w);
    if (w >= most) break;
    w = std::min(most, std::max(w + 1, rounded(static_cast<double>(w) *
                                               std::numbers::sqrt2)));
  }
  level_ = home_;
}

bool width_controller::may_widen(const measure& m) const noexcept {
  if (level_ + 1 >= ladder_.size()) return false;
  // Below the processors (narrowed in a cold walk): back up is a probe
  // like any other.
  if (level_ < home_) return true;
  // Waiting through the whole measurement, not only at its start (the
  // first reads of a walk wait, though the rest may not).
  return m.waited() >= waiting_share && m.last_waited >= waiting_share &&
         m.busy_processors() <
             processor_room * static_cast<double>(processors_);
}

bool width_controller::may_narrow(const measure& m) const noexcept {
  return level_ > 0 && (m.reads > 0 || m.waited() >= waiting_share);
}

void width_controller::observe(const width_window& window) {
  if (window.elapsed_ns == 0) return;
  if (settling_) {
    settling_ = false;
    return;
  }
  const double busy = static_cast<double>(window.turn_ns) /
                      static_cast<double>(window.elapsed_ns);
  if (window.entries == 0 || busy < least_busy * static_cast<double>(width())) {
    // A probe whose width the walk does not use tells nothing: given up,
    // to be made again at the next measurement (a walk fans out at its
    // start; one too narrow for the width costs nothing while it lasts).
    if (direction_ != 0 && ++starved_ >= starved_probe) {
      back_to_incumbent();
      retry_ = true;
    }
    return;
  }
  current_.add(window);
  if (++windows_measured_ < windows_per_measurement) return;
  const measure m = current_;
  current_ = {};
  windows_measured_ = 0;
  if (checking_) {
    finish_check(m);
  } else if (direction_ != 0) {
    judge(m);
  } else {
    hold(m);
  }
}

void width_controller::judge(const measure& m) {
  const double ratio = m.rate() / std::max(incumbent_measure_.rate(), 1e-12);
  if (ratio > clear_loss && ratio < clear_gain) {
    // Close: the width it left is measured again, and the probe judged
    // against both measurements of it.
    probe_measure_ = m;
    probe_level_ = level_;
    checking_ = true;
    starved_ = 0;
    level_ = incumbent_;
    settling_ = true;
    return;
  }
  if (direction_ > 0) {
    judge_wider(m, incumbent_measure_);
  } else {
    judge_narrower(m, incumbent_measure_);
  }
}

void width_controller::finish_check(const measure& again) {
  checking_ = false;
  const std::size_t in_force = level_;
  if (shape_changed(again, incumbent_measure_)) {
    // The tree changed shape meanwhile: the probe's measurement is of the
    // other shape. The width in force is measured afresh, as at a start.
    back_to_incumbent();
    have_incumbent_ = false;
    best_rate_ = 0;
    return;
  }
  measure base = incumbent_measure_;
  base.merge(again);
  incumbent_measure_ = again;
  level_ = probe_level_;
  if (direction_ > 0) {
    judge_wider(probe_measure_, base);
  } else {
    judge_narrower(probe_measure_, base);
  }
  // Measured at the incumbent meanwhile: a change only if the width moves.
  settling_ = level_ != in_force;
}

bool width_controller::shape_changed(const measure& now,
                                     const measure& was) noexcept {
  const double rate = now.rate() / std::max(was.rate(), 1e-12);
  const double cost = now.cost() / std::max(was.cost(), 1e-12);
  return rate >= shape_change || rate * shape_change <= 1 ||
         cost >= shape_change || cost * shape_change <= 1;
}

void width_controller::settle_here(const measure& m) {
  steps_on_ = 0;
  have_incumbent_ = true;
  incumbent_ = level_;
  incumbent_measure_ = m;
  best_rate_ = std::max(best_rate_, m.rate());
  direction_ = 0;
  holds_ = 0;
}

void width_controller::hold(const measure& m) {
  bool fresh = !have_incumbent_;
  if (have_incumbent_) {
    if (shape_changed(m, incumbent_measure_)) {
      fresh = true;
      best_rate_ = 0;
    }
  }
  const int held = holds_ + 1;
  settle_here(m);
  const bool due = fresh || narrow_next_ || retry_ || held >= reprobe_after;
  retry_ = false;
  if (!due) {
    holds_ = held;
    return;
  }
  // Up first where the turns wait; else, or once up did not pay, down;
  // a probe made only because it was due goes the other way from the last.
  const bool down_first = role_ == role::look_ups && fresh &&
                          m.waited() < mostly_waiting && may_narrow(m);
  const bool wider = may_widen(m) && !narrow_next_ && !down_first &&
                     (fresh || last_probe_ <= 0 || !may_narrow(m));
  narrow_next_ = false;
  if (wider) {
    probe(first_climb_ && m.waited() >= mostly_waiting ? 2 : 1);
  } else if (may_narrow(m)) {
    probe(first_descent_ && level_ == home_ ? -2 : -1);
    first_descent_ = false;
  } else if (may_widen(m)) {
    probe(1);
  }
}

void width_controller::judge_wider(const measure& m, const measure& was) {
  const double gain = m.rate() / std::max(was.rate(), 1e-12);
  const double cost = m.cost() / std::max(was.cost(), 1e-12);
  const bool within = m.busy_processors() <=
                      static_cast<double>(processors_) * processor_excess;
  const bool pays = within && ((gain >= wider_gain && cost <= wider_cost) ||
                               (gain >= held_gain && cost <= held_cost));
  if (!pays) {
    first_climb_ = false;
    if (within && gain >= small_gain && cost <= held_cost &&
        steps_on_ < most_steps_on && level_ + 1 < ladder_.size()) {
      // A small gain at a cost that held: one step more, still judged
      // against the width it left.
      ++steps_on_;
      probe(1);
      return;
    }
    if (steps_on_ > 0) {
      // A climb of small steps that never paid: the other side.
      back_to_incumbent();
      narrow_next_ = may_narrow(m);
      return;
    }
    // Two steps too far: one, before the other side.
    if (level_ >= incumbent_ + 2) {
      level_ = incumbent_;
      probe(1);
      return;
    }
    back_to_incumbent();
    // The other side of the hill, at the next measurement.
    narrow_next_ = may_narrow(m);
    return;
  }
  settle_here(m);
  if (may_widen(m)) {
    probe(first_climb_ && gain >= big_gain ? 2 : 1);
  } else {
    first_climb_ = false;
  }
}

void width_controller::judge_narrower(const measure& m, const measure& was) {
  const double kept = m.rate() / std::max(was.rate(), 1e-12);
  // Kept if it is faster, or about as fast for less processor time per
  // entry: a rate flat in width is no reason to narrow.
  const double cost = m.cost() / std::max(was.cost(), 1e-12);
  const bool holds =
      (kept >= 1 || (kept >= narrower_loss && cost <= narrower_cost) ||
       (kept >= cheaper_loss && cost <= cheaper_cost)) &&
      m.rate() >= drift_floor * best_rate_;
  if (!holds) {
    if (level_ + 2 <= incumbent_) {
      level_ = incumbent_;
      probe(-1);
      return;
    }
    back_to_incumbent();
    return;
  }
  settle_here(m);
  if (may_narrow(m)) probe(kept >= big_gain ? -2 : -1);
}

void width_controller::probe(int steps) {
  const auto top = static_cast<long>(ladder_.size()) - 1;
  const long to = std::clamp(static_cast<long>(level_) + steps, 0L, top);
  if (to == static_cast<long>(level_)) return;
  direction_ = steps > 0 ? 1 : -1;
  checking_ = false;
  last_probe_ = direction_;
  starved_ = 0;
  level_ = static_cast<std::size_t>(to);
  settling_ = true;
  current_ = {};
  windows_measured_ = 0;
}

void width_controller::back_to_incumbent() {
  steps_on_ = 0;
  direction_ = 0;
  checking_ = false;
  holds_ = 0;
  if (level_ != incumbent_) {
    level_ = incumbent_;
    settling_ = true;
  }
  current_ = {};
  windows_measured_ = 0;
}

}  // namespace sizewalk::folder_size
