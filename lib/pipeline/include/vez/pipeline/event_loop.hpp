#pragma once
// The running pipeline. `start_event_loop` builds the two use cases and a cancellation token,
// starts the egress and ingress loops (each on a thread of its own where its port allows, see
// below), and returns the handle, which tells when those threads have ended. Cancelling
// `cancel_token` (idempotent) ends both loops at their next wait, even while a read is pending;
// nothing else ends them but the adapter's end (the egress loop cancels the token itself then). A pipeline is never restarted.
//
// The handle is moved, not copied: the client's `runtime` cell owns it, and others take copies of
// its shared parts (routing table, transport, send use case), which stay usable after the loops
// have ended. The key store's own object (on which peers' keys are agreed) is kept beside the
// handle by its owner; the pipeline knows it only as its `Encryptor` port.
#include <memory>
#include <vector>

#include "vez/domain/routing_table.hpp"
#include "vez/async/cancellation_token.hpp"
#include "vez/async/own_thread.hpp"
#include "vez/pipeline/noop_port.hpp"
#include "vez/ports/encryptor.hpp"
#include "vez/ports/transport.hpp"
#include "vez/ports/tun_device.hpp"
#include "vez/pipeline/send_packet_use_case.hpp"

namespace vez {

// Only keep the ports alive while the handle lives; nothing reads them.
struct RetainedPorts {
  std::shared_ptr<Transport> transport;
  std::shared_ptr<NoopPort> noop_port;
  std::shared_ptr<Encryptor> encryptor;
};
struct RetainedDevice {
  std::shared_ptr<TunDevice> device;
};

struct EventLoopHandle {
  CancellationToken cancel_token;
  RetainedPorts retained_ports;
  RetainedDevice retained_device;
  RoutingTable routing_table;
  std::shared_ptr<Transport> transport;
  std::shared_ptr<SendPacketUseCase> send_use_case;
  // The loops' own threads (none for a loop on a strand). Once they have ended after the
  // cancellation, the loops have let go of the adapter and the socket, and closed what they held
  // last: what stops the pipeline waits for them.
  std::vector<OwnThreadEnd> loop_threads;

  EventLoopHandle(CancellationToken token, RetainedPorts ports, RetainedDevice device, RoutingTable table,
                  std::shared_ptr<Transport> transport_port, std::shared_ptr<SendPacketUseCase> send)
      : cancel_token(std::move(token)),
        retained_ports(std::move(ports)),
        retained_device(std::move(device)),
        routing_table(std::move(table)),
        transport(std::move(transport_port)),
        send_use_case(std::move(send)) {}
  EventLoopHandle(EventLoopHandle&&) = default;
  EventLoopHandle& operator=(EventLoopHandle&&) = default;
  EventLoopHandle(const EventLoopHandle&) = delete;
  EventLoopHandle& operator=(const EventLoopHandle&) = delete;
};

// `encryptor` seals and opens for the loops. A loop whose port has batch operations of its own
// runs on an I/O context and thread of its own (see own_thread.hpp), which ends with the loop;
// otherwise it runs on a strand of the caller's executor.
Task<EventLoopHandle> start_event_loop(std::shared_ptr<TunDevice> device, std::shared_ptr<Transport> transport,
                                       std::shared_ptr<Encryptor> encryptor, std::shared_ptr<NoopPort> noop_port,
                                       RoutingTable routing_table);

}  // namespace vez
