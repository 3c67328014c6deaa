// Windows: Winsock has no call that moves several messages at once, so a batch is one call per
// message on the non-blocking socket (which the caller sets up; nothing else keeps a receive from
// waiting). WSARecvMsg receives, for the source and for the segment size of a run the system
// joined (UDP_RECV_MAX_COALESCED_SIZE on the socket, UDP_COALESCED_INFO with each message);
// WSASendTo sends single datagrams, and WSASendMsg a run with its segment size (UDP_SEND_MSG_SIZE)
// once the socket has shown that the system segments. Buffers are SO_RCVBUF / SO_SNDBUF, which
// Windows does not cap. Wine 8 refuses both UDP options (WSAEINVAL), and its WSASendMsg ignores a
// segment size and sends the whole run as one datagram: there everything takes the plain path.
#include "vez/platform/udp_batch.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include "datagram_runs.hpp"

namespace vez::platform {
namespace {

// The UDP-level options and control messages of Windows 10's UDP offloads (ws2ipdef.h, which
// mingw-w64's headers do not carry yet).
constexpr int kUdpSendMessageSize = 2;         // UDP_SEND_MSG_SIZE, a DWORD: the segment size
constexpr int kUdpReceiveMaxCoalesced = 3;     // UDP_RECV_MAX_COALESCED_SIZE, a DWORD
constexpr int kUdpCoalescedInfo = 3;           // UDP_COALESCED_INFO, a DWORD: the segment size

constexpr std::size_t kSegmentsPerMessage = 64;
constexpr std::size_t kLargestMessage = 65000;  // below the largest UDP payload, headers included
constexpr DWORD kLargestCoalesced = 65535;

SOCKET as_socket(NativeSocket socket) { return static_cast<SOCKET>(socket); }

int buffer_size(SOCKET socket, int option) {
  int bytes = 0;
  int length = sizeof bytes;
  if (::getsockopt(socket, SOL_SOCKET, option, reinterpret_cast<char*>(&bytes), &length) != 0) return 0;
  return bytes;
}

// WSARecvMsg is an extension of the provider, asked for once; null where there is none.
LPFN_WSARECVMSG receive_message_function(SOCKET socket) {
  static const LPFN_WSARECVMSG found = [socket] {
    LPFN_WSARECVMSG function = nullptr;
    GUID id = WSAID_WSARECVMSG;
    DWORD bytes = 0;
    if (::WSAIoctl(socket, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &function, sizeof function, &bytes,
                   nullptr, nullptr) != 0) {
      return LPFN_WSARECVMSG{nullptr};
    }
    return function;
  }();
  return found;
}

// One message into `room`: 0, or the Winsock error. A datagram longer than the room is cut to it.
int receive_one(SOCKET socket, LPFN_WSARECVMSG receive_message, DatagramRoom& room) {
  WSABUF buffer{static_cast<ULONG>(std::min<std::size_t>(room.room.size(), ULONG_MAX)),
                reinterpret_cast<char*>(room.room.data())};
  DWORD received = 0;
  int name_length = static_cast<int>(room.source.capacity());
  std::size_t segment_size = 0;
  int error = 0;
  if (receive_message != nullptr) {
    alignas(WSACMSGHDR) std::array<char, WSA_CMSG_SPACE(sizeof(DWORD))> control{};
    WSAMSG message{};
    message.name = room.source.data();
    message.namelen = name_length;
    message.lpBuffers = &buffer;
    message.dwBufferCount = 1;
    message.Control = WSABUF{static_cast<ULONG>(control.size()), control.data()};
    if (receive_message(socket, &message, &received, nullptr, nullptr) != 0) error = ::WSAGetLastError();
    name_length = message.namelen;
    if (error == 0) {
      for (WSACMSGHDR* part = WSA_CMSG_FIRSTHDR(&message); part != nullptr; part = WSA_CMSG_NXTHDR(&message, part)) {
        if (part->cmsg_level != IPPROTO_UDP || part->cmsg_type != kUdpCoalescedInfo) continue;
        DWORD segment = 0;
        std::memcpy(&segment, WSA_CMSG_DATA(part), sizeof segment);
        segment_size = segment;
      }
    }
  } else {
    DWORD flags = 0;
    if (::WSARecvFrom(socket, &buffer, 1, &received, &flags, room.source.data(), &name_length, nullptr, nullptr) != 0) {
      error = ::WSAGetLastError();
    }
  }
  if (error == WSAEMSGSIZE) {
    received = buffer.len;  // the room is full with the start of the datagram, the rest is gone
    error = 0;
  }
  if (error != 0) return error;
  room.length = received;
  room.segment_size = segment_size > 0 ? segment_size : room.length;
  room.source.resize(static_cast<std::size_t>(name_length));
  return 0;
}

// Sends the datagrams of `run` as one message that the system cuts into segments of the first's
// size: 0, or the Winsock error.
int send_run(SOCKET socket, std::span<const DatagramToSend> run) {
  std::array<WSABUF, kSegmentsPerMessage> buffers{};
  for (std::size_t k = 0; k < run.size(); ++k) {
    buffers[k] = WSABUF{static_cast<ULONG>(run[k].bytes.size()),
                        reinterpret_cast<char*>(const_cast<std::uint8_t*>(run[k].bytes.data()))};
  }
  alignas(WSACMSGHDR) std::array<char, WSA_CMSG_SPACE(sizeof(DWORD))> control{};
  auto* part = reinterpret_cast<WSACMSGHDR*>(control.data());
  part->cmsg_len = WSA_CMSG_LEN(sizeof(DWORD));
  part->cmsg_level = IPPROTO_UDP;
  part->cmsg_type = kUdpSendMessageSize;
  const auto segment = static_cast<DWORD>(run[0].bytes.size());
  std::memcpy(WSA_CMSG_DATA(part), &segment, sizeof segment);
  WSAMSG message{};
  message.name = const_cast<sockaddr*>(run[0].destination.data());
  message.namelen = static_cast<int>(run[0].destination.size());
  message.lpBuffers = buffers.data();
  message.dwBufferCount = static_cast<DWORD>(run.size());
  message.Control = WSABUF{static_cast<ULONG>(control.size()), control.data()};
  DWORD sent = 0;
  return ::WSASendMsg(socket, &message, 0, &sent, nullptr, nullptr) == 0 ? 0 : ::WSAGetLastError();
}

int send_one(SOCKET socket, const DatagramToSend& datagram) {
  WSABUF buffer{static_cast<ULONG>(datagram.bytes.size()),
                reinterpret_cast<char*>(const_cast<std::uint8_t*>(datagram.bytes.data()))};
  DWORD sent = 0;
  return ::WSASendTo(socket, &buffer, 1, &sent, 0, datagram.destination.data(),
                     static_cast<int>(datagram.destination.size()), nullptr, nullptr) == 0
             ? 0
             : ::WSAGetLastError();
}

// True once the socket shows that the system segments sends; gives the offload up where it does
// not. A system without the option would send a run as one datagram, so nothing is grouped
// before this.
bool segments(SOCKET socket, SendOffload& offload) {
  if (offload.confirmed()) return true;
  DWORD size = 0;
  int length = sizeof size;
  if (::getsockopt(socket, IPPROTO_UDP, kUdpSendMessageSize, reinterpret_cast<char*>(&size), &length) != 0) {
    offload.give_up();
    return false;
  }
  offload.confirm();
  return true;
}

}  // namespace

SocketTuning tune_socket(NativeSocket handle, int buffer_bytes) {
  const SOCKET socket = as_socket(handle);
  SocketTuning tuning;
  (void)::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&buffer_bytes), sizeof buffer_bytes);
  (void)::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&buffer_bytes), sizeof buffer_bytes);
  tuning.receive_buffer = buffer_size(socket, SO_RCVBUF);
  tuning.send_buffer = buffer_size(socket, SO_SNDBUF);
  // A send to a port where nobody listens would otherwise end a later receive with WSAECONNRESET.
  BOOL report = FALSE;
  DWORD bytes = 0;
  (void)::WSAIoctl(socket, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &bytes, nullptr, nullptr);
  const DWORD coalesced = kLargestCoalesced;
  tuning.coalescing = receive_message_function(socket) != nullptr &&
                      ::setsockopt(socket, IPPROTO_UDP, kUdpReceiveMaxCoalesced,
                                   reinterpret_cast<const char*>(&coalesced), sizeof coalesced) == 0;
  return tuning;
}

