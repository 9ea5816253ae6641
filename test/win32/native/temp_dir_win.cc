/*
 * Creates a uniquely named directory under the system temp dir, fills it on request and removes
 * the tree on destruction. The constructor sets root_, from which every later path is built, so
 * the other methods work on absolute paths. A failed creation throws with the Win32 error code,
 * while removal ignores the results of its calls.
 */
#include "win32/native/temp_dir_win.h"

#include <windows.h>
#include <winioctl.h>

#include <stdexcept>
#include <string>

#include "common/utf16.h"

namespace sizewalk::testing {
namespace {

// The prefix lifts the MAX_PATH limit but also turns off normalisation, so the path must be
// absolute and use backslashes only.
std::u16string long_form(const std::string& path) {
  return u"\\\\?\\" + utf16_from_wtf8(path);
}

LPCWSTR wide(const std::u16string& text) {
  return reinterpret_cast<LPCWSTR>(text.c_str());
}

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": error " +
                           std::to_string(::GetLastError()));
}

// Depth first, because RemoveDirectoryW takes only an empty directory.
void remove_tree(const std::u16string& dir) {
  WIN32_FIND_DATAW data;
  const HANDLE search = ::FindFirstFileW(wide(dir + u"\\*"), &data);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::u16string name(
          reinterpret_cast<const char16_t*>(data.cFileName));
      if (name == u"." || name == u"..") continue;
      const std::u16string child = dir + u"\\" + name;
      // Descending through a junction or directory symlink would delete files outside the tree.
      if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
          (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        remove_tree(child);
      } else {
        ::SetFileAttributesW(wide(child), FILE_ATTRIBUTE_NORMAL);
        ::DeleteFileW(wide(child));
      }
    } while (::FindNextFileW(search, &data));
    ::FindClose(search);
  }
  ::RemoveDirectoryW(wide(dir));
}

}  // namespace

temp_dir::temp_dir() {
  wchar_t base[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
  if (n == 0) fail("GetTempPathW");
  std::u16string units(reinterpret_cast<const char16_t*>(base), n);
  if (units.back() == u'\\') units.pop_back();
  // A collision shifts the number: at tick 5000 the first try ends in 5000, the next in 5001 or
  // later. The 102nd collision, at attempt 101, throws.
  for (unsigned attempt = 0;; ++attempt) {
    const std::u16string candidate =
        units + u"\\sizewalk-" +
        utf16_from_wtf8(std::to_string(::GetCurrentProcessId()) + "-" +
                        std::to_string(::GetTickCount64() + attempt));
    if (::CreateDirectoryW(wide(candidate), nullptr)) {
      root_ = wtf8_from_utf16(candidate);
      return;
    }
    if (::GetLastError() != ERROR_ALREADY_EXISTS || attempt > 100) {
      fail("CreateDirectoryW");
    }
  }
}

temp_dir::~temp_dir() { remove_tree(long_form(root_)); }

std::string temp_dir::path(const std::string& relative) const {
  return root_ + "\\" + relative;
}

void temp_dir::dir(const std::string& relative) {
  if (!::CreateDirectoryW(wide(long_form(path(relative))), nullptr)) {
    fail("CreateDirectoryW " + relative);
  }
}

// CREATE_NEW makes a repeated name fail instead of truncating the earlier file.
void temp_dir::file(const std::string& relative, std::uint64_t size) {
  const HANDLE file =
      ::CreateFileW(wide(long_form(path(relative))), GENERIC_WRITE, 0, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail("CreateFileW " + relative);
  DWORD ignored = 0;
  (void)::DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0,
                          &ignored, nullptr);
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(size);
  // Moving the pointer leaves the length alone; SetEndOfFile then sets it there without data being
  // written.
  const bool sized = ::SetFilePointerEx(file, end, nullptr, FILE_BEGIN) &&
                     ::SetEndOfFile(file);
  ::CloseHandle(file);
  if (!sized) fail("SetEndOfFile " + relative);
}

}  // namespace sizewalk::testing
