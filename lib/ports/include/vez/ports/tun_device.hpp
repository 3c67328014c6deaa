#pragma once
// The virtual adapter as the packet pipeline sees it: IP packets in and out. The adapter manager
// (lib/wintun) implements it.
//
// The egress loop reads through a `PacketReader`, which hands over every packet the adapter holds
// at once (see `open_packet_reader`); `read_packet` is the one-packet form.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vez/async/cancellation_token.hpp"
#include "vez/async/task.hpp"
#include "vez/domain/errors.hpp"
#include "vez/ports/packet_batch.hpp"

namespace vez {

// The adapter reads of one loop.
class PacketReader {
 public:
  virtual ~PacketReader() = default;
  // Clears `batch`, waits until the adapter holds at least one packet and moves the packets it
  // holds (at most the batch's capacity) into it, oldest first. Once the reader's cancellation
  // token is cancelled it returns at once with an empty batch and success.
  virtual Task<TunResult<void>> read(PacketBatch& batch) = 0;
};

// The adapter writes of one loop (one thread at a time).
class PacketWriter {
 public:
  virtual ~PacketWriter() = default;
  // As `TunDevice::write_packet`.
  virtual Task<TunResult<void>> write(std::span<const std::uint8_t> packet) = 0;
};

class TunDevice {
 public:
  virtual ~TunDevice() = default;
  // No effect; nothing calls it.
  virtual TunResult<void> prepare() = 0;
  // Waits for the next IP packet and writes it at the start of `buffer`; its length.
  virtual Task<TunResult<std::size_t>> read_packet(std::span<std::uint8_t> buffer) = 0;
  // Hands one IP packet to the adapter.
  virtual Task<TunResult<void>> write_packet(std::span<const std::uint8_t> packet) = 0;
  // A reader of its own, woken by `token`, that must be used on one strand (or one-thread
  // executor) and must not outlive the device; none when the device has no batch reads of its own.
  virtual std::unique_ptr<PacketReader> batch_reader(CancellationToken token) {
    (void)token;
    return nullptr;
  }
  // Readers of their own, one per queue of the device, for as many loops reading at once; each as
  // `batch_reader`'s. A flow's packets come out of one queue. The default: `batch_reader`'s alone,
  // or none.
  virtual std::vector<std::unique_ptr<PacketReader>> batch_readers(CancellationToken token);
  // A writer for one loop, which may keep what it needs between writes (the default writes with
  // `write_packet`); it must not outlive the device.
  virtual std::unique_ptr<PacketWriter> packet_writer();
};

// The device's own batch reader, or else one that reads a packet per turn with `read_packet` and
// gives that read up (leaving it to finish on its own) when `token` is cancelled.
std::unique_ptr<PacketReader> open_packet_reader(std::shared_ptr<TunDevice> device, CancellationToken token);

}  // namespace vez
