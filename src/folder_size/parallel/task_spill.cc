// The frame budget: a task that would keep more frames than frame_budget
// gives up its oldest one, and comes back to it once its stack is empty,
// by ".." from the last directory it left where that works.
#include <memory>
#include <utility>

#include "folder_size/parallel/walk_task.h"
#include "folder_size/walk_rules.h"

namespace sizewalk::folder_size {

void walk_task::spill_oldest() {
  frame& f = stack_.front();
  const auto identity = read_identity(f.handle->get());
  if (!identity) {
    // It could not be recognised again: others reach it from the root.
    hand_on(items_of(relative_of(f), position_of(f), f.pending, f.pending.next,
                     f.node));
  } else {
    spilled_frame& s = spilled_.emplace_back();
    s.relative = relative_of(f);
    s.at = position_of(f);
    s.identity = *identity;
    s.node = f.node;
    s.pending = std::move(f.pending);
  }
  stack_.erase(stack_.begin());
}

void walk_task::keep_cursor(frame& last) {
  cursor_ = std::move(last.handle);
  cursor_depth_ = last.key_len;
}

void walk_task::resume_spilled() {
  spilled_frame s = std::move(spilled_.back());
  spilled_.pop_back();
  if (walk_->after_failure(s.at)) {
    cursor_.reset();
    return;
  }
  std::shared_ptr<const unique_dir_handle> handle;
  if (s.relative.empty()) {
    handle = walk_->shared_root();
    cursor_.reset();
  } else {
    handle = climb_back(s);
  }
  path_ = walk_->root_prefix();
  path_ += s.relative;
  key_ = std::move(s.at);
  if (cuts_circles()) {
    // Its ancestors' identities are where they were when it was given up.
    chain_.resize(key_.size());
    chain_.push_back(s.identity);
  }
  switch_node(s.node);
  if (!handle) {
    auto opened = open_below_root(s.relative);
    for (auto shortage = out_of_descriptors();
         !opened && shortage.again(opened.error());) {
      opened = open_below_root(s.relative);
    }
    if (!opened) {
      // Opened once already: the tree changed since.
      walk_->record_failure(
          key_, path_, walk_error{path_, io_failure::from_os(opened.error())});
      return;
    }
    handle = std::make_shared<const unique_dir_handle>(std::move(*opened));
  }
  frame& f = stack_.emplace_back();
  f.handle = std::move(handle);
  f.node = s.node;
  f.path_len = path_.size();
  f.key_len = key_.size();
  f.pending = std::move(s.pending);
}

std::shared_ptr<const unique_dir_handle> walk_task::climb_back(
    const spilled_frame& target) {
  const std::shared_ptr<const unique_dir_handle> cursor = std::move(cursor_);
  if (!cursor || cursor_depth_ <= target.at.size()) return nullptr;
  auto up = climb_to(cursor->get(), cursor_depth_ - target.at.size(),
                     target.identity);
  if (!up) return nullptr;
  return std::make_shared<const unique_dir_handle>(std::move(*up));
}

}  // namespace sizewalk::folder_size
