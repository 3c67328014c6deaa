/*
 * Moves the original standard output to a new binary stream for the caller and points the old
 * descriptor at standard error.
 */
#include "vez/platform/standard_output.hpp"

#include <fcntl.h>
#include <io.h>

namespace vez::platform {

std::FILE* take_standard_output() {
  std::fflush(stdout);
  const int out = ::_fileno(stdout);
  const int err = ::_fileno(stderr);
  if (out < 0 || err < 0) return nullptr;
  const int kept = ::_dup(out);
  if (kept < 0) return nullptr;
  ::_setmode(kept, _O_BINARY);
  std::FILE* stream = ::_fdopen(kept, "wb");
  if (stream == nullptr) {
    ::_close(kept);
    return nullptr;
  }
  // _dup2 returns 0 on success, not the new descriptor as POSIX dup2 does.
  if (::_dup2(err, out) != 0) {
    std::fclose(stream);
    return nullptr;
  }
  return stream;
}

}  // namespace vez::platform
