// get_folder_size from a plain native program, for side-by-side timing.
// Usage: sizewalk_bench ROOT [--rss]  (prints the total; --rss adds the peak
// resident set in KiB on standard error).
#include <sys/resource.h>

#include <cstdio>
#include <cstring>

#include "folder_size/get_folder_size.h"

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
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::fprintf(stderr, "%ld\n", usage.ru_maxrss);
  }
  return 0;
}
