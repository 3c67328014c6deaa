#pragma once
// Several UDP datagrams per system call on a non-blocking IPv4 or IPv6 UDP socket, with the
// system's UDP offloads where it has them. Each system's folder tells the calls it makes.
//
// - `tune_socket` gives the socket large receive and send buffers and turns on receive coalescing
//   where the system has it.
// - `receive_datagrams` takes the datagrams that are waiting now, as many per call as the system
//   allows. Each room gets one message: a single datagram, cut to the room's size, or, with
//   coalescing on, a run of datagrams from one source that the system joined (all of
//   `segment_size` bytes but the last, which may be shorter). `for_each_datagram` splits a room
//   back into its datagrams.
// - `send_datagrams` sends datagrams in their order. Runs of datagrams to the same destination with
//   the same length (the last of a run may be shorter) go out as one message that the system cuts
//   into datagrams (UDP segmentation offload) where the system and the path allow it; elsewhere
//   each datagram is one message. Each datagram gets its own outcome: 0 when sent, or the system's
//   error number. A refusal of the offload is kept per socket in its `SendOffload`, and the
//   datagrams it concerned go out one per message.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <system_error>

#include "vez/domain/endpoint.hpp"
#include "vez/platform/native_socket.hpp"

namespace vez::platform {

// What `tune_socket` achieved. The buffer sizes are as the system reports them (Linux counts its
// own bookkeeping in, so it reports about twice what was asked).
struct SocketTuning {
  int receive_buffer = 0;
  int send_buffer = 0;
  bool forced = false;      // both buffers were set past the system's limit
  bool coalescing = false;  // receives may hand over runs of datagrams joined by the system
};

// Asks for `buffer_bytes` of receive and of send buffer (forced past the system's limit where the
// process may), then for receive coalescing. What the system refuses stays as it was; the socket
// works either way.
SocketTuning tune_socket(NativeSocket socket, int buffer_bytes);

struct DatagramRoom {
  std::span<std::uint8_t> room;
  std::size_t length = 0;        // set on receipt: the bytes written at the start of the room
  std::size_t segment_size = 0;  // set on receipt: each datagram's size; `length` unless joined
  Endpoint source;               // set on receipt
};

// How many rooms were filled (0 when nothing waits), or the system's error.
struct ReceiveOutcome {
  std::size_t received = 0;
  std::error_code error;
};
ReceiveOutcome receive_datagrams(NativeSocket socket, std::span<DatagramRoom> rooms);

// Calls `each(offset, size)` for every datagram a filled room holds, in order: one call for a
// single datagram (an empty one included), one per segment for a joined run.
template <typename Each>
void for_each_datagram(const DatagramRoom& room, Each each) {
  if (room.segment_size == 0 || room.segment_size >= room.length) {
    each(std::size_t{0}, room.length);
    return;
  }
  for (std::size_t offset = 0; offset < room.length; offset += room.segment_size) {
    each(offset, room.length - offset < room.segment_size ? room.length - offset : room.segment_size);
  }
}

// The segmentation offload state of one socket: on until the system refuses it. Any thread may
// send with it at the same time.
class SendOffload {
 public:
  // False once the system lacks segmentation altogether.
  bool available() const { return available_.load(std::memory_order_relaxed); }
  // Where a system could take a segmented message without cutting it (as one datagram), it first
  // shows per socket that it segments; true once it has.
  bool confirmed() const { return confirmed_.load(std::memory_order_relaxed); }
  void confirm() { confirmed_.store(true, std::memory_order_relaxed); }
  // Datagrams of at least this size are no longer grouped: the path refused such a segment size.
  std::size_t refused_size() const { return refused_size_.load(std::memory_order_relaxed); }

  void give_up() { available_.store(false, std::memory_order_relaxed); }
  void refuse_size(std::size_t size) {
    std::size_t current = refused_size_.load(std::memory_order_relaxed);
    while (size < current && !refused_size_.compare_exchange_weak(current, size, std::memory_order_relaxed)) {
    }
  }

 private:
  std::atomic<bool> available_{true};
  std::atomic<bool> confirmed_{false};
  std::atomic<std::size_t> refused_size_{std::numeric_limits<std::size_t>::max()};
};

struct DatagramToSend {
  std::span<const std::uint8_t> bytes;
  Endpoint destination;
  int error = 0;  // set when handled
};

// Sends from the first datagram on; returns the index of the first one left unsent because the
// socket's send buffer is full (the caller waits for room and goes on from there), or the count
// when every datagram was handled.
std::size_t send_datagrams(NativeSocket socket, std::span<DatagramToSend> datagrams, SendOffload& offload);

// A second handle of `socket` (not inherited by child programs), or nothing when the system
// refuses one.
std::optional<NativeSocket> duplicate_socket(NativeSocket socket);

// Closes a handle that `duplicate_socket` gave.
void close_socket(NativeSocket socket);

}  // namespace vez::platform
