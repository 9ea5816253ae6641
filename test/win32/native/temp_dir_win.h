// temp_dir: a directory made for one Windows test under the system's temp
// dir, removed with everything in it at the end. Paths are UTF-8 with
// backslashes; every helper goes through the long form, so depth is no limit.
#pragma once

#include <cstdint>
#include <string>

namespace sizewalk::testing {

class temp_dir {
 public:
  temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  ~temp_dir();

  // Absolute, without a trailing backslash ("C:\...\sizewalk-1234").
  [[nodiscard]] const std::string& root() const { return root_; }
  [[nodiscard]] std::string path(const std::string& relative) const;

  // Relative paths; parents must exist. `size` bytes of length, marked
  // sparse where the file system allows, so large files take no room.
  void file(const std::string& relative, std::uint64_t size);
  void dir(const std::string& relative);

 private:
  std::string root_;
};

}  // namespace sizewalk::testing
