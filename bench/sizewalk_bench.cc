// get_folder_size from a plain native program, for side-by-side timing.
// Usage: sizewalk_bench ROOT [--rss]  (prints the total; --rss adds the peak
// resident set in KiB on standard error).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "folder_size/sequential/get_folder_size.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: sizewalk_bench ROOT [--rss]\n");
    return 2;
  }
  const auto total = sizewalk::folder_size::get_folder_size(argv[1]);
  if (!total) {
    std::fprintf(stderr, "%s\n", total.error().reason().c_str());
    return 1;
  }
  std::printf("%llu\n", static_cast<unsigned long long>(*total));
  if (argc > 2 && std::strcmp(argv[2], "--rss") == 0) {
    // VmHWM, not ru_maxrss: the latter keeps the peak of the process that
    // forked us across exec.
    if (FILE* status = std::fopen("/proc/self/status", "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, "VmHWM:", 6) == 0) {
          std::fprintf(stderr, "%ld\n", std::strtol(line + 6, nullptr, 10));
        }
      }
      std::fclose(status);
    }
  }
  return 0;
}
