// Linked only into the prebuilt addons (SIZEWALK_PORTABLE): keeps them within
// glibc 2.28, the oldest glibc that Node's own Linux binaries run on, while
// they are built against a newer one.
//
// A newer glibc binds a few functions to versions that 2.28 lacks: the
// pthread functions that moved into libc in 2.34, fstat and fstatat (2.33;
// before that they were inline calls of __fxstat*), getdents64 (2.30),
// __libc_single_threaded (2.32, read by libstdc++) and _dl_find_object
// (2.35, called by libgcc's unwinder). The link passes --wrap for each of
// them (SIZEWALK_GLIBC_FLOOR_WRAPPED in CMakeLists.txt), so every reference,
// in our objects and in the static libstdc++ and libgcc alike, lands on a
// __wrap_ function here, which calls the version that old glibc has or does
// the work itself. test/pack/prebuilds.test.js reads the result with objdump.
//
// Compiled without LTO: the .symver directives must reach the assembler.
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#define SIZEWALK_GLIBC_BASE "GLIBC_2.2.5"
#define SIZEWALK_GLIBC_SETNAME "GLIBC_2.12"
// The raw system calls below fill the caller's struct stat directly: glibc's
// struct stat is the kernel's on this architecture.
static_assert(sizeof(struct stat) == 144);
#elif defined(__aarch64__)
#define SIZEWALK_GLIBC_BASE "GLIBC_2.17"
#define SIZEWALK_GLIBC_SETNAME "GLIBC_2.17"
static_assert(sizeof(struct stat) == 128);
#else
#error "glibc_floor.cc knows the glibc versions of x86-64 and AArch64 only"
#endif

