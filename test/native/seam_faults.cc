/*
 * Wraps openat, fstatat and the directory listing calls so that a test can make a chosen call fail
 * with a chosen errno. Arming fills one shared record, `state`; each wrapper asks whether its call
 * matches that record, and only then lets `fails_now` count it and decide. A call that is not to
 * fail goes on to its __real_ function. Beside the faults, the openat wrapper counts its calls and
 * runs an observer after each success, and the fstatat wrapper can sleep first; these use atomics
 * of their own and need no armed fault.
 */
#include "seam_faults.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>

// The C library's own functions, which the linker names __real_* once
// --wrap sends every other reference to the __wrap_* below.
extern "C" {
int __real_openat(int dirfd, const char* name, int flags, ...);
int __real_fstatat(int dirfd, const char* name, struct stat* st, int flags);
ssize_t __real_getdents64(int fd, void* buffer, size_t length);
#if defined(SIZEWALK_SEAM_READDIR)
struct dirent* __real_readdir(DIR* stream);
#endif
}

namespace sizewalk::testing {
namespace {

struct armed_fault {
  bool armed = false;
  seam_fault fault;
  // The directory of a listing fault; any when not set.
  bool any_directory = true;
  dev_t device = 0;
  ino_t inode = 0;
  int matched = 0;
  bool fired = false;
  std::size_t records = 0;
};

armed_fault state;
std::atomic<std::size_t> openat_calls{0};
// Points into the live scoped_open_observer, which owns the function; null when none is set.
std::atomic<const std::function<void()>*> open_observer{nullptr};
thread_local bool observing = false;  // in the observer: its opens pass

// After an open that gave a descriptor.
void observe_open() {
  const std::function<void()>* const observer = open_observer.load();
  if (observer == nullptr || observing) return;
  observing = true;
  (*observer)();
  observing = false;
}

std::atomic<std::chrono::nanoseconds> metadata_delay{};

bool names_match(seam_call call, const char* name) {
  if (!state.armed || state.fault.call != call) return false;
  // The whole string is compared as the caller passed it, so "a/b" does not match a fault named
  // "b".
  return state.fault.name.empty() || state.fault.name == name;
}

bool lists_the_directory(int fd) {
  if (!state.armed || state.fault.call != seam_call::listing) return false;
  if (state.any_directory) return true;
  struct stat st;
  // Device and inode together identify the directory, whatever path or descriptor reached it; a
  // descriptor that cannot be queried does not match.
  return ::fstat(fd, &st) == 0 && st.st_dev == state.device &&
         st.st_ino == state.inode;
}

// Counts a matching call; true when it is the one to fail.
bool fails_now() {
  // Once fired, the count stands still and `and_later` alone decides. With nth = 3, calls one and
  // two pass, the third fails, and the fourth fails only if `and_later` is set.
  if (state.fired) return state.fault.and_later;
  if (++state.matched != state.fault.nth) return false;
  state.fired = true;
  return true;
}

std::size_t records_in(const void* buffer, ssize_t length) {
  std::size_t records = 0;
  const char* at = static_cast<const char*>(buffer);
  const char* end = at + length;
  while (at < end) {
    const auto* record = reinterpret_cast<const struct dirent64*>(at);
    const char* name = record->d_name;
    if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) {
      ++records;
    }
    // Records vary in length, so each one's own d_reclen leads to the next.
    at += record->d_reclen;
  }
  return records;
}

}  // namespace

scoped_seam_fault::scoped_seam_fault(seam_fault fault) {
  if (state.armed) throw std::runtime_error("a seam fault is armed already");
  // Built aside and assigned last, so a throw leaves `state` as it was, and every arming starts
  // with fresh counts.
  armed_fault next;
  if (fault.call == seam_call::listing && !fault.directory.empty()) {
    struct stat st;
    if (::stat(fault.directory.c_str(), &st) != 0) {
      throw std::runtime_error("stat " + fault.directory + ": " +
                               std::strerror(errno));
    }
    next.any_directory = false;
    next.device = st.st_dev;
    next.inode = st.st_ino;
  }
  next.fault = std::move(fault);
  next.armed = true;
  state = std::move(next);
}

