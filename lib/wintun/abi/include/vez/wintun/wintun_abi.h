#pragma once
/* The fourteen functions the adapter manager expects of the Wintun driver library, which it loads
 * at run time. Texts are UTF-16 (as Windows' wide strings), handles are opaque.
 *
 * Errors: a function that fails returns NULL (or 0 / FALSE) and leaves the reason in the calling
 * thread's last error (errno on this platform). An empty receive ring is reported as the "no more
 * items" error (EAGAIN on this platform).
 *
 * Adapter:  WintunCreateAdapter makes an adapter with the name and tunnel type; a NULL GUID lets
 *           the driver choose one. WintunOpenAdapter opens an existing one by name.
 *           WintunCloseAdapter removes what the adapter handle holds. WintunGetAdapterLUID gives
 *           the adapter's locally unique identifier.
 * Driver:   WintunGetRunningDriverVersion (0 when no driver runs), WintunDeleteDriver,
 *           WintunSetLogger (NULL: no logging; messages carry a 100 ns time stamp since 1601).
 * Session:  WintunStartSession with a ring capacity, a power of two from WINTUN_MIN_RING_CAPACITY
 *           to WINTUN_MAX_RING_CAPACITY. WintunEndSession ends it; a thread waiting on its read-wait
 *           event wakes (the event is left signalled), but the session may not be used afterwards.
 *           WintunGetReadWaitEvent gives the event that is signalled when a receive that found
 *           the ring empty may now find a packet (on this platform: a file descriptor, carried in
 *           the pointer, that is readable while signalled).
 * Packets:  WintunReceivePacket gives the next packet and its size, valid until
 *           WintunReleaseReceivePacket. WintunAllocateSendPacket reserves room for one packet of at
 *           most WINTUN_MAX_IP_PACKET_SIZE bytes (fails when the send ring is full);
 *           WintunSendPacket sends it and gives the room back. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WINTUN_MIN_RING_CAPACITY 0x20000u
#define WINTUN_MAX_RING_CAPACITY 0x4000000u
#define WINTUN_MAX_IP_PACKET_SIZE 0xFFFFu

typedef struct WintunAdapter* WINTUN_ADAPTER_HANDLE;
typedef struct WintunSession* WINTUN_SESSION_HANDLE;
typedef void* WINTUN_EVENT;
typedef uint16_t WINTUN_CHAR;
typedef int32_t WINTUN_BOOL;
typedef uint64_t WINTUN_LUID;

typedef struct {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} WINTUN_GUID;

typedef enum { WINTUN_LOG_INFO = 0, WINTUN_LOG_WARN = 1, WINTUN_LOG_ERR = 2 } WINTUN_LOGGER_LEVEL;

typedef void (*WINTUN_LOGGER_CALLBACK)(WINTUN_LOGGER_LEVEL level, uint64_t timestamp, const WINTUN_CHAR* message);

typedef WINTUN_ADAPTER_HANDLE (*WINTUN_CREATE_ADAPTER_FUNC)(const WINTUN_CHAR* name, const WINTUN_CHAR* tunnel_type,
                                                             const WINTUN_GUID* requested_guid);
typedef void (*WINTUN_CLOSE_ADAPTER_FUNC)(WINTUN_ADAPTER_HANDLE adapter);
typedef WINTUN_ADAPTER_HANDLE (*WINTUN_OPEN_ADAPTER_FUNC)(const WINTUN_CHAR* name);
typedef void (*WINTUN_GET_ADAPTER_LUID_FUNC)(WINTUN_ADAPTER_HANDLE adapter, WINTUN_LUID* luid);
typedef uint32_t (*WINTUN_GET_RUNNING_DRIVER_VERSION_FUNC)(void);
typedef WINTUN_BOOL (*WINTUN_DELETE_DRIVER_FUNC)(void);
typedef void (*WINTUN_SET_LOGGER_FUNC)(WINTUN_LOGGER_CALLBACK callback);
typedef WINTUN_SESSION_HANDLE (*WINTUN_START_SESSION_FUNC)(WINTUN_ADAPTER_HANDLE adapter, uint32_t capacity);
typedef void (*WINTUN_END_SESSION_FUNC)(WINTUN_SESSION_HANDLE session);
typedef WINTUN_EVENT (*WINTUN_GET_READ_WAIT_EVENT_FUNC)(WINTUN_SESSION_HANDLE session);
typedef uint8_t* (*WINTUN_RECEIVE_PACKET_FUNC)(WINTUN_SESSION_HANDLE session, uint32_t* packet_size);
typedef void (*WINTUN_RELEASE_RECEIVE_PACKET_FUNC)(WINTUN_SESSION_HANDLE session, const uint8_t* packet);
typedef uint8_t* (*WINTUN_ALLOCATE_SEND_PACKET_FUNC)(WINTUN_SESSION_HANDLE session, uint32_t packet_size);
typedef void (*WINTUN_SEND_PACKET_FUNC)(WINTUN_SESSION_HANDLE session, const uint8_t* packet);

#ifdef __cplusplus
}
#endif
