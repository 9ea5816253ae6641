// Windows side of write_all: WriteFile on the stream's handle, or
// WriteConsoleW when the handle is a console, which shows UTF-16 correctly
// whatever the console's code page. Errors are GetLastError() codes.
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstddef>

#include "common/write_all.h"

namespace sizewalk {
namespace {

// The standard streams are looked up at every write: the handles the
// process has now, not the ones the C runtime saw when it started.
HANDLE handle_of(stream_fd fd) noexcept {
  switch (fd) {
    case 1:
      return ::GetStdHandle(STD_OUTPUT_HANDLE);
    case 2:
      return ::GetStdHandle(STD_ERROR_HANDLE);
    default:
      return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  }
}

write_outcome write_bytes(HANDLE handle, std::string_view text) noexcept {
  while (!text.empty()) {
    constexpr std::size_t most = 1u << 30;
    const DWORD want =
        static_cast<DWORD>(text.size() < most ? text.size() : most);
    DWORD written = 0;
    if (!::WriteFile(handle, text.data(), want, &written, nullptr)) {
      return write_outcome{static_cast<int>(::GetLastError())};
    }
    if (written == 0) return write_outcome{write_stalled};
    text.remove_prefix(written);
  }
  return write_outcome{};
}

// In pieces through a fixed buffer: this also writes fatal diagnostics,
// which may be about exhausted memory.
write_outcome write_console(HANDLE handle, std::string_view text) noexcept {
  constexpr std::size_t piece = 1024;
  wchar_t units[piece];
  while (!text.empty()) {
    std::size_t take = text.size() < piece ? text.size() : piece;
    // Never split a UTF-8 sequence between two pieces.
    if (take < text.size()) {
      while (take > 0 &&
             (static_cast<unsigned char>(text[take]) & 0xC0) == 0x80)
        --take;
      if (take == 0) take = piece;
    }
    const int count =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(take),
                              units, static_cast<int>(piece));
    if (count <= 0) return write_outcome{static_cast<int>(::GetLastError())};
    const wchar_t* next = units;
    DWORD left = static_cast<DWORD>(count);
    while (left > 0) {
      DWORD written = 0;
      if (!::WriteConsoleW(handle, next, left, &written, nullptr)) {
        return write_outcome{static_cast<int>(::GetLastError())};
      }
      if (written == 0) return write_outcome{write_stalled};
      next += written;
      left -= written;
    }
    text.remove_prefix(take);
  }
  return write_outcome{};
}

}  // namespace

write_outcome write_all(stream_fd fd, std::string_view text) noexcept {
  const HANDLE handle = handle_of(fd);
  DWORD mode = 0;
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE &&
      ::GetConsoleMode(handle, &mode)) {
    return write_console(handle, text);
  }
  return write_bytes(handle, text);
}

// A pipe's WriteFile cannot be given a limit, so this waits as write_all
// does; what it reports is all or nothing.
bounded_write write_within(stream_fd fd, std::string_view text,
                           std::chrono::milliseconds) noexcept {
  const write_outcome outcome = write_all(fd, text);
  bounded_write done;
  done.error = outcome.error;
  if (outcome.ok()) done.written = text.size();
  return done;
}

stream_copy::stream_copy(stream_fd fd) noexcept : fd_(::_dup(fd)) {}

stream_copy::~stream_copy() {
  if (fd_ < 0) return;
  const int saved = errno;
  ::_close(fd_);
  errno = saved;
}

// A process started without a standard error has a null or invalid handle
// there, and a write to it fails with ERROR_INVALID_HANDLE.
bool is_missing_stream(int error) noexcept {
  return error == ERROR_INVALID_HANDLE;
}

}  // namespace sizewalk
