#include "folder_size/error_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/fatal.h"

namespace sizewalk::folder_size {
namespace {

std::string read_to_end(int fd) {
  std::string all;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return all;
    all.append(buffer, static_cast<std::size_t>(n));
  }
}

TEST(ErrorLine, WritesOneWholeLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  write_error_line("IO error for operation on /a: boom", fds[1]);
  ::close(fds[1]);
  EXPECT_EQ(read_to_end(fds[0]), "error: IO error for operation on /a: boom\n");
  ::close(fds[0]);
}

TEST(ErrorLine, OneLineWhateverTheNameHolds) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  write_error_line("IO error for operation on /a\n/\x1b]0;x\x07: boom", fds[1]);
  ::close(fds[1]);
  EXPECT_EQ(read_to_end(fds[0]),
            "error: IO error for operation on /a\\n/\\x1b]0;x\\x07: boom\n");
  ::close(fds[0]);
}

TEST(ErrorLine, SilentWithoutAStreamButThrowsOnOtherFailures) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int closed = fds[1];
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_NO_THROW(write_error_line("dropped", closed));

  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // no reader: EPIPE
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  try {
    write_error_line("lost", fds[1]);
    ADD_FAILURE() << "expected a throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "failed printing to stderr: Broken pipe (os error 32)");
  }
  ::sigaction(SIGPIPE, &previous, nullptr);
  ::close(fds[1]);
}

TEST(ErrorLine, AFullNonBlockingPipeGetsTheLineWholeOnceDrained) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
  // Fill the pipe until it refuses more.
  const std::string chunk(4096, 'x');
  std::size_t filled = 0;
  for (;;) {
    const ssize_t n = ::write(fds[1], chunk.data(), chunk.size());
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ASSERT_GT(filled, 0u);
  std::string failure;
  std::thread writer([&] {
    try {
      write_error_line("IO error for operation on /full: late", fds[1]);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    ::close(fds[1]);
  });
  const std::string all = read_to_end(fds[0]);
  writer.join();
  ::close(fds[0]);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(all.size(), filled + 45);
  EXPECT_EQ(all.substr(filled),
            "error: IO error for operation on /full: late\n");
}

// A pipe that holds one page, full or not, blocking or not.
struct small_pipe {
  int fds[2] = {-1, -1};
  std::size_t filled = 0;

  small_pipe(bool blocking, bool full) {
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
    const int flags = ::fcntl(fds[1], F_GETFL);
    EXPECT_EQ(::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK), 0);
    const std::string chunk(4096, 'x');
    while (full) {
      const ssize_t n = ::write(fds[1], chunk.data(), chunk.size());
      if (n <= 0) break;
      filled += static_cast<std::size_t>(n);
    }
    if (blocking) {
      EXPECT_EQ(::fcntl(fds[1], F_SETFL, flags), 0);
    }
  }
  ~small_pipe() {
    for (const int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  // What the pipe holds once every writer has let go of it: ours is closed
  // first, so the end comes when the line writer is done with its copy.
  std::string drain() {
    ::close(fds[1]);
    fds[1] = -1;
    return read_to_end(fds[0]);
  }
};

// How many descriptors of this process are open on the pipe whose end
// `fd` is (both ends count: they share one inode).
int descriptors_on_pipe(int fd) {
  struct stat own {};
  if (::fstat(fd, &own) != 0) return -1;
  int count = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat other {};
    if (::stat(entry.path().c_str(), &other) == 0 &&
        other.st_dev == own.st_dev && other.st_ino == own.st_ino) {
      ++count;
    }
  }
  return count;
}

// Waits until the line writer has let go of its copy of the pipe, which it
// does once it has given up the line it was writing; false if that does not
// come within a guard that only a writer waiting for ever exhausts.
bool wait_until_writer_lets_go(const small_pipe& pipe) {
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (descriptors_on_pipe(pipe.fds[0]) > 2) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ErrorLine, AFullPipeNobodyDrainsNeverKeepsTheCallers) {
  constexpr int threads = 4;
  constexpr int per_thread = 10;
  for (const bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "blocking" : "non-blocking");
    small_pipe pipe(blocking, /*full=*/true);
    ASSERT_GT(pipe.filled, 0u);
    std::mutex lock;
    std::condition_variable all_back;
    int back = 0;
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < per_thread; ++i) {
          write_error_line("IO error for operation on /t" + std::to_string(t) +
                               "/" + std::to_string(i) + ": full",
                           pipe.fds[1]);
        }
        const std::lock_guard guard(lock);
        ++back;
        all_back.notify_one();
      });
    }
    bool returned = false;
    {
      // A generous limit that only tells a hang: the calls return at once.
      std::unique_lock guard(lock);
      returned = all_back.wait_for(guard, std::chrono::seconds(30),
                                   [&] { return back == threads; });
    }
    // Draining also frees callers that wait, so that a failure ends.
    const std::string all = pipe.drain();
    for (std::thread& caller : callers) caller.join();
    EXPECT_TRUE(returned) << "the callers waited for the pipe's reader";

    ASSERT_GE(all.size(), pipe.filled);
    EXPECT_EQ(all.substr(0, pipe.filled), std::string(pipe.filled, 'x'));
    const std::vector<std::string> lines = lines_of(all.substr(pipe.filled));
    // Whole lines, each thread's in the order of its calls, and those past
    // the bound dropped.
    std::map<int, int> last;
    for (const std::string& line : lines) {
      SCOPED_TRACE(line);
      int t = -1, i = -1;
      char end[8] = {};
      ASSERT_EQ(std::sscanf(line.c_str(),
                            "error: IO error for operation on /t%d/%d: %4s", &t,
                            &i, end),
                3);
      EXPECT_EQ(line, "error: IO error for operation on /t" +
                          std::to_string(t) + "/" + std::to_string(i) +
                          ": full");
      EXPECT_GT(i, last.contains(t) ? last[t] : -1);
      last[t] = i;
    }
    EXPECT_GE(lines.size(), 1u);
    EXPECT_LE(lines.size(), max_waiting_error_lines + 1);
    EXPECT_EQ(all.back(), '\n');
  }
}

TEST(ErrorLine, ALineAFullPipeNeverTakesIsCutAndTheNextStandsAlone) {
  const std::string name(6000, 'n');
  const std::string line =
      "error: IO error for operation on /" + name + ": x\n";
  for (const bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "blocking" : "non-blocking");
    small_pipe pipe(blocking, /*full=*/false);
    // The pipe takes a page of it at once, and nothing more until drained.
    write_error_line("IO error for operation on /" + name + ": x", pipe.fds[1]);
    // The rest is cut once its wait has run out, however late the writer
    // gets to it on a loaded machine; the next line then waits in its own
    // turn, and the drain, at once, comes within it.
    ASSERT_TRUE(wait_until_writer_lets_go(pipe))
        << descriptors_on_pipe(pipe.fds[0]) << " descriptors on the pipe";
    write_error_line("IO error for operation on /b: next", pipe.fds[1]);
    EXPECT_EQ(
        pipe.drain(),
        line.substr(0, 4096) + "\nerror: IO error for operation on /b: next\n");
  }
}

TEST(ErrorLine, AFatalFailureEndsTheProcessWhenStandardErrorIsFull) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // A reader that never drains: the diagnostic is given up on, and
        // the process still ends as a fatal failure does (an alarm ends a
        // hang as a failure of this test).
        ::alarm(30);
        small_pipe pipe(/*blocking=*/true, /*full=*/true);
        ::dup2(pipe.fds[1], 2);
        fatal("the test's own");
      },
      ::testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
}  // namespace sizewalk::folder_size
