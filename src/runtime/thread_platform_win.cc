// Windows side: SetThreadDescription on the thread's handle, and the active
// processors of every processor group.
#include <windows.h>

#include <iterator>

#include "runtime/thread_platform.h"

namespace sizewalk::runtime {
namespace {

using set_thread_description = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// Null on systems before Windows 10 1607.
set_thread_description find_set_thread_description() noexcept {
  const HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  if (kernel32 == nullptr) return nullptr;
  const FARPROC found = ::GetProcAddress(kernel32, "SetThreadDescription");
  return reinterpret_cast<set_thread_description>(
      reinterpret_cast<void (*)()>(found));
}

}  // namespace

void name_thread(pthread_t thread, const char* name) noexcept {
  static const set_thread_description describe = find_set_thread_description();
  if (describe == nullptr) return;
  // winpthreads keeps no handle of a detached thread, but a thread can
  // always name itself.
  const auto handle = ::pthread_equal(thread, ::pthread_self())
                          ? ::GetCurrentThread()
                          : static_cast<HANDLE>(::pthread_gethandle(thread));
  if (handle == nullptr) return;
  // Names here are short ASCII constants; longer text is cut, not refused.
  wchar_t wide[64];
  std::size_t i = 0;
  for (; name[i] != '\0' && i + 1 < std::size(wide); ++i) {
    wide[i] = static_cast<unsigned char>(name[i]);
  }
  wide[i] = L'\0';
  (void)describe(handle, wide);
}

std::size_t logical_processor_count() noexcept {
  const DWORD n = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  if (n > 0) return n;
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

}  // namespace sizewalk::runtime
