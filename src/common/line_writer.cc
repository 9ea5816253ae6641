#include "common/line_writer.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace sizewalk {
namespace {

// A line, or the rest of one, left to the writer thread.
struct waiting_line {
  stream_fd fd;  // the caller's: what "the same stream" means for the order
  stream_copy stream;
  std::string text;
  bool rest_of_line;  // its start has been written already
};

// Invariants: the lock is never held across a write that may wait; while a
// line (or the rest of one) for an fd waits or is being written by the
// writer, every later line for that fd goes behind it, so lines never mix.
class line_writer {
 public:
  int write(std::string line, stream_fd fd) {
    std::unique_lock guard(lock_);
    if (!busy(fd)) {
      begin_line(line, fd);
      const bounded_write now =
          write_within(fd, line, std::chrono::milliseconds::zero());
      if (now.complete(line)) return 0;
      if (!now.timed_out) return is_missing_stream(now.error) ? 0 : now.error;
      line.erase(0, now.written);
      leave(std::move(line), fd, now.written > 0);
    } else if (waiting_.size() < max_waiting_own_lines) {
      leave(std::move(line), fd, false);
    }
    return 0;
  }

 private:
  [[nodiscard]] bool busy(stream_fd fd) const {
    if (writing_fd_ == fd) return true;
    for (const waiting_line& w : waiting_) {
      if (w.fd == fd) return true;
    }
    return false;
  }

  // A line cut short on `fd` is ended before the next line starts.
  void begin_line(std::string& line, stream_fd fd) {
    if (cut_fd_ != fd) return;
    line.insert(line.begin(), '\n');
    cut_fd_ = -1;
  }

  void leave(std::string text, stream_fd fd, bool rest_of_line) {
    stream_copy stream(fd);
    if (stream.fd() < 0) {
      // Nothing to write it to later; a line begun is cut short.
      if (rest_of_line) cut_fd_ = fd;
      return;
    }
    if (!started_) {
      try {
        std::thread(&line_writer::run, this).detach();
      } catch (const std::system_error&) {
        // No thread: the line is dropped, as one past the bound is.
        if (rest_of_line) cut_fd_ = fd;
        return;
      }
      started_ = true;
    }
    waiting_.push_back({fd, std::move(stream), std::move(text), rest_of_line});
    wake_.notify_one();
  }

  [[noreturn]] void run() {
    std::unique_lock guard(lock_);
    for (;;) {
      writing_fd_ = -1;
      wake_.wait(guard, [this] { return !waiting_.empty(); });
      waiting_line next = std::move(waiting_.front());
      waiting_.pop_front();
      writing_fd_ = next.fd;
      if (!next.rest_of_line) begin_line(next.text, next.fd);
      guard.unlock();
      const bounded_write done =
          write_within(next.stream.fd(), next.text, own_line_wait);
      guard.lock();
      // Failures are dropped in silence: the call has returned.
      const bool begun = next.rest_of_line || done.written > 0;
      if (!done.complete(next.text) && begun) cut_fd_ = next.fd;
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<waiting_line> waiting_;
  stream_fd writing_fd_ = -1;  // the fd the writer writes to now, or -1
  stream_fd cut_fd_ = -1;      // the fd whose last line was cut short, or -1
  bool started_ = false;
};

// Leaked: a walk still running at process exit may write a line after
// static destructors have run, and the writer thread never ends.
line_writer& writer() {
  static auto* instance = new line_writer;
  return *instance;
}

}  // namespace

int write_own_line(std::string line, stream_fd fd) {
  return writer().write(std::move(line), fd);
}

}  // namespace sizewalk
