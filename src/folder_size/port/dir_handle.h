// dir_handle: the platform's own handle to an open directory, as the seam in
// platform.h hands it out (a file descriptor on Linux). Opaque above the seam:
// nothing there may compare it with anything but dir_handle::none, or do
// arithmetic on it. Kept apart from platform.h only so that unique_dir_handle,
// which the seam returns, can hold it.
#pragma once

#include <cstdint>

namespace sizewalk::folder_size {

// Wide enough for a descriptor and for a pointer-sized handle alike. -1 is
// no handle on every platform sizewalk targets.
enum class dir_handle : std::intptr_t { none = -1 };

// Closes `handle`, which must be open and is no longer usable afterwards.
// Leaves the calling thread's last error (errno on Linux) as it was, so a
// failure can be read after the handle that saw it is gone. Any thread;
// implemented by the platform's file.
void close_dir_handle(dir_handle handle) noexcept;

}  // namespace sizewalk::folder_size
