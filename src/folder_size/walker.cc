#include "folder_size/walker.h"

#include <utility>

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
    frame& top = stack_.back();
    if (top.reader) {
      listing_record record;
      switch (top.reader->next(record)) {
        case listing_reader::status::record:
          return report_record(record);
        case listing_reader::status::failed:
          error_ = walk_error{std::nullopt,
                              io_failure::from_os(top.reader->error())};
          pop_frame();
          return event::error;
        case listing_reader::status::end:
          pop_frame();
          continue;
      }
    }
    if (top.next_item == top.items.size()) {
      pop_frame();
      continue;
    }
    const drained_item& item = top.items[top.next_item++];
    if (item.kind == entry_kind::directory) --top.dirs_left;
    if (item.read_error != 0) {
      error_ = walk_error{std::nullopt, io_failure::from_os(item.read_error)};
      pop_frame();
      return event::error;
    }
    return report_drained(top, item);
  }
  return event::end;
}

walker::event walker::start() {
  started_ = true;
  current_ = current_entry{};
  current_.from = source::root;
  const auto own = read_path_metadata(root_, false);
  if (!own) {
    error_ = walk_error{root_, own.error()};
    return event::error;
  }
  current_.kind = own->kind;
  current_.have_metadata = true;
  current_.length = own->length;
  path_ = root_;
  if (own->kind == entry_kind::directory) {
    push_frame(0, 0, open_directory_path(root_, false));
  } else if (own->kind == entry_kind::symlink && settings_.follow_root_link) {
    const auto target = read_path_metadata(root_, true);
    if (!target) {
      error_ = walk_error{root_, target.error()};
      return event::error;
    }
    if (target->kind == entry_kind::directory) {
      push_frame(0, 0, open_directory_path(root_, true));
    }
  }
  return event::entry;
}

walker::event walker::report_record(const listing_record& record) {
  // The hot path of the walk: fields are set one by one, nothing else.
  const frame& parent = stack_.back();
  current_.from = source::listing;
  current_.depth = parent.depth + 1;
  current_.name = record.name;
  current_.kind = record.kind;
  current_.have_metadata = false;
  current_.metadata_error = 0;
  if (record.kind == entry_kind::unknown) {
    // The listing did not tell the kind; whether to descend depends on it.
    take_metadata(read_metadata(parent.fd.get(), record.name, false));
  }
  if (current_.kind == entry_kind::directory)
    return enter_directory(record.name);
  return event::entry;
}

walker::event walker::report_drained(const frame& parent,
                                     const drained_item& item) {
  current_ = current_entry{};
  current_.from = source::drained;
  current_.depth = parent.depth + 1;
  current_.name = parent.names.c_str() + item.name_offset;
  current_.kind = item.kind;
  current_.have_metadata = true;
  current_.metadata_error = item.metadata_error;
  current_.length = item.length;
  if (current_.kind == entry_kind::directory)
    return enter_directory(current_.name);
  return event::entry;
}

walker::event walker::enter_directory(const char* name) {
  const std::size_t depth = current_.depth;
  const std::size_t parent_index = stack_.size() - 1;
  const std::size_t parent_path_len = path_.size();
  // The name goes into path_ first: a drain below may overwrite the listing
  // buffer it points into, and path_ gives it a NUL-terminated home.
  append_separator_if_needed(path_);
  const std::size_t name_start = path_.size();
  path_.append(name);
  current_.from = source::pushed;
  current_.name = nullptr;

  if (open_count_ >= settings_.max_open_listings) drain_oldest_open();
  const auto parent_fd = directory_fd(parent_index);
  if (!parent_fd) {
    push_frame(name_start, depth,
               std::unexpected(io_failure::from_os(parent_fd.error())));
    return event::entry;
  }
  const char* child = path_.c_str() + name_start;
  auto opened = open_directory(*parent_fd, child, false);
  if (!opened && is_not_a_directory(opened.error())) {
    // Listed as a directory, but swapped for another kind since (a link,
    // most likely, which must not be entered): report what is there now.
    const auto now = read_metadata(*parent_fd, child, false);
    if (now && now->kind != entry_kind::directory) {
      replaced_name_.assign(path_, name_start);
      path_.resize(parent_path_len);
      current_.from = source::listing;
      current_.name = replaced_name_.c_str();
      take_metadata(now);
      return event::entry;
    }
  }
  if (!opened) {
    push_frame(name_start, depth,
               std::unexpected(io_failure::from_os(opened.error())));
  } else {
    push_frame(name_start, depth, std::move(*opened));
  }
  return event::entry;
}

void walker::push_frame(std::size_t name_start, std::size_t depth,
                        std::expected<unique_fd, io_failure> opened) {
  frame& f = stack_.emplace_back();
  f.path_len = path_.size();
  f.name_start = name_start;
  f.depth = depth;
  if (opened) {
    f.fd = std::move(*opened);
    f.reader = take_reader();
    f.reader->reset(f.fd.get());
    ++open_count_;
  } else {
    // The directory is still reported; its failure is the next item, and
    // the frame then ends at once as an empty drained listing.
    error_ = walk_error{path_, opened.error()};
    pending_error_ = true;
  }
}