// Binds `local` to `name@version`: a reference to the old, still exported
// version of a function rather than the default one.
#define SIZEWALK_BIND_OLD(local, name, version) \
  __asm__(".symver " #local ", " #name "@" version)

extern "C" {

int sizewalk_old_pthread_create(pthread_t*, const pthread_attr_t*,
                                void* (*)(void*), void*);
int sizewalk_old_pthread_detach(pthread_t);
int sizewalk_old_pthread_once(pthread_once_t*, void (*)());
int sizewalk_old_pthread_rwlock_rdlock(pthread_rwlock_t*);
int sizewalk_old_pthread_rwlock_wrlock(pthread_rwlock_t*);
int sizewalk_old_pthread_rwlock_unlock(pthread_rwlock_t*);
int sizewalk_old_pthread_setname_np(pthread_t, const char*);
int sizewalk_old_pthread_attr_setstacksize(pthread_attr_t*, std::size_t);
int sizewalk_old___pthread_key_create(pthread_key_t*, void (*)(void*));

SIZEWALK_BIND_OLD(sizewalk_old_pthread_create, pthread_create,
                  SIZEWALK_GLIBC_BASE);
SIZEWALK_BIND_OLD(sizewalk_old_pthread_detach, pthread_detach,
                  SIZEWALK_GLIBC_BASE);
SIZEWALK_BIND_OLD(sizewalk_old_pthread_once, pthread_once, SIZEWALK_GLIBC_BASE);
SIZEWALK_BIND_OLD(sizewalk_old_pthread_rwlock_rdlock, pthread_rwlock_rdlock,
                  SIZEWALK_GLIBC_BASE);
SIZEWALK_BIND_OLD(sizewalk_old_pthread_rwlock_wrlock, pthread_rwlock_wrlock,
                  SIZEWALK_GLIBC_BASE);
SIZEWALK_BIND_OLD(sizewalk_old_pthread_rwlock_unlock, pthread_rwlock_unlock,
                  SIZEWALK_GLIBC_BASE);
SIZEWALK_BIND_OLD(sizewalk_old_pthread_setname_np, pthread_setname_np,
                  SIZEWALK_GLIBC_SETNAME);
SIZEWALK_BIND_OLD(sizewalk_old_pthread_attr_setstacksize,
                  pthread_attr_setstacksize, SIZEWALK_GLIBC_BASE);
SIZEWALK_BIND_OLD(sizewalk_old___pthread_key_create, __pthread_key_create,
                  SIZEWALK_GLIBC_BASE);

// Before 2.34 these live in libpthread.so.0; the link names it as needed, so
// the old version resolves there, and in libc.so.6 on a newer glibc.
int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                          void* (*start)(void*), void* arg) {
  return sizewalk_old_pthread_create(thread, attr, start, arg);
}
int __wrap_pthread_detach(pthread_t thread) {
  return sizewalk_old_pthread_detach(thread);
}
int __wrap_pthread_once(pthread_once_t* once, void (*init)()) {
  return sizewalk_old_pthread_once(once, init);
}
int __wrap_pthread_rwlock_rdlock(pthread_rwlock_t* lock) {
  return sizewalk_old_pthread_rwlock_rdlock(lock);
}
int __wrap_pthread_rwlock_wrlock(pthread_rwlock_t* lock) {
  return sizewalk_old_pthread_rwlock_wrlock(lock);
}
int __wrap_pthread_rwlock_unlock(pthread_rwlock_t* lock) {
  return sizewalk_old_pthread_rwlock_unlock(lock);
}
int __wrap_pthread_setname_np(pthread_t thread, const char* name) {
  return sizewalk_old_pthread_setname_np(thread, name);
}
int __wrap_pthread_attr_setstacksize(pthread_attr_t* attr, std::size_t size) {
  return sizewalk_old_pthread_attr_setstacksize(attr, size);
}
// libstdc++ also takes this one's address to learn whether threads exist.
int __wrap___pthread_key_create(pthread_key_t* key, void (*destroy)(void*)) {
  return sizewalk_old___pthread_key_create(key, destroy);
}

// What glibc itself does on these architectures since 2.33; syscall() sets
// errno and returns -1 on failure, as the functions do.
int __wrap_fstat(int fd, struct stat* out) {
  return static_cast<int>(syscall(SYS_fstat, fd, out));
}
int __wrap_fstatat(int dir_fd, const char* path, struct stat* out, int flags) {
  return static_cast<int>(syscall(SYS_newfstatat, dir_fd, path, out, flags));
}

// The kernel takes an unsigned int count; glibc clamps it the same way.
ssize_t __wrap_getdents64(int fd, void* buffer, std::size_t size) {
  if (size > INT_MAX) size = INT_MAX;
  return syscall(SYS_getdents64, fd, buffer, size);
}

// libstdc++ skips atomic reference counting while this is non-zero. Zero
// ("threads may exist") is always correct, and true here: the pool starts
// threads at load.
char __wrap___libc_single_threaded = 0;

// dlopen, dlsym and dladdr moved into libc in 2.34 as well; before, they
// live in libdl.so.2. Only the test-only addon calls them (and lists
// libdl.so.2 as needed); nothing of the shipped addon does, so the link drops
// these there.
void* sizewalk_old_dlopen(const char*, int);
void* sizewalk_old_dlsym(void*, const char*);
int sizewalk_old_dladdr(const void*, Dl_info*);
SIZEWALK_BIND_OLD(sizewalk_old_dlopen, dlopen, SIZEWALK_GLIBC_BASE);
SIZEWALK_BIND_OLD(sizewalk_old_dlsym, dlsym, SIZEWALK_GLIBC_BASE);
SIZEWALK_BIND_OLD(sizewalk_old_dladdr, dladdr, SIZEWALK_GLIBC_BASE);
void* __wrap_dlopen(const char* file, int mode) {
  return sizewalk_old_dlopen(file, mode);
}
void* __wrap_dlsym(void* handle, const char* name) {
  return sizewalk_old_dlsym(handle, name);
}
int __wrap_dladdr(const void* address, Dl_info* info) {
  return sizewalk_old_dladdr(address, info);
}

namespace {

struct object_search {
  std::uintptr_t address;
  dl_find_object* result;
  bool found;
};

int match_object(dl_phdr_info* info, std::size_t, void* data) {
  auto& search = *static_cast<object_search*>(data);
  std::uintptr_t low = UINTPTR_MAX;
  std::uintptr_t high = 0;
  bool contains = false;
  const ElfW(Phdr)* eh_frame = nullptr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type == PT_GNU_EH_FRAME) eh_frame = &segment;
    if (segment.p_type != PT_LOAD) continue;
    const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    const std::uintptr_t end = start + segment.p_memsz;
    if (start < low) low = start;
    if (end > high) high = end;
    if (search.address >= start && search.address < end) contains = true;
  }
  if (!contains) return 0;
  search.result->dlfo_flags = 0;
  search.result->dlfo_map_start = reinterpret_cast<void*>(low);
  search.result->dlfo_map_end = reinterpret_cast<void*>(high);
  search.result->dlfo_link_map = nullptr;
  search.result->dlfo_eh_frame =
      eh_frame == nullptr
          ? nullptr
          : reinterpret_cast<void*>(info->dlpi_addr + eh_frame->p_vaddr);
  search.found = true;
  return 1;
}

}  // namespace

// The unwinder asks which object holds a code address and where that
// object's PT_GNU_EH_FRAME is; it reads nothing else of the result, so the
// link map is left null. dl_iterate_phdr (in every glibc) answers the same
// question, as the unwinder itself did before 2.35.
int __wrap__dl_find_object(void* address, dl_find_object* result) {
  object_search search{reinterpret_cast<std::uintptr_t>(address), result,
                       false};
  dl_iterate_phdr(match_object, &search);
  return search.found ? 0 : -1;
}

}  // extern "C"
