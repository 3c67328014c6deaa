#include "vez/pipeline/egress_loop.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "vez/async/cancellable_pause.hpp"
#include "endpoint_text.hpp"
#include "vez/logging/log.hpp"
#include "vez/logging/log_targets.hpp"
#include "vez/pipeline/local_name_answers.hpp"

namespace vez {
namespace {

constexpr std::size_t kReadBufferSize = 65535;
// Packets taken from the adapter per read at most.
constexpr std::size_t kBatchCapacity = 64;
constexpr std::size_t kMinimumPacket = 20;

// Broadcast or multicast: only chooses the level of the unroutable-packet lines.
bool is_broadcast_or_multicast(std::span<const std::uint8_t> packet) {
  return (packet[16] >> 4) == 14 || packet[19] == 255;
}

// Which of the three paths a packet takes (they differ in their log lines).
enum class Path { DirectActive, Relay, DirectFallback };

// A sealed packet waiting for the batch's send, with what its log line needs.
struct Pending {
  VpnIp destination;
  std::size_t length;
  Path path;
};

// The packets of one batch on their way out: sealed into slots of one buffer that lives as long
// as the loop, sent together, and logged in their order once sent.
class OutgoingPackets {
 public:
  // The memory is not filled in advance: only the parts of slots that datagrams use are touched.
  explicit OutgoingPackets(std::size_t capacity)
      : storage_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity * kSealedSlot)) {
    datagrams_.reserve(capacity);
    pending_.reserve(capacity);
  }

  // Seals the packet for the peer into the next slot; the sealing failure, if any.
  std::optional<NetworkError> add(const SendPacketUseCase& send, const PeerId& peer,
                                  std::span<const std::uint8_t> packet, const VpnIp& destination,
                                  const Endpoint& target, Path path) {
    const std::span<std::uint8_t> room(storage_.get() + datagrams_.size() * kSealedSlot, kSealedSlot);
    const auto sealed = send.seal(peer, packet, room);
    if (!sealed) return sealed.error();
    datagrams_.push_back(OutgoingDatagram{room.first(*sealed), target, {}});
    pending_.push_back(Pending{destination, packet.size(), path});
    return std::nullopt;
  }

  // Sends what is waiting and logs each packet's outcome in order.
  Task<void> flush(const SendPacketUseCase& send) {
    if (datagrams_.empty()) co_return;
    co_await send.send_all(datagrams_);
    for (std::size_t i = 0; i < datagrams_.size(); ++i) {
      const OutgoingDatagram& datagram = datagrams_[i];
      const Pending& packet = pending_[i];
      if (!datagram.outcome) {
        log_failure(datagram.destination, packet.path, datagram.outcome.error());
      } else if (packet.path == Path::Relay) {
        log::info(log::kEventLoopTarget, "Sent VPN packet of len {} to {} via Relay UDP {}", packet.length, packet.destination,
                  detail::endpoint_text(datagram.destination));
      } else {
        log::info(log::kEventLoopTarget, "Sent VPN packet of len {} to {} directly via UDP {}", packet.length, packet.destination,
                  detail::endpoint_text(datagram.destination));
      }
    }
    datagrams_.clear();
    pending_.clear();
  }

  static void log_failure(const Endpoint& target, Path path, const NetworkError& error) {
    switch (path) {
      case Path::DirectActive:
        log::error(log::kEventLoopTarget, "Failed to send packet to {}: {}", detail::endpoint_text(target), error);
        break;
      case Path::Relay:
        log::error(log::kEventLoopTarget, "Failed to send packet to relay {}: {}", detail::endpoint_text(target), error);
        break;
      case Path::DirectFallback:
        log::error(log::kEventLoopTarget, "Failed to send packet directly to {}: {}", detail::endpoint_text(target), error);
        break;
    }
  }

 private:
  // The largest packet and the 92 bytes that sealing adds.
  static constexpr std::size_t kSealedSlot = kReadBufferSize + 92;

