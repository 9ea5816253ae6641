#include "folder_size/parallel/parallel_walk.h"

#include <algorithm>
#include <exception>
#include <new>
#include <string>
#include <unordered_set>
#include <utility>

#include "folder_size/parallel/ncdu_scan.h"
#include "folder_size/port/path_rules.h"
#include "folder_size/walk_rules.h"

namespace sizewalk::folder_size {

parallel_walk::parallel_walk(std::string root, folder_size_options options,
                             std::shared_ptr<task_spawner> spawner,
                             folder_size_walk::done_callback done)
    : root_(std::move(root)),
      root_prefix_(root_),
      options_(std::move(options)),
      max_tasks_(std::max<std::size_t>(options_.max_tasks, 1)),
      splits_(std::max(max_tasks_, options_.width.value_or(1)) > 1),
      needs_stats_(options_.hard_links == hard_link_rule::once ||
                   options_.size != size_rule::apparent || options_.files ||
                   options_.modified_times || options_.largest_files != 0 ||
                   options_.inodes),
      // Under list_entries also without a depth: a file with several
      // names is listed by the one it counts by.
      places_hard_links_(
          (options_.depth ||
           (options_.list_entries && options_.files && !options_.ncdu_scan)) &&
          (options_.hard_links == hard_link_rule::once || options_.inodes)),
      spawner_(std::move(spawner)),
      done_(std::move(done)),
      gauge_(max_tasks_,
             // Only a walk that splits has tasks to add.
             splits_ ? spawner_->blocking_threads() : 0, options_.cold,
             options_.width, read_thread_usage().has_value(),
             width_gauge::clock::now()) {
  append_separator_if_needed(root_prefix_);
  if (options_.depth || options_.files || options_.modified_times) {
    breakdown_.emplace(
        std::min(options_.depth.value_or(0), max_breakdown_depth),
        options_.files, options_.modified_times);
  }
  patterns_.reserve(options_.exclude.size());
  for (const std::string& pattern : options_.exclude) {
    patterns_.emplace_back(pattern);
  }
  path_patterns_.reserve(options_.exclude_paths.size());
  for (const std::string& pattern : options_.exclude_paths) {
    path_patterns_.emplace_back(pattern);
  }
}

bool parallel_walk::matches_path(std::string_view whole) const noexcept {
  if (any_matches_path(path_patterns_, whole)) return true;
  // Each part after a separator, as du tries them (a doubled separator
  // starts none).
  for (std::size_t at = whole.find(path_separator()); at != whole.npos;
       at = whole.find(path_separator(), at + 1)) {
    if (at + 1 < whole.size() && whole[at + 1] != path_separator() &&
        any_matches_path(path_patterns_, whole.substr(at + 1))) {
      return true;
    }
  }
  return false;
}

void keep_largest(std::vector<folder_size_file>& heap, std::size_t most,
                  folder_size_file file) {
  const auto worse = [](const folder_size_file& a, const folder_size_file& b) {
    return comes_before(a, b);
  };
  if (heap.size() < most) {
    heap.push_back(std::move(file));
    std::ranges::push_heap(heap, worse);
  } else if (most != 0 && comes_before(file, heap.front())) {
    std::ranges::pop_heap(heap, worse);
    heap.back() = std::move(file);
    std::ranges::push_heap(heap, worse);
  }
}

void parallel_walk::add_largest(std::vector<folder_size_file>& files) {
  const std::lock_guard guard(largest_lock_);
  for (folder_size_file& f : files) {
    keep_largest(largest_, options_.largest_files, std::move(f));
  }
  files.clear();
}

void parallel_walk::begin() {
  const std::lock_guard guard(queue_lock_);
  in_flight_.store(1, std::memory_order_relaxed);
}

void parallel_walk::cancel() noexcept {
  cancelled_.store(true, std::memory_order_relaxed);
  waiting_turns ended;
  {
    const std::lock_guard guard(turns_lock_);
    turns_ended_ = true;
    ended.swap(waiting_);
    parked_.clear();
    parked_unseated_ = 0;
    parked_count_.store(0, std::memory_order_relaxed);
  }
  if (!ended.empty()) {
    const std::size_t count = ended.size();
    // Their tasks added their counts before they queued the turn, and close
    // their descriptors (and give their leases back) here.
    ended.clear();
    if (leave(count)) finish();
  }
  // A first task waiting for its floor is resumed, to stop: the turn it
  // queues is ended at once, as the turns queued from now on.
  budget_.resume_waiting(this);
}

walk_counts parallel_walk::progress() const noexcept {
  return {bytes_.load(std::memory_order_relaxed),
          files_.load(std::memory_order_relaxed),
          directories_.load(std::memory_order_relaxed)};
}

void parallel_walk::set_root(std::shared_ptr<const unique_dir_handle> handle,
                             std::optional<std::uint64_t> device) {
  root_handle_ = std::move(handle);
  root_device_ = device;
}

dir_handle parallel_walk::root_handle() const noexcept {
  return root_handle_ ? root_handle_->get() : dir_handle::none;
}

void parallel_walk::set_root_error(walk_failure error) {
  root_error_.emplace(std::move(error));
}

void parallel_walk::record_failure(walk_position at, std::string path,
                                   walk_error error) {
  const std::lock_guard guard(failure_lock_);
  if (options_.errors == error_rule::collect) {
    collected_.push_back({std::move(at), std::move(path), std::move(error)});
    return;
  }
  if (!first_ || at < first_->at) {
    first_ = failure{std::move(at), std::move(path), std::move(error)};
  }
  has_failure_.store(true, std::memory_order_release);
}

void parallel_walk::record_unreadable(walk_position at, std::string path,
                                      os_error code, bool followed) {
  if (!collects()) return;
  const std::lock_guard guard(failure_lock_);
  std::string shown = path;
  collected_.push_back({std::move(at), std::move(path),
                        walk_error{std::move(shown), io_failure::from_os(code)},
                        /*metadata=*/true, followed});
}

bool parallel_walk::after_failure(const walk_position& at) const {
  if (!has_failure_.load(std::memory_order_acquire)) return false;
  const std::lock_guard guard(failure_lock_);
  return first_->at < at;
}

void parallel_walk::panic() noexcept {
  panicked_.store(true, std::memory_order_relaxed);
}

std::vector<descriptor_lease> parallel_walk::hand_on(stat_slice slice) {
  std::vector<descriptor_lease> tasks;
  {
    const std::lock_guard guard(queue_lock_);
    queue_.emplace_back(std::move(slice));
    queued_.store(queue_.size(), std::memory_order_relaxed);
    // One task more only when slices pile up: the listing cannot be shared,
    // and tasks beyond what keeps up with it only slow it down.
    // Counted among the tasks that look up its directory's names, which
    // the cap bounds, and most_slice_tasks too unless the walk waits.
    // (In a walk that keeps its width, all its tasks count against it.)
    const std::size_t cap = gauge_.look_up_cap();
    const shared_directory* shared = shared_of(queue_.back());
    const std::size_t seats =
        shared != nullptr ? shared->looking_up.load(std::memory_order_relaxed)
                          : 0;
    std::size_t running = seats;
    std::size_t most = cap;
    if (!gauge_.controlled()) {
      const std::size_t width = gauge_.width();
      running = in_flight_.load(std::memory_order_relaxed);
      most = width > max_tasks_ ? width : std::min(width, most_slice_tasks);
    } else if (gauge_.width() <= max_tasks_ && cap <= max_tasks_) {
      most = std::min(cap, most_slice_tasks);
    }
    if (!stopping() && running < most && seats < cap &&
        queue_.size() >= slices_before_a_task) {
      lease_tasks(tasks, 1);
    }
  }
  return tasks;
}

std::vector<descriptor_lease> parallel_walk::hand_on(
    std::vector<work_item> items) {
  std::vector<descriptor_lease> tasks;
  {
    const std::lock_guard guard(queue_lock_);
    // Parts of one directory: as many tasks as its cap leaves room for;
    // directories: as many as the width does.
    const std::size_t width = gauge_.width();
    const std::size_t running = unseated();
    std::size_t room = width > running ? width - running : 0;
    if (const shared_directory* shared =
            items.empty() ? nullptr : shared_of(items.front())) {
      const std::size_t cap = gauge_.look_up_cap();
      const std::size_t in = shared->looking_up.load(std::memory_order_relaxed);
      const std::size_t seats = cap > in ? cap - in : 0;
      room = gauge_.controlled() ? seats : std::min(room, seats);
    }
    for (work_item& item : items) queue_.push_back(std::move(item));
    queued_.store(queue_.size(), std::memory_order_relaxed);
    capped_.store(false, std::memory_order_relaxed);
    if (!stopping()) lease_tasks(tasks, std::min(items.size(), room));
  }
  return tasks;
}

void parallel_walk::lease_tasks(std::vector<descriptor_lease>& tasks,
                                std::size_t count) {
  // Past the budget the walk goes on with the tasks it has: the work stays
  // queued for them.
  while (tasks.size() < count) {
    auto lease =
        budget_.try_lease_spare(least_task_descriptors, descriptors_per_task);
    if (!lease) break;
    tasks.push_back(std::move(lease));
  }
  in_flight_.fetch_add(tasks.size(), std::memory_order_relaxed);
}

void parallel_walk::tasks_not_started(std::size_t count) noexcept {
  {
    const std::lock_guard guard(queue_lock_);
    in_flight_.fetch_sub(count, std::memory_order_relaxed);
  }
  resume_parked();
}

// What the spawner holds for one waiting turn. It keeps the walk alive only
// through the turn, so that a walk whose turns all ended goes at once.
class parallel_walk::turn_ticket {
 public:
  turn_ticket(std::weak_ptr<parallel_walk> walk, std::uint64_t id) noexcept
      : walk_(std::move(walk)), id_(id) {}
  turn_ticket(turn_ticket&&) noexcept = default;  // leaves the other empty
  turn_ticket& operator=(turn_ticket&&) = delete;
  // Dropped unrun (the spawner is shut down, or threw): so is the turn.
  ~turn_ticket() {
    if (const auto walk = walk_.lock()) (void)walk->take_turn(id_);
  }

