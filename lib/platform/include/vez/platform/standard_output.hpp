#pragma once
// Keeping standard output for one writer: a stream on the process's standard output is handed
// out, and the process's standard output from then on goes where standard error goes (so lines
// that others print to standard output, the log's among them, land on standard error).
//   Linux    dup of descriptor 1, dup2 of descriptor 2 onto 1, fdopen
//   Windows  the C runtime's _dup and _dup2 (which also set the system's standard output handle),
//            _fdopen; the stream is in binary mode, so "\n" is written as it is
#include <cstdio>

namespace vez::platform {

// The stream on the former standard output (to be closed with std::fclose), or nullptr when the
// system refuses a step (standard output is then left as it was).
std::FILE* take_standard_output();

}  // namespace vez::platform
