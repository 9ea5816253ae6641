// unique_dir_handle: sole owner of a dir_handle (a file descriptor on Linux).
// Closing goes through the platform seam and never disturbs the thread's last
// error.
#pragma once

#include <utility>

#include "folder_size/port/dir_handle.h"

namespace sizewalk::folder_size {

class unique_dir_handle final {
 public:
  unique_dir_handle() noexcept = default;
  explicit unique_dir_handle(dir_handle handle) noexcept : handle_(handle) {}
  unique_dir_handle(unique_dir_handle&& other) noexcept
      : handle_(other.release()) {}
  unique_dir_handle& operator=(unique_dir_handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  unique_dir_handle(const unique_dir_handle&) = delete;
  unique_dir_handle& operator=(const unique_dir_handle&) = delete;
  ~unique_dir_handle() { reset(); }

  // The held handle, or dir_handle::none; still owned by this object.
  [[nodiscard]] dir_handle get() const noexcept { return handle_; }
  [[nodiscard]] bool valid() const noexcept {
    return handle_ != dir_handle::none;
  }
  explicit operator bool() const noexcept { return valid(); }

  // Gives up ownership without closing.
  [[nodiscard]] dir_handle release() noexcept {
    return std::exchange(handle_, dir_handle::none);
  }

  // Closes the held handle (if any) and takes `handle`.
  void reset(dir_handle handle = dir_handle::none) noexcept {
    if (valid()) close_dir_handle(handle_);
    handle_ = handle;
  }

 private:
  dir_handle handle_ = dir_handle::none;
};

}  // namespace sizewalk::folder_size