  std::unique_ptr<std::uint8_t[]> storage_;
  std::vector<OutgoingDatagram> datagrams_;
  std::vector<Pending> pending_;
};

// Routes one packet and adds it to the batch's sends. A packet that is dropped is logged at once,
// after the sends before it have gone out, so that the log keeps the packets' order.
Task<void> route(std::span<const std::uint8_t> packet, const RoutingTable& table, const SendPacketUseCase& send,
                 OutgoingPackets& outgoing) {
  const VpnIp destination({packet[16], packet[17], packet[18], packet[19]});
  const bool group = is_broadcast_or_multicast(packet);
  const auto endpoint = table.get_endpoint(destination);
  if (!endpoint) {
    co_await outgoing.flush(send);
    if (group) {
      log::debug(log::kEventLoopTarget, "No route found for broadcast/multicast packet destined to {}", destination);
    } else {
      log::info(log::kEventLoopTarget, "No route found for packet destined to {}", destination);
    }
    co_return;
  }
  const auto peer = table.get_peer_id(destination);
  if (!peer) {
    co_await outgoing.flush(send);
    if (group) {
      log::debug(log::kEventLoopTarget, "No peer found for broadcast/multicast packet destined to {}", destination);
    } else {
      log::info(log::kEventLoopTarget, "No peer found for packet destined to {}", destination);
    }
    co_return;
  }
  Path path = Path::DirectFallback;
  Endpoint target = *endpoint;
  if (table.is_direct_active(*peer)) {
    path = Path::DirectActive;
  } else if (const auto relay = table.get_relay_endpoint()) {
    path = Path::Relay;
    target = *relay;
  }
  if (const auto failed = outgoing.add(send, *peer, packet, destination, target, path)) {
    co_await outgoing.flush(send);
    OutgoingPackets::log_failure(target, path, *failed);
  }
}

// The loop itself. `reader` refers to `device` and goes before it.
Task<void> run_egress(std::shared_ptr<TunDevice> device, CancellationToken token, RoutingTable routing_table,
                      std::shared_ptr<SendPacketUseCase> send_use_case, std::unique_ptr<PacketReader> reader) {
  PacketBatch batch(kBatchCapacity, kReadBufferSize);
  OutgoingPackets outgoing(kBatchCapacity);

  // The token is checked first in every turn, so a cancelled loop never waits for traffic again;
  // a wait under way is ended by the reader when the token is cancelled.
  while (!token.is_cancelled()) {
    const auto read = co_await reader->read(batch);
    if (!read) {
      log::error(log::kEventLoopTarget, "Tunnel read error: {}", read.error());
      co_await detail::pause_unless_cancelled(token, detail::error_backoff);
      continue;
    }
    // Every packet of the batch is handled, in order, before the next read.
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const auto packet = batch.bytes(i);
      if (packet.size() < kMinimumPacket || (packet[0] >> 4) != 4) continue;
      if (find_local_name_query(packet)) {
        co_await outgoing.flush(*send_use_case);
        if (co_await answer_local_name_query(packet, routing_table, *device)) continue;
      }
      co_await route(packet, routing_table, *send_use_case, outgoing);
    }
    co_await outgoing.flush(*send_use_case);
  }
  reader.reset();
  log::info(log::kEventLoopTarget, "Egress loop shutting down");
}

}  // namespace

Task<void> egress_loop(std::shared_ptr<TunDevice> device, CancellationToken token, RoutingTable routing_table,
                       std::shared_ptr<SendPacketUseCase> send_use_case, std::unique_ptr<PacketReader> reader) {
  log::info(log::kEventLoopTarget, "Egress loop started");
  if (!reader) reader = open_packet_reader(device, token);
  return run_egress(std::move(device), std::move(token), std::move(routing_table), std::move(send_use_case),
                    std::move(reader));
}

}  // namespace vez
