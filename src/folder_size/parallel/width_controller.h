// width_controller: how many tasks one folder_size_walk runs at once, found
// by feedback from what the walk achieves rather than by a threshold.
//
// Why: how wide a walk should be depends on what bounds it, and that is
// different on every machine and every tree. A tree in the cache is bound
// by processors (width: the caller's processors). A cold tree on a device
// that serves a deep queue faster, or any tree behind a file system whose
// every request is a round trip (FUSE, NFS, SMB), is bound by how many
// requests wait at once: wider is faster, well past the processors. But
// cold look-ups of many names in one directory, or of many new inodes at
// once, take kernel locks that spin: past a few tasks, more only burn
// processor time and the walk gets slower.
//
// So the walk's progress is measured over short windows (width_window:
// entries counted, the processor time and the waiting of its turns), and
// the width climbs a ladder of steps of about the square root of two:
//  - it widens (probes one step up, two while a first climb keeps paying)
//    only while its turns wait (an eighth of their time or more, off the
//    processor having given it up) and their processor time leaves room
//    under the caller's processors; the step is kept if the rate rose by a
//    tenth, or by a twentieth at a processor time per entry that held
//    (TCP's slow start, then the .NET thread pool's hill climbing: keep a
//    move that raised the throughput, undo one that did not);
//  - a wider step that gained less, but something, at a cost per entry
//    that held, is followed by up to three more, each judged against the
//    width the climb left: on few processors each step fills only a few
//    hundredths more of their idle time, and one step's gain is within the
//    noise, while that of several is not (a gradient over several steps,
//    not one against a threshold);
//  - it narrows (probes two steps down from the processors, one below) only
//    in a cold walk (its turns read from storage or waited), once a wider
//    step did not pay or did not apply, and keeps the step if the rate
//    rose, or held within a twentieth for a tenth less processor time per
//    entry (within a tenth for far less): where cold look-ups spin on
//    kernel locks a narrower walk is faster, or as fast for less. A rise of
//    the processor time per entry with width is what TCP Vegas and BBR
//    read from a rise of round trips: a queue at the bottleneck, so the
//    walk backs off to where the rate stops rising;
//  - a probe whose rate came within three quarters to one and a half of the
//    width it left is judged only once that width is measured again, and
//    against both of its measurements: between two measurements a tree's
//    own rate moves as much as a step does (its first inodes come in large
//    reads, its fan-out grows), and one comparison would follow that;
//  - it re-probes at once when the rate or the cost per entry moves by half
//    at the same width (the tree changed shape: one huge directory after
//    many small ones, or the reverse), and otherwise every few
//    measurements, up and down in turn.
// A warm walk neither waits nor reads, and so stays at the caller's
// processors: no probe is made without a sign for it (processor time per
// entry alone tells nothing at a walk's start, where the first inodes of a
// cold tree cost far more than the later ones). A window in which
// the walk kept fewer than three quarters of its width busy (at its start,
// at its end, or on a pool busy with other work) says nothing about the
// width, and is not judged; a probe the walk cannot fill is given up after
// three such windows and made again at the next measurement.
//
// Deterministic: a function of the windows it is fed, with no clock of its
// own, so that its tests feed it synthetic rates.
//
// Thread-safety: none; its owner calls it under a lock (cold_reads.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sizewalk::folder_size {

// What a walk did in one window of time.
struct width_window {
  std::uint64_t elapsed_ns = 0;  // the window's wall time
  std::uint64_t entries = 0;     // files and directories counted in it
  std::uint64_t cpu_ns = 0;      // processor time of the turns that ended
  std::uint64_t turn_ns = 0;     // wall time of those turns, added up
  std::uint64_t waited_ns = 0;   // of turn_ns: off the processor, waiting
  std::uint64_t reads = 0;       // blocks those turns read from storage
};

