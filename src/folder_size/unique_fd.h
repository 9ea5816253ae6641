// unique_fd: sole owner of a dir_handle (a file descriptor on Linux). Closing
// goes through the platform seam and never disturbs the thread's last error.
#pragma once

#include <utility>

#include "folder_size/dir_handle.h"

namespace sizewalk::folder_size {

class unique_fd final {
 public:
  unique_fd() noexcept = default;
  explicit unique_fd(dir_handle handle) noexcept : handle_(handle) {}
  unique_fd(unique_fd&& other) noexcept : handle_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() { reset(); }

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
