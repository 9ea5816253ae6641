/*
 * Builds directory trees for tests, removes them again, and runs a function in a forked child
 * without root's rights. The temp_tree methods split a relative path with locate, which opens each
 * directory from the one above, and then create the entry through the parent's descriptor.
 * Failures while building throw through check, whereas removal ignores them and goes on, since it
 * runs in a destructor. remove_tree_at and remove_contents_at call each other, one level of the
 * tree per round.
 */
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
#include <utility>
#include <vector>

namespace sizewalk::testing {
namespace {

// Reads errno, so nothing that may change it can come between the failing call and this one.
void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Owns one descriptor of the fixture; closes it at the end of its scope.
class scoped_fd {
 public:
  explicit scoped_fd(int fd) : fd_(fd) {}
  scoped_fd(scoped_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // Swapping hands the old descriptor to `other`. In `at = open_dir_at(at.get(), ...)` that is a
  // temporary, so the parent stays open until the child is, and is closed at the end of the
  // statement.
  scoped_fd& operator=(scoped_fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~scoped_fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// O_PATH: search permission is enough, as for a path.
scoped_fd open_dir_at(int at, const std::string& name) {
  const int fd = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  check(fd >= 0, "open " + name);
  return scoped_fd(fd);
}

void make_file_at(int at, const std::string& name, std::uint64_t size) {
  // The umask still applies to the 0644. An existing file is emptied first, then ftruncate sets
  // the length without writing data.
  const scoped_fd fd(::openat(at, name.c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  check(fd.get() >= 0, "create " + name);
  check(::ftruncate(fd.get(), static_cast<off_t>(size)) == 0,
        "truncate " + name);
}

void make_dir_at(int at, const std::string& name) {
  check(::mkdirat(at, name.c_str(), 0755) == 0, "mkdir " + name);
}

// Which of `one` and `other`, both in the directory `at`, it lists first.
const std::string& listed_first(int at, const std::string& one,
                                const std::string& other) {
  // `at` may be an O_PATH descriptor, which cannot be read, so "." is opened anew for the listing.
  const int fd = ::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  check(fd >= 0, "open to list " + one);
  DIR* listing = ::fdopendir(fd);
  // fdopendir takes over the descriptor only when it succeeds; after that closedir closes it.
  if (listing == nullptr) ::close(fd);
  check(listing != nullptr, "list " + one);
  // Points at one of the two arguments, so a caller can tell by address which one came back.
  const std::string* first = nullptr;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name == one || entry->d_name == other) {
      first = entry->d_name == one ? &one : &other;
      break;
    }
  }
  ::closedir(listing);
  check(first != nullptr, "find " + one);
  return *first;
}

// The directory that holds `relative` (below `root`), reached one name at a
// time, and the last name of `relative`.
struct located {
  scoped_fd parent;
  std::string name;
};

// For "a//b/c" this opens "a", skips the empty name between the slashes, opens "b" and returns it
// with "c". A path without a slash yields the root itself as parent.
located locate(const std::string& root, const std::string& relative) {
  scoped_fd at = open_dir_at(AT_FDCWD, root);
  std::size_t from = 0;
  for (std::size_t slash = relative.find('/'); slash != std::string::npos;
       slash = relative.find('/', from)) {
    if (slash > from) {
      at = open_dir_at(at.get(), relative.substr(from, slash - from));
    }
    from = slash + 1;
  }
  return {std::move(at), relative.substr(from)};
}

// Ends when every write end of the pipe is closed, so the caller must close its own first. A read
// interrupted by a signal is repeated.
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

// Removes what the directory `name` holds, and leaves it empty and closed.
void remove_contents_at(int parent_fd, const char* name) {
  // O_NOFOLLOW keeps the removal inside the tree should `name` be a symbolic link.
  const scoped_fd fd(::openat(parent_fd, name,
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return;
  // Names are gathered before anything is removed, so the directory does not change while it is
  // read.
  std::vector<std::string> names;
  // closedir closes the descriptor it was given, and `fd` is still needed to remove the entries,
  // hence the dup.
  if (DIR* listing = ::fdopendir(::dup(fd.get()))) {
    while (const dirent* entry = ::readdir(listing)) {
      const std::string n = entry->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(listing);
  }
  for (const auto& n : names) remove_tree_at(fd.get(), n.c_str());
}

}  // namespace

temp_tree::temp_tree(const char* base) {
  std::string pattern = std::string(base) + "/sizewalk-test-XXXXXX";
  // mkdtemp replaces the X's in place, so `pattern` holds the real path afterwards.
  check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  root_ = pattern;
  // mkdtemp creates the directory with mode 0700, which would shut out the unprivileged child.
  check(::chmod(root_.c_str(), 0755) == 0, "chmod root");
}

temp_tree::~temp_tree() {
  // The constructor put a slash before the last name: "/tmp/sizewalk-test-..." splits at 4 into
  // "/tmp" and that name.
  const std::size_t slash = root_.rfind('/');
  const std::string parent = root_.substr(0, slash);
  const scoped_fd fd(
      ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) remove_tree_at(fd.get(), root_.c_str() + slash + 1);
}

std::string temp_tree::path(const std::string& relative) const {
  return root_ + "/" + relative;
}

void temp_tree::file(const std::string& relative, std::uint64_t size) {
  const located at = locate(root_, relative);
  make_file_at(at.parent.get(), at.name, size);
}

void temp_tree::dir(const std::string& relative) {
  const located at = locate(root_, relative);
  make_dir_at(at.parent.get(), at.name);
}

// `target` is stored as given and not looked up, so the link may dangle.
void temp_tree::symlink(const std::string& target,
                        const std::string& relative) {
  const located at = locate(root_, relative);
  check(::symlinkat(target.c_str(), at.parent.get(), at.name.c_str()) == 0,
        "symlink " + relative);
}

void temp_tree::hardlink(const std::string& existing,
                         const std::string& relative) {
  const located from = locate(root_, existing);
  const located at = locate(root_, relative);
  // With flags 0, a symbolic link named by `existing` is itself linked, not what it points to.
  check(::linkat(from.parent.get(), from.name.c_str(), at.parent.get(),
                 at.name.c_str(), 0) == 0,
        "link " + relative);
}

void temp_tree::fifo(const std::string& relative) {
  const located at = locate(root_, relative);
  check(::mkfifoat(at.parent.get(), at.name.c_str(), 0644) == 0,
        "mkfifo " + relative);
}

void temp_tree::socket(const std::string& relative) {
  const std::string where = path(relative);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An equal size is refused too, because the copy below includes the terminating zero.
  if (where.size() >= sizeof address.sun_path) {
    throw std::runtime_error("socket path too long");
  }
  std::memcpy(address.sun_path, where.c_str(), where.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd >= 0, "socket");
  const int rc =
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // close may overwrite the errno of bind, which check reports.
  const int saved = errno;
  ::close(fd);
  errno = saved;
  check(rc == 0, "bind " + relative);
}

// Without root, taking search permission from a directory bars later calls for paths below it, so
// fill it first.
void temp_tree::chmod(const std::string& relative, mode_t mode) {
  const located at = locate(root_, relative);
  check(::fchmodat(at.parent.get(), at.name.c_str(), mode, 0) == 0,
        "chmod " + relative);
}

// With levels 2, name "d" and side_dirs 1, the root and "d" each get "f", "s1/f" and "d"; the
// result is "d/d", left empty. Zero levels make nothing and return an empty string.
std::string temp_tree::chain(int levels, const std::string& name,
                             std::uint64_t file_size, int side_dirs) {
  scoped_fd at = open_dir_at(AT_FDCWD, root_);
  std::string deepest;
  for (int level = 0; level < levels; ++level) {
    make_file_at(at.get(), "f", file_size);
    for (int side = 1; side <= side_dirs; ++side) {
      const std::string side_name = "s" + std::to_string(side);
      make_dir_at(at.get(), side_name);
      make_file_at(open_dir_at(at.get(), side_name).get(), "f", file_size);
    }
    make_dir_at(at.get(), name);
    at = open_dir_at(at.get(), name);
    deepest += (level == 0 ? "" : "/") + name;
  }
  return deepest;
}

void temp_tree::comb(int levels, std::uint64_t file_size,
                     const std::function<bool(int)>& leaf_first) {
  scoped_fd at = open_dir_at(AT_FDCWD, root_);
  for (int level = 0; level < levels; ++level) {
    const std::string a = "a" + std::to_string(level);
    const std::string b = "b" + std::to_string(level);
    make_dir_at(at.get(), a);
    make_dir_at(at.get(), b);
    // The order is the file system's own, so it can only be asked once both directories exist.
    const std::string& first = listed_first(at.get(), a, b);
    const std::string& second = &first == &a ? b : a;
    const std::string& leaf = leaf_first(level) ? first : second;
    make_file_at(open_dir_at(at.get(), leaf).get(), "f", file_size);
    // Goes down the directory that is not the leaf. If "b0" is listed first and leaf_first(0) is
    // true, "f" goes into "b0" and level 1 into "a0".
    at = open_dir_at(at.get(), &leaf == &a ? b : a);
  }
}

const char* scratch_base() {
  return ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
}

void remove_tree_at(int parent_fd, const char* name) {
  struct stat st;
  // The link itself is examined, so one that points to a directory is unlinked and never entered.
  // A name that is gone is no error.
  if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    ::fchmodat(parent_fd, name, 0700, 0);
    remove_contents_at(parent_fd, name);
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
  // With descriptors 0, 1 and 2 open, the listing shows four entries and the result is 3.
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
      // The order matters: once setuid has given up root, the groups can no longer be changed.
      // Status 77 tells the parent that the drop failed.
      if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 ||
          ::setuid(nobody) != 0) {
        ::_exit(77);
      }
    }
    const std::string output = body();
    // write may take only part of the data, so the rest is offered again. The child leaves by
    // _exit, which skips the exit handlers and stdio buffers copied from the parent.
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
  // Read before waitpid, because a child whose output overfills the pipe cannot exit until someone
  // reads it.
  outcome.output = read_all(out_pipe[0]);
  outcome.standard_error = read_all(err_pipe[0]);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // `ran` stays false here, so a caller can tell this from a body that returned nothing; death by
  // a signal or another nonzero status throws.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return outcome;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("unprivileged child failed");
  }
  outcome.ran = true;
  return outcome;
}

}  // namespace sizewalk::testing
