#include "temp_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace sizewalk::testing {
namespace {

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return text;
    }
  }
}

}  // namespace

temp_tree::temp_tree(const char* base) {
  std::string pattern = std::string(base) + "/sizewalk-test-XXXXXX";
  check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  root_ = pattern;
  check(::chmod(root_.c_str(), 0755) == 0, "chmod root");
}

temp_tree::~temp_tree() {
  const std::size_t slash = root_.rfind('/');
  const std::string parent = root_.substr(0, slash);
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    remove_tree_at(fd, root_.c_str() + slash + 1);
    ::close(fd);
  }
}

std::string temp_tree::path(const std::string& relative) const {
  return root_ + "/" + relative;
}

void temp_tree::file(const std::string& relative, std::uint64_t size) {
  const int fd = ::open(path(relative).c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  check(fd >= 0, "create " + relative);
  const int rc = ::ftruncate(fd, static_cast<off_t>(size));
  const int saved = errno;
  ::close(fd);
  errno = saved;
  check(rc == 0, "truncate " + relative);
}

void temp_tree::dir(const std::string& relative) {
  check(::mkdir(path(relative).c_str(), 0755) == 0, "mkdir " + relative);
}

void temp_tree::symlink(const std::string& target,
                        const std::string& relative) {
  check(::symlink(target.c_str(), path(relative).c_str()) == 0,
        "symlink " + relative);
}

void temp_tree::hardlink(const std::string& existing,
                         const std::string& relative) {
  check(::link(path(existing).c_str(), path(relative).c_str()) == 0,
        "link " + relative);
}

void temp_tree::fifo(const std::string& relative) {
  check(::mkfifo(path(relative).c_str(), 0644) == 0, "mkfifo " + relative);
}

void temp_tree::socket(const std::string& relative) {
  const std::string where = path(relative);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (where.size() >= sizeof address.sun_path) {
    throw std::runtime_error("socket path too long");
  }
  std::memcpy(address.sun_path, where.c_str(), where.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd >= 0, "socket");
  const int rc =
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  check(rc == 0, "bind " + relative);
}

void temp_tree::chmod(const std::string& relative, mode_t mode) {
  check(::chmod(path(relative).c_str(), mode) == 0, "chmod " + relative);
}

void remove_tree_at(int parent_fd, const char* name) {
  struct stat st;
  if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    ::fchmodat(parent_fd, name, 0700, 0);
    const int fd = ::openat(parent_fd, name,
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      std::vector<std::string> names;
      if (DIR* listing = ::fdopendir(::dup(fd))) {
        while (const dirent* entry = ::readdir(listing)) {
          const std::string n = entry->d_name;
          if (n != "." && n != "..") names.push_back(n);
        }
        ::closedir(listing);
      }
      for (const auto& n : names) remove_tree_at(fd, n.c_str());
      ::close(fd);
    }
    ::unlinkat(parent_fd, name, AT_REMOVEDIR);
  } else {
    ::unlinkat(parent_fd, name, 0);
  }
}

int open_fd_count() {
  int count = 0;
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return -1;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(listing);
  return count - 1;  // the listing's own descriptor
}

child_outcome run_unprivileged(const std::function<std::string()>& body) {
  int out_pipe[2];
  int err_pipe[2];
  check(::pipe2(out_pipe, O_CLOEXEC) == 0, "pipe");
  check(::pipe2(err_pipe, O_CLOEXEC) == 0, "pipe");
  const pid_t pid = ::fork();
  check(pid >= 0, "fork");
  if (pid == 0) {
    ::dup2(err_pipe[1], 2);
    if (::geteuid() == 0) {
      constexpr uid_t nobody = 65534;
      if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 ||
          ::setuid(nobody) != 0) {
        ::_exit(77);
      }
    }
    const std::string output = body();
    const char* data = output.data();
    std::size_t left = output.size();
    while (left > 0) {
      const ssize_t n = ::write(out_pipe[1], data, left);
      if (n <= 0) ::_exit(1);
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  child_outcome outcome;
  outcome.output = read_all(out_pipe[0]);
  outcome.standard_error = read_all(err_pipe[0]);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return outcome;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("unprivileged child failed");
  }
  outcome.ran = true;
  return outcome;
}

}  // namespace sizewalk::testing