  void operator()() {
    const auto walk = std::exchange(walk_, {}).lock();
    if (!walk) return;
    if (auto turn = walk->take_turn(id_)) turn();
  }

 private:
  std::weak_ptr<parallel_walk> walk_;
  std::uint64_t id_;
};

void parallel_walk::spawn(move_only_function<void()> work, bool blocking) {
  std::uint64_t id = 0;
  bool refused = false;
  {
    const std::lock_guard guard(turns_lock_);
    refused = turns_ended_;
    if (!refused) {
      id = next_turn_++;
      waiting_.emplace(id, std::move(work));
    }
  }
  if (refused) {
    work = nullptr;  // its task closes its descriptors
    if (leave(1)) finish();
    return;
  }
  queue_ticket(id, blocking);
}

void parallel_walk::queue_ticket(std::uint64_t id, bool blocking) {
  if (blocking) {
    spawner_->spawn_blocking(turn_ticket(weak_from_this(), id));
  } else {
    spawner_->spawn(turn_ticket(weak_from_this(), id));
  }
}

void parallel_walk::next_turn(move_only_function<void()> work, bool blocking,
                              shared_directory* seated_in) {
  {
    const std::lock_guard guard(turns_lock_);
    // Read under turns_lock_, as resume_parked does after a task leaves or
    // gives its seat back: either this sees the task gone, or the leaver
    // sees this one parked.
    bool park = false;
    if (!turns_ended_ && seated_in != nullptr && gauge_.controlled()) {
      const std::size_t seats =
          seated_in->looking_up.load(std::memory_order_relaxed);
      park = seats - seated_in->parked > gauge_.look_up_cap();
    } else if (!turns_ended_) {
      seated_in = nullptr;  // parked for the width, as any
      const std::size_t running = unseated();
      park = running > parked_unseated_ &&
             running - parked_unseated_ > gauge_.width();
    }
    if (park) {
      const std::uint64_t id = next_turn_++;
      waiting_.emplace(id, std::move(work));
      parked_.push_back({id, blocking, seated_in});
      if (seated_in != nullptr) {
        ++seated_in->parked;
      } else {
        ++parked_unseated_;
      }
      parked_count_.store(parked_.size(), std::memory_order_relaxed);
      return;
    }
  }
  spawn(std::move(work), blocking);
}

void parallel_walk::resume_parked() noexcept {
  if (parked_count_.load(std::memory_order_relaxed) == 0) return;
  std::vector<std::pair<std::uint64_t, bool>> resumed;
  {
    const std::lock_guard guard(turns_lock_);
    const std::size_t width = gauge_.width();
    const std::size_t cap = gauge_.look_up_cap();
    const std::size_t unparked = unseated();
    std::size_t running =
        unparked > parked_unseated_ ? unparked - parked_unseated_ : 0;
    std::deque<parked_turn> still;
    for (const parked_turn& turn : parked_) {
      bool resume = false;
      if (shared_directory* d = turn.seated_in) {
        const std::size_t seats = d->looking_up.load(std::memory_order_relaxed);
        resume = seats - d->parked < cap;
        if (resume) --d->parked;
      } else {
        resume = running < width;
        if (resume) {
          ++running;
          --parked_unseated_;
        }
      }
      if (resume) {
        resumed.emplace_back(turn.id, turn.blocking);
      } else {
        still.push_back(turn);
      }
    }
    parked_.swap(still);
    parked_count_.store(parked_.size(), std::memory_order_relaxed);
  }
  for (const auto& [id, blocking] : resumed) {
    try {
      queue_ticket(id, blocking);
    } catch (...) {
      // Its ticket, dropped, dropped the turn and the task with it: the walk
      // stops, and the task leaves.
      panic();
      if (leave(1)) finish();
    }
  }
}

void look_up_seat::reset() noexcept {
  if (!directory_) return;
  const std::shared_ptr<shared_directory> directory = std::move(directory_);
  walk_->give_seat_back(*directory);
}

void parallel_walk::give_seat_back(shared_directory& directory) noexcept {
  if (directory.looking_up.fetch_sub(1, std::memory_order_relaxed) == 1) {
    looked_up_directories_.fetch_sub(1, std::memory_order_relaxed);
  }
  seated_.fetch_sub(1, std::memory_order_relaxed);
  // A task parked for the cap in that directory may take its turn.
  resume_parked();
}

parallel_walk::noted_turn parallel_walk::note_turn(const turn_meter& meter,
                                                   std::uint64_t shared_entries,
                                                   bool may_start) {
  const auto now = width_gauge::clock::now();
  const std::size_t before = gauge_.width();
  const std::size_t cap_before = gauge_.look_up_cap();
  noted_turn noted;
  noted.blocking = gauge_.note_turn(
      meter.finish(now), now,
      files_.load(std::memory_order_relaxed) +
          directories_.load(std::memory_order_relaxed),
      {shared_entries, looked_up_directories_.load(std::memory_order_relaxed)});
  const std::size_t width = gauge_.width();
  const std::size_t cap = gauge_.look_up_cap();
  if (width <= before && cap <= cap_before) return noted;
  resume_parked();
  if (!may_start) return noted;
  // Work handed out before the walk widened (or its cap rose) waits in the
  // queue for tasks that were not started then.
  const std::lock_guard guard(queue_lock_);
  const std::size_t running = unseated();
  std::size_t room = width > running ? width - running : 0;
  if (cap > cap_before) room += cap - cap_before;
  if (!stopping() && !queue_.empty() && room > 0) {
    lease_tasks(noted.tasks, std::min(queue_.size(), room));
  }
  return noted;
}

shared_directory* parallel_walk::shared_of(const work_item& item) noexcept {
  if (const auto* slice = std::get_if<stat_slice>(&item)) {
    return slice->shared.get();
  }
  if (const auto* part = std::get_if<listing_part>(&item)) {
    return part->shared.get();
  }
  return nullptr;
}

look_up_seat parallel_walk::take_seat(
    const std::shared_ptr<shared_directory>& directory) noexcept {
  const std::size_t now =
      directory->looking_up.fetch_add(1, std::memory_order_relaxed) + 1;
  if (now == 1) looked_up_directories_.fetch_add(1, std::memory_order_relaxed);
  seated_.fetch_add(1, std::memory_order_relaxed);
  std::size_t most = most_looking_up_.load(std::memory_order_relaxed);
  while (now > most && !most_looking_up_.compare_exchange_weak(
                           most, now, std::memory_order_relaxed)) {
  }
  return look_up_seat(directory, this);
}

look_up_seat parallel_walk::seat_in(
    const std::shared_ptr<shared_directory>& directory) noexcept {
  return take_seat(directory);
}

std::vector<descriptor_lease> parallel_walk::seat_given_up() {
  std::vector<descriptor_lease> tasks;
  const std::lock_guard guard(queue_lock_);
  if (!stopping() && !queue_.empty()) lease_tasks(tasks, 1);
  return tasks;
}

move_only_function<void()> parallel_walk::take_turn(std::uint64_t id) {
  const std::lock_guard guard(turns_lock_);
  const auto found = waiting_.find(id);
  if (found == waiting_.end()) return nullptr;
  auto turn = std::move(found->second);
  waiting_.erase(found);
  return turn;
}

bool parallel_walk::leave(std::size_t count) noexcept {
  // Dropped items close their slices' handles outside the lock.
  std::deque<work_item> dropped;
  const std::lock_guard guard(queue_lock_);
  if (stopping()) {
    dropped.swap(queue_);
    queued_.store(0, std::memory_order_relaxed);
  }
  const std::size_t left = in_flight_.load(std::memory_order_relaxed) - count;
  in_flight_.store(left, std::memory_order_relaxed);
  return left == 0;
}

template <class Item>
std::optional<Item> parallel_walk::take_back(
    const unique_dir_handle* directory) {
  const std::lock_guard guard(queue_lock_);
  const auto found = std::ranges::find_if(queue_, [&](const work_item& item) {
    const auto* held = std::get_if<Item>(&item);
    return held != nullptr && held->directory.get() == directory;
  });
  if (found == queue_.end()) return std::nullopt;
  std::optional<Item> taken(std::move(std::get<Item>(*found)));
  queue_.erase(found);
  queued_.store(queue_.size(), std::memory_order_relaxed);
  return taken;
}

std::optional<stat_slice> parallel_walk::take_back_slice(
    const unique_dir_handle* directory) {
  return take_back<stat_slice>(directory);
}

std::optional<listing_part> parallel_walk::take_back_part(
    const unique_dir_handle* directory) {
  return take_back<listing_part>(directory);
}

void parallel_walk::add(walk_counts& counts) noexcept {
  if (counts.bytes != 0 || counts.files != 0) {
    bytes_.fetch_add(counts.bytes, std::memory_order_relaxed);
    files_.fetch_add(counts.files, std::memory_order_relaxed);
  }
  if (counts.directories != 0) {
    directories_.fetch_add(counts.directories, std::memory_order_relaxed);
  }
  counts = {};
}

parallel_walk::next_work parallel_walk::take_or_leave() {
  next_work next;
  // Dropped items close their slices' handles outside the lock.
  std::deque<work_item> dropped;
  {
    const std::lock_guard guard(queue_lock_);
    // Past the width (the walk was narrowed), a task leaves rather than
    // take more: the others take what waits.
    if (!stopping() && !queue_.empty()) {
      // The oldest item but those of directories at the look-up cap, and,
      // past the width (the walk was narrowed), but directories: the
      // others take what waits.
      const std::size_t cap = gauge_.look_up_cap();
      const bool unseated_room = unseated() <= gauge_.width();
      const bool seats_apart = gauge_.controlled();
      const auto found = std::ranges::find_if(queue_, [&](const auto& item) {
        const shared_directory* shared = shared_of(item);
        if (shared == nullptr) return unseated_room;
        return (seats_apart || unseated_room) &&
               shared->looking_up.load(std::memory_order_relaxed) < cap;
      });
      if (found != queue_.end()) {
        if (const auto* slice = std::get_if<stat_slice>(&*found)) {
          if (slice->shared) next.seat = take_seat(slice->shared);
        } else if (const auto* part = std::get_if<listing_part>(&*found)) {
          if (part->shared) next.seat = take_seat(part->shared);
        }
        next.item.emplace(std::move(*found));
        queue_.erase(found);
        queued_.store(queue_.size(), std::memory_order_relaxed);
        capped_.store(false, std::memory_order_relaxed);
        return next;
      }
      // Every item waits for a task that looks up its directory now, which
      // will take it, or for the unseated tasks.
      capped_.store(unseated_room, std::memory_order_relaxed);
    }
    if (stopping()) {
      dropped.swap(queue_);
      queued_.store(0, std::memory_order_relaxed);
    }
    const std::size_t left = in_flight_.load(std::memory_order_relaxed) - 1;
    in_flight_.store(left, std::memory_order_relaxed);
    next.last = left == 0;
  }
  // A task that leaves makes room for one parked.
  if (!next.last) resume_parked();
  return next;
}

walk_outcome parallel_walk::outcome() {
  if (panicked_.load(std::memory_order_relaxed)) {
    // What a throwing get_folder_size task shows.
    return std::unexpected(walk_failure{panic_error(), std::nullopt});
  }
  if (cancelled_.load(std::memory_order_relaxed)) {
    return std::unexpected(walk_failure{cancelled_error(), std::nullopt});
  }
  if (root_error_) return std::unexpected(std::move(*root_error_));
  const std::lock_guard guard(failure_lock_);
  if (first_) {
    return std::unexpected(
        walk_failure{report_traversal_failure(first_->error),
                     system_failure_of(first_->path, first_->error.cause)});
  }
  folder_size_totals totals;
  totals.bytes = bytes_.load(std::memory_order_relaxed);
  totals.files = files_.load(std::memory_order_relaxed);
  totals.directories = directories_.load(std::memory_order_relaxed);
  totals.shows = {options_.depth.has_value(),  options_.files.has_value(),
                  options_.allocated_too,      options_.modified_times,
                  options_.largest_files != 0, options_.listing_order};
  if (breakdown_) {
    if (places_hard_links_) {
      // A file's time, as its bytes, goes where its first name is: du
      // gives a directory the times of what it counts.
      const bool times = options_.modified_times;
      std::vector<folder_size_file> none;
      hard_links_.for_each_placed([&](breakdown_node* node,
                                      std::uint64_t length, std::uint64_t files,
                                      file_time modified) {
        node->add(length, files, 0);
        if (times) breakdown_->add_details(node, none, modified);
      });
      if (options_.list_entries) {
        breakdown_->drop_uncounted([this](const breakdown_node* node,
                                          const file_identity& identity,
                                          std::uint64_t ordinal) {
          return hard_links_.placed_by(identity, node, ordinal);
        });
      }
    }
    totals.breakdown =
        // A scan's files stay beside their scanned entries, in walk order.
        breakdown_->take_result(options_.ncdu_scan,
                                options_.listing_order && !options_.ncdu_scan);
    // Its nodes go now, not with the walk: the result holds all it needs,
    // and the caller makes its own form of it next.
    breakdown_.reset();
  }
  if (options_.ncdu_scan && totals.breakdown) {
    std::unordered_set<std::string> unreadable;
    for (const failure& f : collected_) unreadable.insert(f.path);
    totals.ncdu_scan = std::make_shared<const std::string>(
        ncdu_scan(*totals.breakdown, root_, unreadable));
    totals.breakdown.reset();
  }
  {
    const std::lock_guard largest(largest_lock_);
    totals.largest_files = std::move(largest_);
  }
  std::ranges::sort(totals.largest_files,
                    [](const folder_size_file& a, const folder_size_file& b) {
                      return comes_before(a, b);
                    });
  for (folder_size_file& f : totals.largest_files) {
    f.name = path_for_display(f.name);
  }
  std::ranges::sort(collected_, {}, &failure::at);
  totals.errors.reserve(collected_.size());
  for (const failure& f : collected_) {
    system_failure fields = system_failure_of(f.path, f.error.cause);
    if (f.metadata) {
      fields.syscall = f.followed ? followed_syscall : metadata_syscall;
    }
    totals.errors.push_back({std::move(fields), walk_error_text(f.error)});
  }
  return totals;
}

void parallel_walk::finish() {
  // The root's handle is the last descriptor of the walk.
  root_handle_.reset();
  root_lease_.reset();
  walk_outcome ended =
      std::unexpected(walk_failure{panic_error(), std::nullopt});
  try {
    ended = outcome();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    // The error line could not be written: as get_folder_size's throw.
  }
  auto done = std::move(done_);
  done(std::move(ended));
}

}  // namespace sizewalk::folder_size
