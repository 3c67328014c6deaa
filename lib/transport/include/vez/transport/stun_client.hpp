#pragma once
// The STUN client: learns the public endpoint of the transport's own UDP socket (the address and
// port under which the NAT in front of the computer lets its datagrams out) with one Binding
// request, and tests whether that NAT maps the socket differently for different servers.
//
// - `send_binding_request` is one exchange on a STUN channel that the caller holds: a request with
//   a fresh random transaction ID, then a wait of at most `stun_request_timeout` from the send for
//   an answer with that ID that carries a usable IPv4 address attribute. Every other datagram of
//   the channel (stale answers, error responses, junk) is discarded and does not extend the wait.
//   No retransmission.
// - `discover_public_endpoint` holds the transport's STUN lock for its whole run (the name
//   resolution included) and asks the first IPv4 address of the primary server.
// - `detect_symmetric_nat` holds the lock for its whole run as well: a query to the primary
//   server's first IPv4 address, then one to a second server (the primary name's second IPv4
//   address on port 19302, or else the secondary server, or when that name does not resolve the
//   fallback server); true when the two mapped endpoints differ. A failed second query is logged
//   and gives false.
//
// The servers are the built-in ones unless a `StunServers` is given (tests do).
#include <chrono>
#include <memory>

#include "vez/domain/endpoint.hpp"
#include "vez/domain/errors.hpp"
#include "vez/async/task.hpp"
#include "vez/transport/stun_channel.hpp"
#include "vez/transport/stun_servers.hpp"
#include "vez/transport/udp_transport.hpp"

namespace vez {

inline constexpr std::chrono::steady_clock::duration stun_request_timeout = std::chrono::seconds(1);

// One Binding exchange with `server` on the held channel: the mapped IPv4 endpoint, or
// SendError "Failed to send STUN request: ...", ReceiveError "STUN request timed out" or
// ReceiveError "STUN channel closed".
Task<NetworkResult<Endpoint>> send_binding_request(Endpoint server, StunChannel& channel);

class StunClient {
 public:
  explicit StunClient(std::shared_ptr<UdpTransport> transport, StunServers servers = {});

  Task<NetworkResult<Endpoint>> discover_public_endpoint();
  Task<NetworkResult<bool>> detect_symmetric_nat();

  const std::shared_ptr<UdpTransport>& transport() const { return transport_; }
  const StunServers& servers() const { return servers_; }

 private:
  std::shared_ptr<UdpTransport> transport_;
  StunServers servers_;
};

// The same with the built-in servers, for the callers that hold a transport share.
Task<NetworkResult<Endpoint>> discover_public_endpoint(std::shared_ptr<UdpTransport> transport);
Task<NetworkResult<bool>> detect_symmetric_nat(std::shared_ptr<UdpTransport> transport);

}  // namespace vez
