/* The floor of a sequential walk: each directory opened relative to its
 * parent, listed with getdents64 in 32 KiB batches, and fstatat only for
 * regular files and unknown kinds. Sums the lengths of regular files.
 * Usage: floor_walker ROOT [--rss]  (prints the total; --rss adds the peak
 * resident set in KiB on standard error). */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

enum { batch = 32 * 1024 };

static char** buffers;
static size_t buffer_count;

/* One buffer per depth, kept for reuse: a level's batch stays valid while
 * the levels below it are walked. */
static char* buffer_at(size_t depth) {
  if (depth >= buffer_count) {
    size_t n = buffer_count ? buffer_count * 2 : 64;
    while (n <= depth) n *= 2;
    char** grown = realloc(buffers, n * sizeof *buffers);
    if (!grown) abort();
    buffers = grown;
    memset(buffers + buffer_count, 0, (n - buffer_count) * sizeof *buffers);
    buffer_count = n;
  }
  if (!buffers[depth] && !(buffers[depth] = malloc(batch))) abort();
  return buffers[depth];
}

static uint64_t walk(int dir, size_t depth) {
  uint64_t total = 0;
  char* buf = buffer_at(depth);
  for (;;) {
    long n = getdents64(dir, buf, batch);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      struct dirent64* e = (struct dirent64*)(buf + off);
      off += e->d_reclen;
      const char* name = e->d_name;
      if (name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2])))
        continue;
      unsigned char type = e->d_type;
      if (type == DT_REG || type == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode)) {
          total += (uint64_t)st.st_size;
          continue;
        }
        if (!S_ISDIR(st.st_mode)) continue;
        type = DT_DIR;
      }
      if (type == DT_DIR) {
        int child =
            openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) {
          total += walk(child, depth + 1);
          close(child);
        }
      }
    }
  }
  return total;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: floor_walker ROOT [--rss]\n");
    return 2;
  }
  /* Deep chains hold one descriptor per level. */
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  int root = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    perror(argv[1]);
    return 1;
  }
  printf("%llu\n", (unsigned long long)walk(root, 0));
  if (argc > 2 && strcmp(argv[2], "--rss") == 0) {
    /* VmHWM, not ru_maxrss: the latter keeps the peak of the process that
     * forked us across exec. */
    FILE* status = fopen("/proc/self/status", "r");
    char line[256];
    while (status && fgets(line, sizeof line, status)) {
      if (strncmp(line, "VmHWM:", 6) == 0)
        fprintf(stderr, "%ld\n", strtol(line + 6, NULL, 10));
    }
    if (status) fclose(status);
  }
  return 0;
}
