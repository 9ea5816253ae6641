// seam_faults: failures injected under the platform seam of the walk.
//
// Only for a test binary linked with
//   -Wl,--wrap=openat,--wrap=fstatat,--wrap=getdents64
// (and --wrap=readdir for the portable POSIX port; sizewalk_fault_tests):
// there every call of these C library functions, from
// platform_linux.cc and from the test alike, goes through the wrappers in
// seam_faults.cc, which pass it on unchanged unless it is the call an armed
// fault names. The shipped addon and the other tests are linked without
// them, so the shipped code carries no hook.
//
// Not thread-safe: a fault is armed, the walk runs and the fault is disarmed
// on one thread, and nothing else calls the wrapped functions meanwhile.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace sizewalk::testing {

enum class seam_call : std::uint8_t {
  open,      // openat: a directory opened for its listing, again, or ".."
  metadata,  // fstatat: an object's own metadata
  listing,   // getdents64: the next batch of a directory's records (the
             // POSIX port's readdir: the next record)
};

struct seam_fault {
  seam_call call = seam_call::open;
  // open and metadata: only calls given this name (a single name, or the
  // whole path for the root), as passed; empty matches every call.
  std::string name{};
  // listing: only batches of the directory at this path, recognised by its
  // identity when the fault is armed; empty matches every directory.
  std::string directory{};
  int nth = 1;             // the nth matching call fails, and only that one
  int error = 0;           // the errno it fails with, without doing anything
  bool and_later = false;  // every matching call after the nth fails too
};

// Arms `fault` for its lifetime, counting matching calls from zero; at most
// one at a time. Throws std::runtime_error if one is armed already or the
// directory of a listing fault cannot be queried.
class scoped_seam_fault final {
 public:
  explicit scoped_seam_fault(seam_fault fault);
  scoped_seam_fault(const scoped_seam_fault&) = delete;
  scoped_seam_fault& operator=(const scoped_seam_fault&) = delete;
  ~scoped_seam_fault();

  // Whether the fault's call came and failed.
  [[nodiscard]] bool fired() const noexcept;
  // Records (not "." or "..") that matching listing calls handed out before
  // the fault fired: what the walk could read of the directory.
  [[nodiscard]] std::size_t records_before() const noexcept;
};

// Calls `observer` after every openat that gives a descriptor, on the
// thread that made it, for the observer's lifetime: a point where the walk
// holds one more descriptor than just before, whatever the timing. Opens
// made by the observer itself are not observed. At most one at a time; made
// and destroyed while no other thread calls openat (before a walk starts
// and after every turn of it has ended); throws std::runtime_error if one is
// set already.
class scoped_open_observer final {
 public:
  explicit scoped_open_observer(std::function<void()> observer);
  scoped_open_observer(const scoped_open_observer&) = delete;
  scoped_open_observer& operator=(const scoped_open_observer&) = delete;
  ~scoped_open_observer();

 private:
  std::function<void()> observer_;
};

// Makes every fstatat from now on take at least `delay` (zero: as it is),
// as on a file system whose every request is a round trip: a walk's turn
// (1 ms) then ends within its first entries on any machine, however fast.
void set_metadata_delay(std::chrono::nanoseconds delay) noexcept;

// Calls of openat the process has made so far, faults armed or not: a
// directory's open, a reopen name by name, ".." and ".". openat2, which
// reopens a directory below the root in one call, is not among them. Any
// thread.
[[nodiscard]] std::size_t open_calls() noexcept;

}  // namespace sizewalk::testing
