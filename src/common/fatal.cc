#include "common/fatal.h"

#include <cstdlib>
#include <string>

#include "common/write_all.h"

namespace sizewalk {

void fatal(std::string_view diagnostic) noexcept {
  std::string line = "sizewalk: fatal: ";
  line += diagnostic;
  line += '\n';
  (void)write_all(standard_error, line);
  std::abort();
}

}  // namespace sizewalk