class width_controller final {
 public:
  // What it finds: the width of a walk, or the look-up cap of the tasks in
  // one shared directory (cold_reads.h), whose first probe goes down,
  // unless the turns mostly wait: the look-ups of one directory spin
  // first on its locks, not on a queue that a wider walk fills.
  enum class role : std::uint8_t { walk, look_ups };

  // `processors`: the caller's cap on processors (at least 1), where the
  // walk starts; `most`: the widest it may go (at least processors).
  width_controller(std::size_t processors, std::size_t most,
                   role found = role::walk);

  [[nodiscard]] std::size_t width() const noexcept { return ladder_[level_]; }
  [[nodiscard]] std::size_t processors() const noexcept { return processors_; }

  // One window more; the width may change.
  void observe(const width_window& window);

  // Windows that make one measurement of a width, after one window of
  // settling that follows each change.
  static constexpr int windows_per_measurement = 2;
  // Measurements at a width before it is probed again without a sign of a
  // changed tree.
  static constexpr int reprobe_after = 8;
  // The fewest entries a window needs, unless it is long.
  static constexpr std::uint64_t least_entries = 64;

 private:
  // A width's measurement: several windows added up.
  struct measure {
    double entries = 0;
    double elapsed_ns = 0;
    double cpu_ns = 0;
    double turn_ns = 0;
    double waited_ns = 0;
    double reads = 0;
    double last_waited = 0;  // the share in the latest window

    void add(const width_window& w) noexcept;
    void merge(const measure& o) noexcept;
    [[nodiscard]] double rate() const noexcept {
      return elapsed_ns > 0 ? entries / elapsed_ns : 0;
    }
    [[nodiscard]] double cost() const noexcept {
      return entries > 0 ? cpu_ns / entries : 0;
    }
    [[nodiscard]] double waited() const noexcept {
      return turn_ns > 0 ? waited_ns / turn_ns : 0;
    }
    [[nodiscard]] double busy_processors() const noexcept {
      return elapsed_ns > 0 ? cpu_ns / elapsed_ns : 0;
    }
  };

  [[nodiscard]] bool may_widen(const measure& m) const noexcept;
  [[nodiscard]] bool may_narrow(const measure& m) const noexcept;
  void hold(const measure& m);
  // A probe's measurement, against the width it left.
  void judge(const measure& m);
  void judge_wider(const measure& m, const measure& was);
  void judge_narrower(const measure& m, const measure& was);
  // The width a probe left, measured again: the probe judged against both.
  void finish_check(const measure& again);
  // Moves `steps` levels (negative: narrower), within the ladder.
  void probe(int steps);
  void back_to_incumbent();
  void settle_here(const measure& m);
  // Whether two measurements of one width tell of a tree of another shape.
  [[nodiscard]] static bool shape_changed(const measure& now,
                                          const measure& was) noexcept;

  role role_;
  std::vector<std::size_t> ladder_;  // ascending widths
  std::size_t processors_;
  std::size_t home_ = 0;   // processors' level
  std::size_t level_ = 0;  // the width in force

  // The width the walk keeps between probes, and its last measurement.
  bool have_incumbent_ = false;
  std::size_t incumbent_ = 0;
  measure incumbent_measure_;
  double best_rate_ = 0;  // since the shape last changed

  int direction_ = 0;      // of the probe in progress: +1, -1, or none
  bool checking_ = false;  // measuring the incumbent again for a probe
  measure probe_measure_;
  std::size_t probe_level_ = 0;
  int last_probe_ = 0;  // the direction of the last probe made
  int steps_on_ = 0;    // steps the probe in progress climbed past its first
  bool first_climb_ = true;
  bool first_descent_ = true;
  bool narrow_next_ = false;  // a wider step did not pay: try a narrower
  bool retry_ = false;        // a probe the walk could not fill: again
  bool settling_ = false;
  int windows_measured_ = 0;
  int starved_ = 0;  // windows of the probe in progress not judged
  measure current_;
  int holds_ = 0;  // measurements held at the incumbent since it settled
};

}  // namespace sizewalk::folder_size
