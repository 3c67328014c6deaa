#include "vez/pipeline/egress_loop.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "vez/async/cancellable_pause.hpp"
#include "vez/async/helper_thread.hpp"
#include "endpoint_text.hpp"
#include "vez/logging/log.hpp"
#include "vez/logging/log_targets.hpp"
#include "vez/pipeline/local_name_answers.hpp"

namespace vez {
namespace {

constexpr std::size_t kReadBufferSize = 65535;
// Packets taken from the adapter per read at most.
constexpr std::size_t kAdapterBatchCapacity = 64;
constexpr std::size_t kMinimumPacket = 20;

// Broadcast or multicast: only chooses the level of the unroutable-packet lines.
bool is_broadcast_or_multicast(std::span<const std::uint8_t> packet) {
  return (packet[16] >> 4) == 14 || packet[19] == 255;
}

// Which of the three paths a packet takes (they differ in their log lines).
enum class Path { DirectActive, Relay, DirectFallback };

// A routed packet waiting for the batch's seal and send, with what its log line needs.
struct Pending {
  PeerId peer;
  std::span<const std::uint8_t> packet;  // in the read batch, which outlives the flush
  VpnIp destination;
  Endpoint target;
  Path path;
  NetworkResult<std::size_t> sealed{};  // the datagram's length in its slot, once sealed
};

// The packets of one batch on their way out: routed in order, then sealed together (several at
// once) into slots of one buffer that lives as long as the loop, sent together, and logged in
// their order once sent.
class OutgoingPackets {
 public:
  // The memory is not filled in advance: only the parts of slots that datagrams use are touched.
  OutgoingPackets(std::size_t capacity, HelperThread& helper, log::LineBatch& lines)
      : storage_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity * kSealedSlot)),
        capacity_(capacity),
        helper_(helper),
        lines_(lines) {
    datagrams_.reserve(capacity);
    pending_.reserve(capacity);
  }

  // Adds a routed packet; a full set is flushed first.
  Task<void> add(const SendPacketUseCase& send, const PeerId& peer, std::span<const std::uint8_t> packet,
                 const VpnIp& destination, const Endpoint& target, Path path) {
    if (pending_.size() == capacity_) co_await flush(send);
    pending_.push_back(Pending{peer, packet, destination, target, path});
  }

  // Seals what is waiting, sends it and logs each packet's outcome in order. A packet that could
  // not be sealed is logged in its place, after the ones before it have gone out.
  Task<void> flush(const SendPacketUseCase& send) {
    if (pending_.empty()) co_return;
    const auto seal = [&](std::size_t i) {
      Pending& packet = pending_[i];
      packet.sealed = send.seal(packet.peer, packet.packet, std::span(storage_.get() + i * kSealedSlot, kSealedSlot));
    };
    if (pending_.size() >= kSharedFrom) {
      helper_.for_each(pending_.size(), seal);
    } else {
      for (std::size_t i = 0; i < pending_.size(); ++i) seal(i);
    }
    std::size_t first = 0;  // the first packet of the next send
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      if (pending_[i].sealed) continue;
      co_await send_and_log(send, first, i);
      log_failure(lines_, pending_[i].target, pending_[i].path, pending_[i].sealed.error());
      first = i + 1;
    }
    co_await send_and_log(send, first, pending_.size());
    pending_.clear();
  }

  static void log_failure(log::LineBatch& lines, const Endpoint& target, Path path, const NetworkError& error) {
    switch (path) {
      case Path::DirectActive:
        lines.error("Failed to send packet to {}: {}", detail::endpoint_text(target), error);
        break;
      case Path::Relay:
        lines.error("Failed to send packet to relay {}: {}", detail::endpoint_text(target), error);
        break;
      case Path::DirectFallback:
        lines.error("Failed to send packet directly to {}: {}", detail::endpoint_text(target), error);
        break;
    }
  }

 private:
  // The largest packet and what sealing adds.
  static constexpr std::size_t kSealedSlot = kReadBufferSize + kDatagramOverhead;
  // At least this many packets are sealed on two threads: sealing is the larger part of a
  // packet's cost here, and waking the helper costs about as much as sealing a few.
  static constexpr std::size_t kSharedFrom = 8;

  // Sends the sealed packets [first, end) together and logs each one's outcome in order.
  Task<void> send_and_log(const SendPacketUseCase& send, std::size_t first, std::size_t end) {
    if (first == end) co_return;
    datagrams_.clear();
    for (std::size_t i = first; i < end; ++i) {
      datagrams_.push_back(
          OutgoingDatagram{std::span(storage_.get() + i * kSealedSlot, *pending_[i].sealed), pending_[i].target, {}});
    }
    co_await send.send_all(datagrams_);
    for (std::size_t i = first; i < end; ++i) {
      const OutgoingDatagram& datagram = datagrams_[i - first];
      const Pending& packet = pending_[i];
      if (!datagram.outcome) {
        log_failure(lines_, datagram.destination, packet.path, datagram.outcome.error());
      } else if (packet.path == Path::Relay) {
        lines_.info("Sent VPN packet of len {} to {} via Relay UDP {}", packet.packet.size(), packet.destination,
                    detail::endpoint_text(datagram.destination));
      } else {
        lines_.info("Sent VPN packet of len {} to {} directly via UDP {}", packet.packet.size(), packet.destination,
                    detail::endpoint_text(datagram.destination));
      }
    }
  }

  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t capacity_;
  HelperThread& helper_;
  log::LineBatch& lines_;  // the loop's, flushed once per turn
  std::vector<OutgoingDatagram> datagrams_;
  std::vector<Pending> pending_;
};

