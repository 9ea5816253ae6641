// Counts this process's threads whose description is a given name, the
// Windows way to see the pool from outside. Test-only; any thread.
#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cstddef>
#include <cwchar>

namespace sizewalk::testing {

inline std::size_t threads_described_as(const wchar_t* name) {
  using get_description = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const auto get = reinterpret_cast<get_description>(
      reinterpret_cast<void (*)()>(::GetProcAddress(
          ::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (get == nullptr) return 0;
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  std::size_t count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot, &entry); more;
       more = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != ::GetCurrentProcessId()) continue;
    const HANDLE thread = ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE,
                                       entry.th32ThreadID);
    if (thread == nullptr) continue;
    PWSTR description = nullptr;
    if (SUCCEEDED(get(thread, &description)) && description != nullptr) {
      if (std::wcscmp(description, name) == 0) ++count;
      ::LocalFree(description);
    }
    ::CloseHandle(thread);
  }
  ::CloseHandle(snapshot);
  return count;
}

}  // namespace sizewalk::testing