void walker::pop_frame() {
  frame& f = stack_.back();
  if (anchor_ && anchor_index_ == stack_.size() - 1) {
    climb_anchor(stack_.size() - 1);
  }
  if (stack_.size() == 1) root_fd_.reset();
  if (f.reader) {
    spare_readers_.push_back(std::move(f.reader));
    --open_count_;
  }
  stack_.pop_back();
  path_.resize(stack_.empty() ? root_.size() : stack_.back().path_len);
}

void walker::climb_anchor(std::size_t index) {
  // Without this, every drained level that still has subdirectories would be
  // reopened from the root: quadratic in the depth. The root itself keeps
  // its descriptor.
  if (index > 1) {
    const frame& parent = stack_[index - 1];
    if (!parent.reader && parent.dirs_left > 0 && parent.identity) {
      auto up = open_parent(anchor_.get());
      if (up) {
        const auto identity = read_identity(up->get());
        if (identity && *identity == *parent.identity) {
          anchor_ = std::move(*up);
          anchor_index_ = index - 1;
          return;
        }
      }
    }
  }
  anchor_.reset();
}

std::unique_ptr<listing_reader> walker::take_reader() {
  if (spare_readers_.empty()) return std::make_unique<listing_reader>();
  auto reader = std::move(spare_readers_.back());
  spare_readers_.pop_back();
  return reader;
}

void walker::drain_oldest_open() {
  for (frame& f : stack_) {
    if (!f.reader) continue;
    listing_record record;
    for (;;) {
      const auto status = f.reader->next(record);
      if (status == listing_reader::status::end) break;
      drained_item item{f.names.size(), record.kind, 0, 0, 0};
      if (status == listing_reader::status::failed) {
        item.read_error = f.reader->error();
        f.items.push_back(item);
        break;
      }
      if (record.kind == entry_kind::regular ||
          record.kind == entry_kind::unknown) {
        // The descriptor is still open: take the metadata now rather than
        // by a full path later.
        const auto own = read_metadata(f.fd.get(), record.name, false);
        if (own) {
          if (record.kind == entry_kind::unknown) item.kind = own->kind;
          item.length = own->length;
        } else {
          item.metadata_error = own.error();
        }
      }
      f.names.append(record.name);
      f.names.push_back('\0');
      if (item.kind == entry_kind::directory) ++f.dirs_left;
      f.items.push_back(item);
    }
    if (auto identity = read_identity(f.fd.get())) f.identity = *identity;
    spare_readers_.push_back(std::move(f.reader));
    // The root stays reachable by its descriptor, never by its path again:
    // the path may name something else by now (or, if relative, after a
    // change of the current directory).
    if (&f == &stack_.front()) {
      root_fd_ = std::move(f.fd);
    } else {
      f.fd.reset();
    }
    --open_count_;
    return;
  }
}

std::expected<dir_handle, os_error> walker::directory_fd(std::size_t index) {
  frame& target = stack_[index];
  if (target.reader) return target.fd.get();
  if (index == 0) return root_fd_.get();
  if (anchor_ && anchor_index_ == index) return anchor_.get();
  // Drained listings form the bottom of the stack, so nothing between the
  // root and this frame is open but the root and the anchor. Descend one
  // name at a time, never following a link, so no path is re-resolved whole
  // and PATH_MAX does not apply.
  unique_fd current;
  std::size_t next_index = 1;
  if (anchor_ && anchor_index_ < index) {
    current = std::move(anchor_);
    next_index = anchor_index_ + 1;
  }
  anchor_.reset();
  std::string name;
  for (; next_index <= index; ++next_index) {
    const frame& f = stack_[next_index];
    name.assign(path_, f.name_start, f.path_len - f.name_start);
    const dir_handle from = current ? current.get() : root_fd_.get();
    auto child = open_directory(from, name.c_str(), false);
    ++reopened_;
    if (!child) return std::unexpected(child.error());
    current = std::move(*child);
  }
  anchor_ = std::move(current);
  anchor_index_ = index;
  return anchor_.get();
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
  if (!current_.have_metadata) {
    take_metadata(read_metadata(stack_.back().fd.get(), current_.name, false));
  }
  if (current_.metadata_error != 0 || current_.kind != entry_kind::regular) {
    return std::nullopt;
  }
  return current_.length;
}

void walker::take_metadata(
    const std::expected<file_metadata, os_error>& own) noexcept {
  current_.have_metadata = true;
  if (own) {
    current_.kind = own->kind;
    current_.length = own->length;
    current_.metadata_error = 0;
  } else {
    current_.metadata_error = own.error();
  }
}

std::string walker::entry_path() const {
  switch (current_.from) {
    case source::root:
      return root_;
    case source::pushed:
      return path_.substr(0, stack_.back().path_len);
    case source::listing:
    case source::drained:
      break;
  }
  std::string path = path_;
  append_separator_if_needed(path);
  path.append(current_.name);
  return path;
}

}  // namespace sizewalk::folder_size
