#pragma once
// The system's handle of a socket, as the socket layers take it (Asio's `native_handle()`): a
// descriptor on Linux, a SOCKET (64 bits wide) on Windows.
#include <cstdint>

namespace vez::platform {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;  // SOCKET
#else
using NativeSocket = int;
#endif

}  // namespace vez::platform