scoped_seam_fault::~scoped_seam_fault() { state.armed = false; }

bool scoped_seam_fault::fired() const noexcept { return state.fired; }

std::size_t scoped_seam_fault::records_before() const noexcept {
  return state.records;
}

scoped_open_observer::scoped_open_observer(std::function<void()> observer)
    : observer_(std::move(observer)) {
  const std::function<void()>* none = nullptr;
  // Succeeds only from null, so a second observer throws and leaves the first in place.
  if (!open_observer.compare_exchange_strong(none, &observer_)) {
    throw std::runtime_error("an open observer is set already");
  }
}

scoped_open_observer::~scoped_open_observer() { open_observer = nullptr; }

void set_metadata_delay(std::chrono::nanoseconds delay) noexcept {
  metadata_delay.store(delay);
}

std::size_t open_calls() noexcept {
  return openat_calls.load(std::memory_order_relaxed);
}

}  // namespace sizewalk::testing

using sizewalk::testing::fails_now;
using sizewalk::testing::lists_the_directory;
using sizewalk::testing::metadata_delay;
using sizewalk::testing::names_match;
using sizewalk::testing::observe_open;
using sizewalk::testing::openat_calls;
using sizewalk::testing::records_in;
using sizewalk::testing::seam_call;
using sizewalk::testing::state;

extern "C" {

int __wrap_openat(int dirfd, const char* name, int flags, ...) {
  mode_t mode = 0;
  // O_TMPFILE shares bits with O_DIRECTORY, so all its bits must be compared; otherwise a plain
  // directory open would read a mode argument that was never passed.
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  openat_calls.fetch_add(1, std::memory_order_relaxed);
  // The name is tested first because `fails_now` advances the count.
  if (names_match(seam_call::open, name) && fails_now()) {
    errno = state.fault.error;
    return -1;
  }
  const int fd = __real_openat(dirfd, name, flags, mode);
  if (fd >= 0) {
    // The observer may change errno, so the caller gets back the value the open left.
    const int saved = errno;
    observe_open();
    errno = saved;
  }
  return fd;
}

int __wrap_fstatat(int dirfd, const char* name, struct stat* st, int flags) {
  if (const auto delay = metadata_delay.load(); delay.count() != 0) {
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + delay);
  }
  if (names_match(seam_call::metadata, name) && fails_now()) {
    errno = state.fault.error;
    return -1;
  }
  return __real_fstatat(dirfd, name, st, flags);
}

ssize_t __wrap_getdents64(int fd, void* buffer, size_t length) {
  const bool matching = lists_the_directory(fd);
  // Fails before the real call, so the batch is not consumed.
  if (matching && fails_now()) {
    errno = state.fault.error;
    return -1;
  }
  const ssize_t got = __real_getdents64(fd, buffer, length);
  // Neither the end (0) nor an error (-1) has records to count. If the first batch holds ".",
  // "..", "a" and "b" and the second call fails, `records` stays at 2.
  if (matching && got > 0 && !state.fired)
    state.records += records_in(buffer, got);
  return got;
}

#if defined(SIZEWALK_SEAM_READDIR)
// The portable port's listing: one record a call. "." and ".." pass and are
// no calls, so that a listing fault's nth call is the nth record (or the
// end); the record of the call that fails is not handed out.
struct dirent* __wrap_readdir(DIR* stream) {
  const bool matching = lists_the_directory(::dirfd(stream));
  struct dirent* record = __real_readdir(stream);
  if (!matching) return record;
  if (record != nullptr && (std::strcmp(record->d_name, ".") == 0 ||
                            std::strcmp(record->d_name, "..") == 0)) {
    return record;
  }
  if (fails_now()) {
    // readdir returns null at the end as well, so errno is what tells the caller of a failure.
    errno = state.fault.error;
    return nullptr;
  }
  if (record != nullptr && !state.fired) ++state.records;
  return record;
}
#endif

}  // extern "C"
