#include "common/fatal.h"

#if defined(_WIN32)
#include <windows.h>
#endif

#include <cstdlib>
#include <string>

#include "common/write_all.h"

namespace sizewalk {

void fatal(std::string_view diagnostic) noexcept {
  std::string line = "sizewalk: fatal: ";
  line += diagnostic;
  line += '\n';
  (void)write_within(standard_error, line, standard_error_line_wait);
#if defined(_WIN32)
  // abort() of the C runtime we link may ask the user with a message box
  // first, and no one may be there to answer. End as abort() would, with
  // status 3 and no exit handlers, without asking.
  ::TerminateProcess(::GetCurrentProcess(), 3);
#endif
  std::abort();
}

}  // namespace sizewalk