// Routes one packet and adds it to the batch's sends. A packet that is dropped is logged at once,
// after the sends before it have gone out, so that the log keeps the packets' order.
Task<void> route(std::span<const std::uint8_t> packet, const RouteSnapshot& routes, const SendPacketUseCase& send,
                 OutgoingPackets& outgoing, log::LineBatch& lines) {
  const VpnIp destination({packet[16], packet[17], packet[18], packet[19]});
  const bool group = is_broadcast_or_multicast(packet);
  const RouteSnapshot::Hop* hop = routes.find(destination);
  if (hop == nullptr || !hop->endpoint) {
    co_await outgoing.flush(send);
    if (group) {
      lines.debug("No route found for broadcast/multicast packet destined to {}", destination);
    } else {
      lines.info("No route found for packet destined to {}", destination);
    }
    co_return;
  }
  // The route found names its peer: the endpoint and the peer come from one lookup of one copy,
  // so there is no moment between them at which the route could have gone.
  Path path = Path::DirectFallback;
  Endpoint target = *hop->endpoint;
  if (routes.is_direct_active(*hop)) {
    path = Path::DirectActive;
  } else if (const auto& relay = routes.relay_endpoint()) {
    path = Path::Relay;
    target = *relay;
  }
  co_await outgoing.add(send, hop->peer_id, packet, destination, target, path);
}

// What the loops of one connection share: how many still run (the last one to end logs the
// shutdown), and whether one of them has told that the adapter is gone (every loop reading from it
// finds that out; one line tells it).
struct SharedByLoops {
  explicit SharedByLoops(std::size_t loops) : running(loops) {}
  std::atomic<std::size_t> running;
  std::atomic<bool> adapter_gone_told{false};
};

// The loop itself. `reader` refers to `device` and goes before it.
Task<void> run_egress(std::shared_ptr<TunDevice> device, CancellationToken token, RoutingTable routing_table,
                      std::shared_ptr<SendPacketUseCase> send_use_case, std::unique_ptr<PacketReader> reader,
                      std::shared_ptr<SharedByLoops> shared) {
  PacketBatch batch(kAdapterBatchCapacity, kReadBufferSize);
  HelperThread helper("vez seal");
  // The turn's lines, in their order, handed to the logger together at the turn's end.
  log::LineBatch lines;
  OutgoingPackets outgoing(kAdapterBatchCapacity, helper, lines);
  RouteSnapshot routes(routing_table);  // the per-packet lookups, without a lock

  // The token is checked first in every turn, so a cancelled loop never waits for traffic again;
  // a wait under way is ended by the reader when the token is cancelled.
  while (!token.is_cancelled()) {
    const auto read = co_await reader->read(batch);
    if (!read && read.error().kind() == TunError::AdapterGone) {
      // Nothing will come from this adapter again: one line, and every loop ends.
      if (!shared->adapter_gone_told.exchange(true)) {
        log::error(log::kEventLoopTarget, "Tunnel adapter gone ({}): stopping the VPN session", read.error());
      }
      token.cancel();
      break;
    }
    if (!read) {
      log::error(log::kEventLoopTarget, "Tunnel read error: {}", read.error());
      co_await detail::pause_unless_cancelled(token, detail::error_backoff);
      continue;
    }
    // Every packet of the batch is handled, in order, before the next read.
    routes.refresh();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const auto packet = batch.bytes(i);
      if (packet.size() < kMinimumPacket || (packet[0] >> 4) != 4) continue;
      if (find_local_name_query(packet)) {
        co_await outgoing.flush(*send_use_case);
        lines.flush(log::kEventLoopTarget);  // the answer logs on its own
        if (co_await answer_local_name_query(packet, routing_table, *device)) continue;
      }
      co_await route(packet, routes, *send_use_case, outgoing, lines);
    }
    co_await outgoing.flush(*send_use_case);
    lines.flush(log::kEventLoopTarget);
  }
  reader.reset();
  if (shared->running.fetch_sub(1) == 1) log::info(log::kEventLoopTarget, "Egress loop shutting down");
}

}  // namespace

Task<void> egress_loop(std::shared_ptr<TunDevice> device, CancellationToken token, RoutingTable routing_table,
                       std::shared_ptr<SendPacketUseCase> send_use_case, std::unique_ptr<PacketReader> reader) {
  log::info(log::kEventLoopTarget, "Egress loop started");
  if (!reader) reader = open_packet_reader(device, token);
  return run_egress(std::move(device), std::move(token), std::move(routing_table), std::move(send_use_case),
                    std::move(reader), std::make_shared<SharedByLoops>(1));
}

std::vector<Task<void>> egress_loops(std::shared_ptr<TunDevice> device, CancellationToken token,
                                     RoutingTable routing_table, std::shared_ptr<SendPacketUseCase> send_use_case,
                                     std::vector<std::unique_ptr<PacketReader>> readers) {
  log::info(log::kEventLoopTarget, "Egress loop started");
  auto shared = std::make_shared<SharedByLoops>(readers.size());
  std::vector<Task<void>> loops;
  for (auto& reader : readers) {
    loops.push_back(run_egress(device, token, routing_table, send_use_case, std::move(reader), shared));
  }
  return loops;
}

}  // namespace vez
