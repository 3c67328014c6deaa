// A driver library for tests that lacks one export (the build leaves out the one named by
// VEZ_OMIT_<name>); the others do nothing.
#include "vez/wintun/wintun_abi.h"

// C linkage keeps each name unmangled, so a lookup by that name finds it, and default visibility
// exports it even when the build hides symbols.
#define STUB extern "C" __attribute__((visibility("default")))

#ifndef VEZ_OMIT_WintunCreateAdapter
// A null handle is Wintun's sign of failure, so a caller that gets past loading still obtains no
// adapter here.
STUB WINTUN_ADAPTER_HANDLE WintunCreateAdapter(const WINTUN_CHAR*, const WINTUN_CHAR*, const WINTUN_GUID*) { return nullptr; }
#endif
#ifndef VEZ_OMIT_WintunCloseAdapter
STUB void WintunCloseAdapter(WINTUN_ADAPTER_HANDLE) {}
#endif
#ifndef VEZ_OMIT_WintunOpenAdapter
STUB WINTUN_ADAPTER_HANDLE WintunOpenAdapter(const WINTUN_CHAR*) { return nullptr; }
#endif
#ifndef VEZ_OMIT_WintunGetAdapterLUID
// The LUID is not written: the caller's variable keeps what it held.
STUB void WintunGetAdapterLUID(WINTUN_ADAPTER_HANDLE, WINTUN_LUID*) {}
#endif
#ifndef VEZ_OMIT_WintunGetRunningDriverVersion
STUB uint32_t WintunGetRunningDriverVersion(void) { return 0; }
#endif
#ifndef VEZ_OMIT_WintunDeleteDriver
STUB WINTUN_BOOL WintunDeleteDriver(void) { return 0; }
#endif
#ifndef VEZ_OMIT_WintunSetLogger
STUB void WintunSetLogger(WINTUN_LOGGER_CALLBACK) {}
#endif
#ifndef VEZ_OMIT_WintunStartSession
STUB WINTUN_SESSION_HANDLE WintunStartSession(WINTUN_ADAPTER_HANDLE, uint32_t) { return nullptr; }
#endif
#ifndef VEZ_OMIT_WintunEndSession
STUB void WintunEndSession(WINTUN_SESSION_HANDLE) {}
#endif
#ifndef VEZ_OMIT_WintunGetReadWaitEvent
STUB WINTUN_EVENT WintunGetReadWaitEvent(WINTUN_SESSION_HANDLE) { return nullptr; }
#endif
#ifndef VEZ_OMIT_WintunReceivePacket
// Null means no packet, and the size behind the pointer stays unwritten, so it must not be read
// after this call.
STUB uint8_t* WintunReceivePacket(WINTUN_SESSION_HANDLE, uint32_t*) { return nullptr; }
#endif
#ifndef VEZ_OMIT_WintunReleaseReceivePacket
STUB void WintunReleaseReceivePacket(WINTUN_SESSION_HANDLE, const uint8_t*) {}
#endif
#ifndef VEZ_OMIT_WintunAllocateSendPacket
// Null gives the caller no buffer to fill, and so no packet to pass to WintunSendPacket.
STUB uint8_t* WintunAllocateSendPacket(WINTUN_SESSION_HANDLE, uint32_t) { return nullptr; }
#endif
#ifndef VEZ_OMIT_WintunSendPacket
STUB void WintunSendPacket(WINTUN_SESSION_HANDLE, const uint8_t*) {}
#endif
