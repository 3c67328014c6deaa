#pragma once
// The egress loop: packets from the adapter to the peers. Each packet read from the adapter is
// answered locally when it is a name query for a registered device name; otherwise it is routed
// by its destination VPN address and sealed and sent, straight to the peer's endpoint while the
// peer has sent a datagram directly within the last 30 seconds, else through the relay when one
// is known, else to the peer's endpoint anyway. Packets are handled one after another.
//
// Packets are taken from the adapter in batches (every packet it holds, up to 64, per read, see
// `PacketReader`); each is routed in order, the batch's routed packets are sealed together (a
// batch of 8 or more on two threads, the loop's own and a helper of its own), and their datagrams
// go out together in that order, each logged once its send has finished. A packet that is not
// sent (answered locally, unroutable, not sealed) first lets the ones before it go out, so the log
// keeps the packets' order.
//
// A failed read is logged and the next read follows 100 ms later; but when the adapter is gone
// (`TunError::AdapterGone`: disabled or removed) the loop logs it once, cancels `token`, which ends
// the ingress loop too, and ends; the client then stops the whole session (adapter_gone_stop.hpp).
//
// The loop ends when `token` is cancelled, also while a read is waiting: the reader's wait ends
// at once (a port without batch reads of its own has its read abandoned: asked to stop and left
// to finish on its own).
#include <memory>
#include <vector>

#include "vez/domain/routing_table.hpp"
#include "vez/async/cancellation_token.hpp"
#include "vez/ports/tun_device.hpp"
#include "vez/pipeline/send_packet_use_case.hpp"

namespace vez {

// Logs "Egress loop started" and gives the loop, to be started at once. `reader` is the device's
// own batch reader (from `batch_reader(token)`), or none for one-at-a-time reads.
Task<void> egress_loop(std::shared_ptr<TunDevice> device, CancellationToken token, RoutingTable routing_table,
                       std::shared_ptr<SendPacketUseCase> send_use_case, std::unique_ptr<PacketReader> reader = nullptr);

// Logs "Egress loop started" once and gives one loop per reader, to be started at once, each on a
// thread of its own: the readers are the device's queues (`batch_readers`), each with flows of its
// own, so a flow's packets are read, sealed and sent by one loop, in order, while other flows go
// through the others. "Egress loop shutting down" is logged once, by the last loop to end.
std::vector<Task<void>> egress_loops(std::shared_ptr<TunDevice> device, CancellationToken token,
                                     RoutingTable routing_table, std::shared_ptr<SendPacketUseCase> send_use_case,
                                     std::vector<std::unique_ptr<PacketReader>> readers);

}  // namespace vez
