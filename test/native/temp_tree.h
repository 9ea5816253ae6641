// temp_tree: a directory tree made for one test in a fresh temp dir and
// removed with everything in it (whatever its modes or depth) at the end.
// The root is world-readable so that an unprivileged child can walk it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace sizewalk::testing {

class temp_tree {
 public:
  explicit temp_tree(const char* base = "/tmp");
  temp_tree(const temp_tree&) = delete;
  temp_tree& operator=(const temp_tree&) = delete;
  ~temp_tree();

  [[nodiscard]] const std::string& root() const { return root_; }
  [[nodiscard]] std::string path(const std::string& relative) const;

  // All take paths relative to the root; parents must exist. The parent is
  // reached one name at a time by descriptor, so depth and PATH_MAX do not
  // matter (except for socket, whose address is a path). Files are sparse:
  // `size` bytes of length, next to no disk use.
  void file(const std::string& relative, std::uint64_t size);
  void dir(const std::string& relative);
  void symlink(const std::string& target, const std::string& relative);
  void hardlink(const std::string& existing, const std::string& relative);
  void fifo(const std::string& relative);
  void socket(const std::string& relative);
  void chmod(const std::string& relative, mode_t mode);

  // Builds `levels` nested directories named `name` from the root down, by
  // descriptor, so depth and PATH_MAX do not matter. The root and every one
  // of them but the deepest hold, beside the way down, a file "f" of
  // `file_size` bytes and `side_dirs` directories "s1", "s2"... that each
  // hold one such file. Returns the deepest directory relative to the root.
  std::string chain(int levels, const std::string& name,
                    std::uint64_t file_size, int side_dirs = 0);

  // Builds a comb of `levels` levels from the root down, by descriptor: the
  // root and each level hold two directories with names of their own (from
  // "a0" and "b0" on), a leaf holding a file "f" of `file_size` bytes and the
  // way down, empty at the last level. At level i the leaf is the one the
  // directory lists first exactly when `leaf_first(i)`.
  void comb(int levels, std::uint64_t file_size,
            const std::function<bool(int)>& leaf_first);

 private:
  std::string root_;
};

// Where a tree of thousands of entries is made quickly: /dev/shm (a tmpfs)
// when it is writable, else /tmp.
[[nodiscard]] const char* scratch_base();

// Removes a tree below `parent_fd` by descriptor, so depth and PATH_MAX do not
// matter; restores search and read permission on the way.
void remove_tree_at(int parent_fd, const char* name);

// Open descriptors of this process, counted in /proc/self/fd.
[[nodiscard]] int open_fd_count();

// Outcome of a function run in a forked child.
struct child_outcome {
  bool ran = false;            // false: privileges could not be dropped
  std::string output;          // what the function returned
  std::string standard_error;  // what the child wrote to fd 2
};

// Runs `body` in a forked child with standard error captured. As root, the
// child first drops to the unprivileged user nobody, so permissions apply.
[[nodiscard]] child_outcome run_unprivileged(
    const std::function<std::string()>& body);

}  // namespace sizewalk::testing