ReceiveOutcome receive_datagrams(NativeSocket handle, std::span<DatagramRoom> rooms) {
  const SOCKET socket = as_socket(handle);
  const LPFN_WSARECVMSG receive_message = receive_message_function(socket);
  std::size_t filled = 0;
  while (filled < rooms.size()) {
    const int error = receive_one(socket, receive_message, rooms[filled]);
    if (error == 0) {
      ++filled;
      continue;
    }
    if (error == WSAECONNRESET || error == WSAENETRESET) continue;  // an earlier send's ICMP report
    if (error == WSAEWOULDBLOCK || filled > 0) break;  // a later receive reports any other error again
    return {0, std::error_code(error, std::system_category())};
  }
  return {filled, {}};
}

std::size_t send_datagrams(NativeSocket handle, std::span<DatagramToSend> datagrams, SendOffload& offload) {
  const SOCKET socket = as_socket(handle);
  std::size_t next = 0;
  while (next < datagrams.size()) {
    std::size_t run = 1;
    if (offload.available() && datagrams.size() - next > 1) {
      run = segment_run(datagrams, next, offload.refused_size(), kSegmentsPerMessage, kLargestMessage);
      if (run > 1 && !segments(socket, offload)) run = 1;
    }
    const int error = run > 1 ? send_run(socket, datagrams.subspan(next, run)) : send_one(socket, datagrams[next]);
    if (error == WSAEWOULDBLOCK) return next;
    if (run > 1 && error != 0) {
      // Send this run again without segmentation; stop grouping where the system or path refuses.
      if (error == WSAEINVAL || error == WSAEOPNOTSUPP || error == WSAENOPROTOOPT) {
        offload.give_up();
        continue;
      }
      if (error == WSAEMSGSIZE) {
        offload.refuse_size(datagrams[next].bytes.size());
        continue;
      }
    }
    for (std::size_t k = 0; k < run; ++k) datagrams[next + k].error = error;
    next += run;
  }
  return next;
}

std::optional<NativeSocket> duplicate_socket(NativeSocket handle) {
  WSAPROTOCOL_INFOW info{};
  if (::WSADuplicateSocketW(as_socket(handle), ::GetCurrentProcessId(), &info) != 0) return std::nullopt;
  const SOCKET copy = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (copy == INVALID_SOCKET) return std::nullopt;
  return static_cast<NativeSocket>(copy);
}

void close_socket(NativeSocket handle) { ::closesocket(as_socket(handle)); }

}  // namespace vez::platform
