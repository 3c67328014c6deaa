#pragma once
// The ingress loop: datagrams from the peers to the adapter. Each datagram the transport delivers
// is opened and its packet written to the adapter; every authentic datagram (the one-byte
// keepalive too) teaches the routing table: one that came straight from the peer records its
// source as the peer's endpoint and notes direct activity, one that came through the relay only
// refreshes the peer's last-seen time. Datagrams are handled one after another.
//
// A datagram came through the relay when its source is the relay endpoint (address and port), or,
// while no relay endpoint is known, when its source port is the relay's default port 51821.
//
// Datagrams come in batches (every datagram waiting, up to 64 messages, per receive, see
// `DatagramReceiver`). The batch's datagrams are opened first, where they lie (a batch of 8 or
// more on two threads, the loop's own and a helper of its own); then each is handled whole and in
// order (its packet written, its line logged, the routing table taught) before the next receive.
//
// The loop ends when `token` is cancelled, also while a receive is waiting.
#include <cstdint>
#include <memory>

#include "vez/domain/routing_table.hpp"
#include "vez/async/cancellation_token.hpp"
#include "vez/ports/transport.hpp"
#include "vez/pipeline/receive_packet_use_case.hpp"

namespace vez {

inline constexpr std::uint16_t default_relay_port = 51821;

// Logs "Ingress loop started" and gives the loop, to be started at once. `receiver` is the
// transport's own batch receiver (from `batch_receiver(token)`), or none for one-at-a-time receives.
Task<void> ingress_loop(std::shared_ptr<Transport> transport, std::shared_ptr<ReceivePacketUseCase> receive_use_case,
                        RoutingTable routing_table, CancellationToken token,
                        std::unique_ptr<DatagramReceiver> receiver = nullptr);

}  // namespace vez
