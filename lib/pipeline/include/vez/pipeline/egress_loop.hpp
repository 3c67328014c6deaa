#pragma once
// The egress loop: packets from the adapter to the peers. Each packet read from the adapter is
// answered locally when it is a name query for a registered device name; otherwise it is routed
// by its destination VPN address and sealed and sent, straight to the peer's endpoint while the
// peer has sent a datagram directly within the last 30 seconds, else through the relay when one
// is known, else to the peer's endpoint anyway. Packets are handled one after another.
//
// The loop ends when `token` is cancelled, also while an adapter read is pending: the read is then
// abandoned (asked to stop and left to finish on its own).
#include <memory>

#include "vez/domain/routing_table.hpp"
#include "vez/async/cancellation_token.hpp"
#include "vez/ports/tun_device.hpp"
#include "vez/pipeline/send_packet_use_case.hpp"

namespace vez {

Task<void> egress_loop(std::shared_ptr<TunDevice> device, CancellationToken token, RoutingTable routing_table,
                       std::shared_ptr<SendPacketUseCase> send_use_case);

}  // namespace vez
