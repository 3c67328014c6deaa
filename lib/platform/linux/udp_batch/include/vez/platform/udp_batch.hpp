#pragma once
// Several UDP datagrams per system call on a non-blocking IPv4 or IPv6 UDP socket.
//
// - `receive_datagrams` takes the datagrams that are waiting now (at most one per room) with one
//   recvmmsg; each lands at the start of its room, cut to the room's size.
// - `send_datagrams` sends datagrams in their order with sendmmsg. Runs of datagrams to the same
//   destination with the same length (the last of a run may be shorter) go out as one message that
//   the kernel cuts into datagrams (UDP segmentation offload) where the kernel and the path allow
//   it; elsewhere each datagram is one message. Each datagram gets its own outcome: 0 when sent,
//   or the system's error number.
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

#include "vez/domain/endpoint.hpp"

namespace vez::platform {

struct DatagramRoom {
  std::span<std::uint8_t> room;
  std::size_t length = 0;  // set on receipt
  Endpoint source;         // set on receipt
};

// How many rooms were filled (0 when nothing waits), or the system's error.
struct ReceiveOutcome {
  std::size_t received = 0;
  std::error_code error;
};
ReceiveOutcome receive_datagrams(int fd, std::span<DatagramRoom> rooms);

struct DatagramToSend {
  std::span<const std::uint8_t> bytes;
  Endpoint destination;
  int error = 0;  // set when handled
};

// Sends from the first datagram on; returns the index of the first one left unsent because the
// socket's send buffer is full (the caller waits for room and goes on from there), or the count
// when every datagram was handled.
std::size_t send_datagrams(int fd, std::span<DatagramToSend> datagrams);

// A duplicate of `fd` (closed on exec), or -1 with errno set.
int duplicate_descriptor(int fd);

}  // namespace vez::platform
