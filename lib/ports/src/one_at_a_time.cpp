// The batch reader and receiver of ports that have none of their own: one packet or datagram per
// turn, each wait raced against the cancellation token and given up when the token wins (the
// port's operation then finishes on its own; it owns everything it touches).
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <vector>

#include "vez/async/abandonable.hpp"
#include "vez/ports/transport.hpp"
#include "vez/ports/tun_device.hpp"

namespace vez {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

constexpr std::size_t kLargestPacket = 65535;

using SharedBuffer = std::shared_ptr<std::vector<std::uint8_t>>;

// The parameters are shares held by value in the coroutine frame, so device and buffer stay alive
// until `read_packet` finishes, even if the reader that started it is already destroyed. With
// references, an abandoned read could write into freed memory.
Task<TunResult<std::size_t>> read_into(std::shared_ptr<TunDevice> device, SharedBuffer buffer) {
  co_return co_await device->read_packet(*buffer);
}

Task<NetworkResult<Received>> receive_into(std::shared_ptr<Transport> transport, SharedBuffer buffer) {
  co_return co_await transport->receive(*buffer);
}

class OnePacketReader final : public PacketReader {
 public:
  OnePacketReader(std::shared_ptr<TunDevice> device, CancellationToken token)
      : device_(std::move(device)), token_(std::move(token)) {}

  Task<TunResult<void>> read(PacketBatch& batch) override {
    batch.clear();
    if (token_.is_cancelled()) co_return TunResult<void>{};
    // A fresh buffer when the last one went with an abandoned read.
    if (buffer_.use_count() != 1) buffer_ = std::make_shared<std::vector<std::uint8_t>>(kLargestPacket);
    // The result is a variant: index 0 means the token's wait finished first, index 1 holds the
    // outcome of the read.
    auto outcome = co_await (token_.wait() || detail::abandonable(read_into(device_, buffer_)));
    // Cancellation comes back as success with an empty batch, not as an error, so a caller must
    // check the batch or its token before going on.
    if (outcome.index() == 0 || !std::get<1>(outcome)) co_return TunResult<void>{};
    const TunResult<std::size_t>& read = *std::get<1>(outcome);
    if (!read) co_return std::unexpected(read.error());
    // The buffer keeps its full 65535 bytes, so only the part just filled is handed on: a read of
    // 1400 adds the first 1400 bytes.
    batch.add_copy(std::span(*buffer_).first(*read));
    co_return TunResult<void>{};
  }

 private:
  std::shared_ptr<TunDevice> device_;
  CancellationToken token_;
  SharedBuffer buffer_;  // shared with a pending read, which may outlive the wait for it
};

class OneDatagramReceiver final : public DatagramReceiver {
 public:
  OneDatagramReceiver(std::shared_ptr<Transport> transport, CancellationToken token)
      : transport_(std::move(transport)), token_(std::move(token)) {}

  Task<NetworkResult<void>> receive(PacketBatch& batch) override {
    batch.clear();
    if (token_.is_cancelled()) co_return NetworkResult<void>{};
    // The count is 0 on the first call and above 1 while an abandoned receive still holds its
    // share; both need a new buffer. Reusing a shared one would let the late datagram overwrite
    // the bytes of the current receive. At exactly 1 the buffer is reused.
    if (buffer_.use_count() != 1) buffer_ = std::make_shared<std::vector<std::uint8_t>>(kLargestPacket);
    auto outcome = co_await (token_.wait() || detail::abandonable(receive_into(transport_, buffer_)));
    if (outcome.index() == 0 || !std::get<1>(outcome)) co_return NetworkResult<void>{};
    const NetworkResult<Received>& received = *std::get<1>(outcome);
    if (!received) co_return std::unexpected(received.error());
    batch.add_copy(std::span(*buffer_).first(received->size), received->source);
    co_return NetworkResult<void>{};
  }

 private:
  std::shared_ptr<Transport> transport_;
  CancellationToken token_;
  SharedBuffer buffer_;
};

// Writes with the device's `write_packet`.
class DeviceWriter final : public PacketWriter {
 public:
  // Keeps a plain reference, unlike the readers with their shares, so the device must outlive the
  // writer.
  explicit DeviceWriter(TunDevice& device) : device_(device) {}
  Task<TunResult<void>> write(std::span<const std::uint8_t> packet) override { return device_.write_packet(packet); }

 private:
  TunDevice& device_;
};

}  // namespace

// Gives at most one reader, and an empty list when `batch_reader` returns null; the fallback to
// `OnePacketReader` happens only in `open_packet_reader`.
std::vector<std::unique_ptr<PacketReader>> TunDevice::batch_readers(CancellationToken token) {
  std::vector<std::unique_ptr<PacketReader>> readers;
  if (auto own = batch_reader(std::move(token))) readers.push_back(std::move(own));
  return readers;
}

std::unique_ptr<PacketWriter> TunDevice::packet_writer() { return std::make_unique<DeviceWriter>(*this); }

std::unique_ptr<PacketReader> open_packet_reader(std::shared_ptr<TunDevice> device, CancellationToken token) {
  // The token is passed on without a move here because the fallback below still needs it.
  if (auto own = device->batch_reader(token)) return own;
  return std::make_unique<OnePacketReader>(std::move(device), std::move(token));
}

std::unique_ptr<DatagramReceiver> open_datagram_receiver(std::shared_ptr<Transport> transport,
                                                         CancellationToken token) {
  if (auto own = transport->batch_receiver(token)) return own;
  return std::make_unique<OneDatagramReceiver>(std::move(transport), std::move(token));
}

// Sends strictly in order, each send finishing before the next starts. A failure is stored in that
// datagram's `outcome` and does not stop the loop: if the second of three fails, the third is
// still sent. The span's storage must stay valid until the task completes.
Task<void> Transport::send_batch(std::span<OutgoingDatagram> datagrams) {
  for (OutgoingDatagram& datagram : datagrams) {
    datagram.outcome = co_await send_to(datagram.bytes, datagram.destination);
  }
}

}  // namespace vez
