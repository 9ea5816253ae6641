// The turns of a task: its work loop, the piece of work it holds, and how
// tasks (the walk's first one included) are started.
#include "folder_size/parallel/walk_task.h"

#include <algorithm>
#include <exception>
#include <new>
#include <utility>
#include <variant>

namespace sizewalk::folder_size {
namespace {

// Only a bound between steps: work() looks at the clock before each one, so a step already begun
// runs past it. Slices stop sooner, by slice_turn_length.
constexpr auto turn_length = std::chrono::microseconds(1000);

void spawn_task(std::unique_ptr<walk_task> task,
                const std::shared_ptr<parallel_walk>& walk) {
  // A task started while the walk is cold most likely waits first thing.
  walk->spawn(
      [task = std::move(task)]() mutable { walk_task::run(std::move(task)); },
      walk->cold());
}

}  // namespace

void start_tasks(const std::shared_ptr<parallel_walk>& walk,
                 std::vector<descriptor_lease> leases) {
  for (std::size_t i = 0; i < leases.size(); ++i) {
    try {
      spawn_task(std::make_unique<walk_task>(walk, false, std::move(leases[i])),
                 walk);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {
      // The failed task and those not yet tried leave together: with 5 leases and a failure at i =
      // 2, that is 3. The 2 already started leave by themselves, through run().
      walk->tasks_not_started(leases.size() - i);
      throw;
    }
  }
}

std::shared_ptr<folder_size_walk> folder_size_walk::start(
    std::string root, folder_size_options options,
    std::shared_ptr<task_spawner> spawner, done_callback done) {
  auto walk = std::make_shared<parallel_walk>(
      std::move(root), std::move(options), std::move(spawner), std::move(done));
  walk->begin();
  spawn_task(std::make_unique<walk_task>(walk, true), walk);
  return walk;
}

walk_task::walk_task(std::shared_ptr<parallel_walk> walk, bool opens_root,
                     descriptor_lease lease)
    : walk_(std::move(walk)), opens_root_(opens_root) {
  take_lease(std::move(lease));
}

void walk_task::take_lease(descriptor_lease lease) noexcept {
  lease_ = std::move(lease);
  // Tests the size first because it is unsigned: an empty lease less one would wrap to a huge
  // number. A lease of 3 allows 2 frames, leaving one descriptor for the directory being opened.
  frames_allowed_ =
      lease_.size() > 1 ? std::min(lease_.size() - 1, frame_budget) : 0;
}

bool walk_task::lease_floor(std::unique_ptr<walk_task>& task) {
  parallel_walk& walk = *task->walk_;
  if (walk.stopping()) {
    // Cancelled while it waited: it ends the walk without opening a thing.
    task->opens_root_ = false;
    return true;
  }
  auto floor = walk.budget().try_lease(walk_floor, 1 + descriptors_per_task);
  if (floor) {
    walk.keep_root_lease(floor.split(1));
    task->take_lease(std::move(floor));
    return true;
  }
  // Holding nothing, it runs again once descriptors come back (or the walk
  // is cancelled).
  walk.budget().wait_for(walk_floor, &walk, [task = std::move(task)]() mutable {
    // Takes its own share of the walk first, since the next call moves the task away and `walk_`
    // with it.
    const std::shared_ptr<parallel_walk> owner = task->walk_;
    spawn_task(std::move(task), owner);
  });
  // Cancelled before it waited: cancel() found no waiter to resume. (The
  // caller's share keeps `walk` alive.)
  if (walk.stopping()) walk.budget().resume_waiting(&walk);
  // The waiter owns the task now and may already be running it elsewhere, so the caller must
  // return without touching it.
  return false;
}

void walk_task::run(std::unique_ptr<walk_task> task) {
  const std::shared_ptr<parallel_walk> walk = task->walk_;
  if (task->opens_root_ && !task->lease_ && !lease_floor(task)) return;
  task->turn_start_ = std::chrono::steady_clock::now();
  task->turn_end_ = task->turn_start_ + turn_length;
  turn_meter meter;
  meter.start(task->turn_start_);
  for (;;) {
    outcome ended = outcome::stop;
    try {
      ended = task->work();
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {
      walk->panic();
    }
    if (ended == outcome::yield) {
      task->flush_counts();
      task->flush_largest();
      auto noted =
          walk->note_turn(meter, std::exchange(task->shared_entries_, 0));
      try {
        start_tasks(walk, std::move(noted.tasks));
      } catch (const std::bad_alloc&) {
        throw;
      } catch (...) {
        walk->panic();  // this task goes on, to stop
      }
      const bool blocking = noted.blocking;
      shared_directory* const seated = task->seated_in();
      try {
        walk->next_turn(
            [next = std::move(task)]() mutable { run(std::move(next)); },
            blocking, seated);
        return;
      } catch (const std::bad_alloc&) {
        throw;
      } catch (...) {
        // The next turn is gone, and the task with it: the walk stops.
        walk->panic();
      }
      if (walk->take_or_leave().last) walk->finish();
      return;
    }
    task->release_all();
    task->flush_counts();
    task->flush_largest();
    auto next = walk->take_or_leave();
    if (next.item) {
      task->taken_ = std::move(next.item);
      task->seat_ = std::move(next.seat);
      task->slice_at_ = 0;
      task->slice_name_ = 0;
      continue;
    }
    // The last turn of a task counts as any other (but a task that left
    // starts none).
    (void)walk->note_turn(meter, std::exchange(task->shared_entries_, 0),
                          false);
    task.reset();
    if (next.last) walk->finish();
    return;
  }
}

walk_task::outcome walk_task::work() {
  if (opens_root_) {
    opens_root_ = false;
    open_root();
  }
  for (;;) {
    // Ahead of the clock, so that a cancelled walk ends here instead of queuing another turn.
    if (walk_->stopping()) return outcome::stop;
    if (turn_over()) return outcome::yield;
    if (taken_) {
      const outcome o = work_on_taken();
      if (o != outcome::next_piece) return o;
      continue;
    }
    if (stack_.empty()) {
      if (spilled_.empty()) return outcome::next_piece;
      resume_spilled();
      continue;
    }
    frame& top = stack_.back();
    if (top.reader) {
      const outcome o = list_top();
      if (o != outcome::next_piece) return o;
      continue;
    }
    // Queued slices share this frame's handle, so they are dealt with before pop_frame() can be
    // reached. Each pass takes back one, until none is left and the flag drops.
    if (top.shares.handed_slices) {
      take_back_slice(top);
      continue;
    }
    if (top.pending.left() > 0) {
      enter_next_subdirectory();
      continue;
    }
    pop_frame();
  }
}

walk_task::outcome walk_task::work_on_taken() {
  if (const auto* slice = std::get_if<stat_slice>(&*taken_)) {
    return continue_slice(*slice);
  }
  work_item item = std::move(*taken_);
  taken_.reset();
  if (auto* directory = std::get_if<directory_item>(&item)) {
    open_item(std::move(*directory));
  } else {
    open_part(std::move(std::get<listing_part>(item)));
  }
  seat_.reset();  // a part's went to its frame, if it was opened
  return outcome::next_piece;
}

bool walk_task::turn_over() noexcept {
  return std::chrono::steady_clock::now() >= turn_end_;
}

void walk_task::flush_counts() noexcept {
  if (node_ != nullptr) {
    node_->add(counts_.bytes, counts_.files, counts_.directories);
    if ((!listed_.empty() || newest_) && walk_->tree()->has_details()) {
      // Only std::bad_alloc can leave here, which ends the process anyway.
      walk_->tree()->add_details(
          node_, listed_, newest_,
          walk_->options().ncdu_scan ? &scanned_ : nullptr, &linked_);
    }
  }
  listed_.clear();
  scanned_.clear();
  linked_.clear();
  newest_.reset();
  walk_->add(counts_);
}

void walk_task::flush_largest() {
  if (!largest_.empty()) walk_->add_largest(largest_);
}

void walk_task::release_all() noexcept {
  stack_.clear();
  spilled_.clear();
  cursor_.reset();
  slice_handle_.reset();
  taken_.reset();
  seat_.reset();
}

}  // namespace sizewalk::folder_size
