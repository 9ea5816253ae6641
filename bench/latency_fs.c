// latency_fs: a read-only FUSE passthrough of one directory that waits a
// fixed time in every operation before it answers, as a file system across
// a network does (a round trip per request). Many requests wait at once:
// the daemon runs up to 256 threads, so the delay, not the daemon, bounds
// how fast a walker can go, and a walker that keeps more requests in
// flight goes faster, as over NFS or sshfs.
// Usage: latency_fs SOURCE MOUNTPOINT DELAY_US [fuse options...]
//   Needs libfuse3 (Debian: libfuse3-dev to build, fuse3 to run; /dev/fuse
//   and the right to mount). Runs in the foreground; unmount with
//   fusermount3 -u MOUNTPOINT (or umount as root), which ends it.
#define FUSE_USE_VERSION 35
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

static int source_fd = -1;
static struct timespec delay;

static void wait_a_round_trip(void) {
  struct timespec left = delay;
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// FUSE paths begin with "/": relative to the source's descriptor.
static const char* relative(const char* path) {
  while (*path == '/') ++path;
  return *path ? path : ".";
}

static int fs_getattr(const char* path, struct stat* st,
                      struct fuse_file_info* fi) {
  (void)fi;
  wait_a_round_trip();
  return fstatat(source_fd, relative(path), st, AT_SYMLINK_NOFOLLOW) == 0
             ? 0
             : -errno;
}

static int fs_readlink(const char* path, char* buffer, size_t size) {
  wait_a_round_trip();
  const ssize_t n = readlinkat(source_fd, relative(path), buffer, size - 1);
  if (n < 0) return -errno;
  buffer[n] = '\0';
  return 0;
}

static int fs_opendir(const char* path, struct fuse_file_info* fi) {
  wait_a_round_trip();
  const int fd = openat(source_fd, relative(path),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR* dir = fdopendir(fd);
  if (dir == NULL) {
    const int error = errno;
    close(fd);
    return -error;
  }
  fi->fh = (uint64_t)(uintptr_t)dir;
  return 0;
}

// The whole listing in one call (offsets of 0): the kernel asks again, one
// round trip per buffer it fills.
static int fs_readdir(const char* path, void* buffer, fuse_fill_dir_t fill,
                      off_t offset, struct fuse_file_info* fi,
                      enum fuse_readdir_flags flags) {
  (void)path;
  (void)offset;
  (void)flags;
  wait_a_round_trip();
  DIR* dir = (DIR*)(uintptr_t)fi->fh;
  rewinddir(dir);
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_ino = entry->d_ino;
    st.st_mode = (mode_t)DTTOIF(entry->d_type);
    if (fill(buffer, entry->d_name, &st, 0, 0) != 0) break;
  }
  return 0;
}

static int fs_releasedir(const char* path, struct fuse_file_info* fi) {
  (void)path;
  closedir((DIR*)(uintptr_t)fi->fh);
  return 0;
}

static int fs_statfs(const char* path, struct statvfs* st) {
  (void)path;
  wait_a_round_trip();
  return fstatvfs(source_fd, st) == 0 ? 0 : -errno;
}

static void* fs_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  (void)conn;
  // Inode numbers and attributes as the source has them; the kernel keeps
  // what it was told for a second, as most network file systems do.
  cfg->use_ino = 1;
  cfg->entry_timeout = 1.0;
  cfg->attr_timeout = 1.0;
  cfg->negative_timeout = 1.0;
  return NULL;
}

static const struct fuse_operations operations = {
    .getattr = fs_getattr,
    .readlink = fs_readlink,
    .opendir = fs_opendir,
    .readdir = fs_readdir,
    .releasedir = fs_releasedir,
    .statfs = fs_statfs,
    .init = fs_init,
};

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr,
            "usage: latency_fs SOURCE MOUNTPOINT DELAY_US [fuse options...]\n");
    return 2;
  }
  source_fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (source_fd < 0) {
    perror(argv[1]);
    return 1;
  }
  const long us = strtol(argv[3], NULL, 10);
  delay.tv_sec = us / 1000000;
  delay.tv_nsec = (us % 1000000) * 1000;
  // Foreground, many threads, read-only, the source's name in the mount
  // table.
  char* fuse_argv[64];
  int n = 0;
  fuse_argv[n++] = argv[0];
  fuse_argv[n++] = argv[2];
  fuse_argv[n++] = "-f";
  fuse_argv[n++] = "-o";
  fuse_argv[n++] = "ro,fsname=latency_fs,max_threads=256,max_idle_threads=256";
  for (int i = 4; i < argc && n < 63; ++i) fuse_argv[n++] = argv[i];
  fuse_argv[n] = NULL;
  return fuse_main(n, fuse_argv, &operations, NULL);
}
