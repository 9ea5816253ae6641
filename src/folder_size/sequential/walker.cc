#include "folder_size/sequential/walker.h"

#include <string_view>
#include <utility>

#include "folder_size/walk_rules.h"

namespace sizewalk::folder_size {

walker::walker(std::string root, walk_settings settings)
    : root_(std::move(root)), settings_(settings) {
  if (settings_.max_open_listings == 0) settings_.max_open_listings = 1;
  stack_.reserve(64);
}

walker::event walker::next() {
  if (pending_error_) {
    pending_error_ = false;
    return event::error;
  }
  if (!started_) return start();
  while (!stack_.empty()) {
    listed_entry listed;
    switch (stack_.back().listing.next(listed)) {
      case dir_listing::status::entry:
        return report(listed);
      case dir_listing::status::failed:
        error_ = walk_error{std::nullopt,
                            io_failure::from_os(stack_.back().listing.error())};
        pop_frame();
        return event::error;
      case dir_listing::status::end:
        pop_frame();
        break;
    }
  }
  return event::end;
}

walker::event walker::start() {
  started_ = true;
  current_ = current_entry{};
  current_.from = source::root;
  auto root = open_walk_root(root_, settings_.follow_root_link);
  if (settings_.budget != nullptr) {
    descriptor_shortage shortage(*settings_.budget, settings_.held_descriptors);
    while (root && root->listing && !*root->listing &&
           root->listing->error().os_code &&
           open_again(&shortage, *root->listing->error().os_code)) {
      root = open_walk_root(root_, settings_.follow_root_link);
    }
  }
  if (!root) {
    error_ = std::move(root.error());
    return event::error;
  }
  current_.kind = root->own.kind;
  current_.metadata = known_metadata{true, 0, root->own.length};
  path_ = root_;
  if (root->listing) push_frame(0, std::move(*root->listing));
  return event::entry;
}

walker::event walker::report(const listed_entry& listed) {
  // The hot path of the walk: fields are set one by one, nothing else.
  current_.from = source::listing;
  current_.depth = stack_.size();
  current_.name = listed.name;
  current_.kind = listed.kind;
  current_.metadata = listed.metadata;
  if (!listed.metadata.read && listed.kind == entry_kind::unknown) {
    // The listing did not tell the kind; whether to descend depends on it.
    store_metadata(
        read_entry_metadata(stack_.back().listing.handle(), listed.name));
  }
  if (current_.kind == entry_kind::directory) {
    return enter_directory(listed.name);
  }
  return event::entry;
}

walker::event walker::enter_directory(const char* name) {
  const std::size_t parent_level = stack_.size() - 1;
  const std::size_t parent_path_len = path_.size();
  // The name goes into path_ first: a drain below may overwrite the listing
  // buffer it points into, and path_ gives it a NUL-terminated home.
  const std::size_t name_start = append_entry_name(path_, name);
  current_.from = source::pushed;
  current_.name = nullptr;

  const dir_listing& listing = stack_[parent_level].listing;
  // Checked before a drain: a listing drained only now never counted.
  if (!listing.is_open() && listing.directories_left() == 0) {
    --drained_with_directories_;
  }
  if (open_count_ >= settings_.max_open_listings) drain_oldest_open();
  std::optional<descriptor_shortage> shortage;
  if (settings_.budget != nullptr) {
    shortage.emplace(*settings_.budget, settings_.held_descriptors);
  }
  auto parent = directory_handle(parent_level);
  while (!parent &&
         open_again(shortage ? &*shortage : nullptr, parent.error().error)) {
    parent = directory_handle(parent_level);
  }
  if (!parent) {
    // What failed is the open of a drained ancestor on the way down, not of
    // this directory: the error names that ancestor.
    const frame& failed = stack_[parent.error().level];
    push_unopened_frame(name_start,
                        walk_error{path_.substr(0, failed.path_len),
                                   io_failure::from_os(parent.error().error)});
    return event::entry;
  }
  const char* child = path_.c_str() + name_start;
  auto opened = open_directory(*parent, child, false);
  while (!opened &&
         open_again(shortage ? &*shortage : nullptr, opened.error())) {
    opened = open_directory(*parent, child, false);
  }
  if (!opened) {
    if (const auto now = replaced_directory(*parent, child, opened.error())) {
      // Reported as what is there now.
      replaced_name_.assign(path_, name_start);
      path_.resize(parent_path_len);
      current_.from = source::listing;
      current_.name = replaced_name_.c_str();
      store_metadata(*now);
      return event::entry;
    }
    push_frame(name_start,
               std::unexpected(io_failure::from_os(opened.error())));
    return event::entry;
  }
  push_frame(name_start, std::move(*opened));
  return event::entry;
}

void walker::push_frame(std::size_t name_start,
                        std::expected<unique_dir_handle, io_failure> opened) {
  if (!opened) {
    push_unopened_frame(name_start, walk_error{path_, opened.error()});
    return;
  }
  frame& f = stack_.emplace_back();
  f.path_len = path_.size();
  f.name_start = name_start;
  f.listing = dir_listing(std::move(*opened), take_reader());
  ++open_count_;
}

void walker::push_unopened_frame(std::size_t name_start, walk_error failure) {
  // The directory is still reported; the failure is the next item, and its
  // listing, drained and empty, then ends at once.
  frame& f = stack_.emplace_back();
  f.path_len = path_.size();
  f.name_start = name_start;
  error_ = std::move(failure);
  pending_error_ = true;
}

void walker::pop_frame() {
  const std::size_t level = stack_.size() - 1;
  // The cursor climbs to the parent while any drained level still has
  // directories to enter, even when the parent has none left: let go, it
  // would be rebuilt from the root for that level, an open per level each
  // time, and a comb whose levels alternate would turn the walk quadratic.
  // A climb passes a directory the walk leaves: at most one per directory.
  // (The leaving level counts for nothing: its listing has ended.)
  std::optional<file_identity> parent;
  if (level > 0 && drained_with_directories_ > 0) {
    const dir_listing& above = stack_[level - 1].listing;
    if (!above.is_open()) parent = above.identity();
  }
  reopen_.leave(level, parent);
  auto released = stack_.back().listing.close();
  if (released.reader) {
    spare_readers_.push_back(std::move(released.reader));
    --open_count_;
  }
  stack_.pop_back();
  if (oldest_open_ > stack_.size()) oldest_open_ = stack_.size();
  path_.resize(stack_.empty() ? root_.size() : stack_.back().path_len);
}

std::unique_ptr<listing_reader> walker::take_reader() {
  if (spare_readers_.empty()) return std::make_unique<listing_reader>();
  auto reader = std::move(spare_readers_.back());
  spare_readers_.pop_back();
  return reader;
}

void walker::drain_oldest_open() {
  // Every level below oldest_open_ is drained already, so each level is
  // looked at about once over the walk, not once per drain.
  for (; oldest_open_ < stack_.size(); ++oldest_open_) {
    ++drain_steps_;
    dir_listing& listing = stack_[oldest_open_].listing;
    if (!listing.is_open()) continue;
    auto released = listing.drain();
    spare_readers_.push_back(std::move(released.reader));
    if (listing.directories_left() > 0) ++drained_with_directories_;
    // The root stays reachable by its handle, never by its path again; any
    // other drained directory's handle closes here.
    if (oldest_open_ == 0) reopen_.keep_root(std::move(released.handle));
    --open_count_;
    ++oldest_open_;
    return;
  }
}

bool walker::open_again(descriptor_shortage* shortage, os_error code) {
  if (shortage == nullptr || !is_out_of_descriptors(code)) return false;
  // The innermost listing is the one entered or reached through the
  // cursor; the others can be read into memory and let go.
  while (open_count_ > 1) drain_oldest_open();
  return shortage->again(code);
}

std::expected<dir_handle, reopen_cursor::reach_failure>
walker::directory_handle(std::size_t level) {
  const dir_listing& listing = stack_[level].listing;
  if (listing.is_open()) return listing.handle();
  // Drained listings form the bottom of the stack (the oldest open one is
  // drained first), so every level down to this one is reached by name.
  return reopen_.reach(level, [this](std::size_t at) {
    const frame& f = stack_[at];
    return std::string_view(path_).substr(f.name_start,
                                          f.path_len - f.name_start);
  });
}

std::optional<std::uint64_t> walker::regular_file_length() {
  switch (current_.kind) {
    case entry_kind::directory:
    case entry_kind::symlink:
    case entry_kind::other:
      return std::nullopt;
    case entry_kind::regular:
    case entry_kind::unknown:
      break;
  }
  if (!current_.metadata.read) {
    store_metadata(
        read_entry_metadata(stack_.back().listing.handle(), current_.name));
  }
  if (current_.metadata.error != 0 || current_.kind != entry_kind::regular) {
    return std::nullopt;
  }
  return current_.metadata.length;
}

void walker::store_metadata(
    const std::expected<file_metadata, os_error>& own) noexcept {
  current_.metadata.read = true;
  if (own) {
    current_.kind = own->kind;
    current_.metadata.length = own->length;
    current_.metadata.error = 0;
  } else {
    current_.metadata.error = own.error();
  }
}

std::string walker::entry_path() const {
  switch (current_.from) {
    case source::root:
      return root_;
    case source::pushed:
      return path_.substr(0, stack_.back().path_len);
    case source::listing:
      break;
  }
  return folder_size::entry_path(path_, current_.name);
}

}  // namespace sizewalk::folder_size
