// Windows: the module's operator new and delete, on a heap of its own.
//
// ExitProcess ends the pool's workers wherever they are, which may be inside
// the system's wait-on-address, holding the spin lock of the queue that the
// C runtime heap's lock waits in. The C runtime then frees into that heap
// while it detaches, finds waiters on the lock, wakes them through the same
// queue and spins on that lock for ever, and the process never ends. With
// the workers' allocations here, nothing at exit waits on or wakes a lock
// that they used: the C runtime's heap has no waiters left, and this heap is
// never touched once the shutdown has begun.
#include <windows.h>

#include <cstddef>
#include <new>

// True once ExitProcess has begun; ntdll exports it, mingw-w64 declares it
// nowhere.
extern "C" __declspec(dllimport) BOOLEAN NTAPI RtlDllShutdownInProgress();

namespace {

// Never destroyed: detached workers allocate until the process ends.
HANDLE module_heap() noexcept {
  static const HANDLE heap = ::HeapCreate(0, 0, 0);
  return heap;
}

}  // namespace

void* operator new(std::size_t size) {
  for (;;) {
    const HANDLE heap = module_heap();
    if (heap != nullptr) {
      if (void* const block = ::HeapAlloc(heap, 0, size == 0 ? 1 : size)) {
        return block;
      }
    }
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void operator delete(void* block) noexcept {
  // At exit the block goes with the process; freeing it could meet the lock
  // of a worker that was ended inside it.
  if (block == nullptr || RtlDllShutdownInProgress()) return;
  ::HeapFree(module_heap(), 0, block);
}

void operator delete(void* block, std::size_t) noexcept {
  operator delete(block);
}
