// A Wintun-compatible driver library for tests, over an in-memory ring: what a session sends comes
// back as what it receives, in order, so a test sees both rings through the fourteen exports.
// Built once whole (wintun.dll, beside the tests) and once without WintunSendPacket.
//
// Errors go where the real driver leaves them, in the thread's last error: ERROR_NO_MORE_ITEMS for
// an empty receive ring, ERROR_BUFFER_OVERFLOW for a full send ring, ERROR_INVALID_PARAMETER for
// a refused name, capacity or size, ERROR_HANDLE_EOF for every receive and send once the test has
// taken the adapter away (VezTestRemoveAdapter, as when it is disabled or removed).
#include <windows.h>

#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <vector>

#include "vez/wintun/wintun_abi.h"

#define EXPORT extern "C" __declspec(dllexport)

struct WintunAdapter {
  std::vector<WINTUN_CHAR> name;
};

struct WintunSession {
  HANDLE read_event = nullptr;  // manual reset: set while the receive ring may hold a packet
  std::uint32_t capacity = 0;
  std::mutex mutex;  // guards the three lists and `in_flight`
  std::deque<std::vector<std::uint8_t>> receive_ring;
  std::list<std::vector<std::uint8_t>> received;   // handed out until released
  std::list<std::vector<std::uint8_t>> allocated;  // send packets not yet sent
  std::size_t in_flight = 0;                       // bytes of the send ring in use
  bool gone = false;                               // the adapter was taken away
};

namespace {

WINTUN_LOGGER_CALLBACK logger = nullptr;

std::mutex sessions_mutex;  // guards `sessions`
std::vector<WintunSession*> sessions;

void log_info(const wchar_t* text) {
  if (logger != nullptr) logger(WINTUN_LOG_INFO, 0, reinterpret_cast<const WINTUN_CHAR*>(text));
}

template <typename List>
typename List::iterator find_packet(List& list, const std::uint8_t* packet) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->data() == packet) return it;
  }
  return list.end();
}

}  // namespace

// The GUID the last creation asked for (all zero for none), for the tests.
WINTUN_GUID g_requested_guid{};

EXPORT BOOL VezTestRequestedGuid(WINTUN_GUID* guid) {
  *guid = g_requested_guid;
  return TRUE;
}

// Takes the adapter away from every live session: from now on their receives and sends fail with
// the driver's end of file, and a thread waiting on a read-wait event wakes.
EXPORT BOOL VezTestRemoveAdapter() {
  std::lock_guard lock(sessions_mutex);
  for (WintunSession* session : sessions) {
    {
      std::lock_guard session_lock(session->mutex);
      session->gone = true;
    }
    ::SetEvent(session->read_event);
  }
  return TRUE;
}

EXPORT WINTUN_ADAPTER_HANDLE WintunCreateAdapter(const WINTUN_CHAR* name, const WINTUN_CHAR* tunnel_type,
                                                 const WINTUN_GUID* requested_guid) {
  g_requested_guid = requested_guid != nullptr ? *requested_guid : WINTUN_GUID{};
  if (name == nullptr || name[0] == 0 || tunnel_type == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* adapter = new WintunAdapter;
  for (const WINTUN_CHAR* c = name; *c != 0; ++c) adapter->name.push_back(*c);
  adapter->name.push_back(0);
  log_info(L"adapter created");
  return adapter;
}

EXPORT void WintunCloseAdapter(WINTUN_ADAPTER_HANDLE adapter) { delete adapter; }

EXPORT WINTUN_ADAPTER_HANDLE WintunOpenAdapter(const WINTUN_CHAR*) {
  ::SetLastError(ERROR_FILE_NOT_FOUND);
  return nullptr;
}

EXPORT void WintunGetAdapterLUID(WINTUN_ADAPTER_HANDLE, WINTUN_LUID* luid) { *luid = 1; }

EXPORT uint32_t WintunGetRunningDriverVersion(void) { return 0x000E0001; }

EXPORT WINTUN_BOOL WintunDeleteDriver(void) { return 1; }

EXPORT void WintunSetLogger(WINTUN_LOGGER_CALLBACK callback) { logger = callback; }

EXPORT WINTUN_SESSION_HANDLE WintunStartSession(WINTUN_ADAPTER_HANDLE adapter, uint32_t capacity) {
  const bool power_of_two = capacity != 0 && (capacity & (capacity - 1)) == 0;
  if (adapter == nullptr || !power_of_two || capacity < WINTUN_MIN_RING_CAPACITY ||
      capacity > WINTUN_MAX_RING_CAPACITY) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* session = new WintunSession;
  session->read_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  session->capacity = capacity;
  std::lock_guard lock(sessions_mutex);
  sessions.push_back(session);
  return session;
}

EXPORT void WintunEndSession(WINTUN_SESSION_HANDLE session) {
  {
    std::lock_guard lock(sessions_mutex);
    std::erase(sessions, session);
  }
  // A thread still waiting on the read-wait event wakes; the event is left signalled.
  ::SetEvent(session->read_event);
  ::CloseHandle(session->read_event);
  delete session;
}

EXPORT WINTUN_EVENT WintunGetReadWaitEvent(WINTUN_SESSION_HANDLE session) { return session->read_event; }

EXPORT uint8_t* WintunReceivePacket(WINTUN_SESSION_HANDLE session, uint32_t* packet_size) {
  std::lock_guard lock(session->mutex);
  if (session->gone) {
    ::SetLastError(ERROR_HANDLE_EOF);
    return nullptr;
  }
  if (session->receive_ring.empty()) {
    ::ResetEvent(session->read_event);
    ::SetLastError(ERROR_NO_MORE_ITEMS);
    return nullptr;
  }
  session->received.push_back(std::move(session->receive_ring.front()));
  session->receive_ring.pop_front();
  *packet_size = static_cast<uint32_t>(session->received.back().size());
  return session->received.back().data();
}

EXPORT void WintunReleaseReceivePacket(WINTUN_SESSION_HANDLE session, const uint8_t* packet) {
  std::lock_guard lock(session->mutex);
  if (auto it = find_packet(session->received, packet); it != session->received.end()) session->received.erase(it);
}

EXPORT uint8_t* WintunAllocateSendPacket(WINTUN_SESSION_HANDLE session, uint32_t packet_size) {
  if (packet_size == 0 || packet_size > WINTUN_MAX_IP_PACKET_SIZE) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard lock(session->mutex);
  if (session->gone) {
    ::SetLastError(ERROR_HANDLE_EOF);
    return nullptr;
  }
  if (session->in_flight + packet_size > session->capacity) {
    ::SetLastError(ERROR_BUFFER_OVERFLOW);
    return nullptr;
  }
  session->in_flight += packet_size;
  session->allocated.emplace_back(packet_size);
  return session->allocated.back().data();
}

#ifndef VEZ_TEST_DRIVER_WITHOUT_SEND
EXPORT void WintunSendPacket(WINTUN_SESSION_HANDLE session, const uint8_t* packet) {
  {
    std::lock_guard lock(session->mutex);
    auto it = find_packet(session->allocated, packet);
    if (it == session->allocated.end()) return;
    // Sent is received: the packet goes round to the receive ring, and its room is free again.
    session->in_flight -= it->size();
    session->receive_ring.push_back(std::move(*it));
    session->allocated.erase(it);
  }
  ::SetEvent(session->read_event);
}
#endif
