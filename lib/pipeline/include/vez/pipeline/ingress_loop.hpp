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
// order (its packet written, its line logged) before the next receive. The routing table is
// taught once per run of datagrams from one peer and source, as each of them would have taught it.
// The batch's lines go to the logger together once it is handled.
//
// Several loops may receive from one transport at once (`ingress_loops`), each on a thread of its
// own: they take turns at the socket, and each opens the batch it took (with its helper) while the
// others receive and open theirs; the opened batches are then handed on (packets written, lines logged, the table
// taught) strictly in the order they were received, so every datagram keeps its place, within its
// flow and overall, whichever loop opened it.
//
// The loop ends when `token` is cancelled, also while a receive is waiting.
#include <cstdint>
#include <memory>
#include <vector>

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

// Logs "Ingress loop started" once and gives one loop per receiver (the transport's
// `batch_receivers`, which number their batches), to be started at once, each on a thread of its
// own. "Ingress loop shutting down" is logged once, by the last loop to end.
std::vector<Task<void>> ingress_loops(std::shared_ptr<Transport> transport,
                                      std::shared_ptr<ReceivePacketUseCase> receive_use_case, RoutingTable routing_table,
                                      CancellationToken token, std::vector<std::unique_ptr<DatagramReceiver>> receivers);

}  // namespace vez
