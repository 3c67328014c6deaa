/*
 * Gives the caller the original standard output as a new stream and redirects descriptor 1 to
 * standard error.
 */
#include "vez/platform/standard_output.hpp"

#include <unistd.h>

namespace vez::platform {

std::FILE* take_standard_output() {
  // Text still buffered must leave before descriptor 1 changes target.
  std::fflush(stdout);
  const int kept = ::dup(STDOUT_FILENO);
  if (kept < 0) return nullptr;
  std::FILE* stream = ::fdopen(kept, "w");
  if (stream == nullptr) {
    ::close(kept);
    return nullptr;
  }
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::fclose(stream);
    return nullptr;
  }
  return stream;
}

}  // namespace vez::platform
