/*
 * Asks STUN servers which public endpoint they see for the shared UDP socket, and compares two
 * such answers to judge whether the NAT gives each destination its own mapping. Both methods first
 * lock the transport's STUN channel, then resolve a server name, keep its IPv4 endpoints and hand
 * one of them to the request helper. The NAT test keeps the lock across both of its queries, which
 * go out through the same channel. The free functions at the end run a short-lived client for
 * callers that hold only a transport.
 */
#include "vez/transport/stun_client.hpp"

#include <string>
#include <utility>

#include "vez/logging/log.hpp"
#include "vez/transport/stun_message.hpp"

namespace vez {
namespace {

using Clock = std::chrono::steady_clock;

// The port of the second query when the primary name gives a second address.
constexpr std::uint16_t kSecondAddressPort = 19302;

}  // namespace

// Sends the request once and does not repeat it, so a lost datagram in either direction ends in
// the timeout error.
Task<NetworkResult<Endpoint>> send_binding_request(Endpoint server, StunChannel& channel) {
  const stun::TransactionId id = stun::new_transaction_id();
  const stun::BindingRequest request = stun::make_binding_request(id);
  if (auto sent = co_await channel.send_to(request, server); !sent) {
    co_return std::unexpected(NetworkError(NetworkError::SendError, "Failed to send STUN request: " + sent.error().message()));
  }
  // Fixed once, before the loop: unrelated datagrams use up the wait but never extend it.
  const Clock::time_point deadline = Clock::now() + stun_request_timeout;
  for (;;) {
    // A datagram that is not the answer brings control back here, so a steady stream of them
    // cannot keep the loop running past the deadline.
    if (Clock::now() >= deadline) {
      co_return std::unexpected(NetworkError(NetworkError::ReceiveError, "STUN request timed out"));
    }
    auto datagram = co_await channel.receive_until(deadline);
    if (!datagram) {
      if (datagram.error() == StunWaitError::Closed) {
        co_return std::unexpected(NetworkError(NetworkError::ReceiveError, "STUN channel closed"));
      }
      co_return std::unexpected(NetworkError(NetworkError::ReceiveError, "STUN request timed out"));
    }
    // The source is not compared with the server: the transaction ID identifies the answer.
    if (auto mapped = stun::parse_binding_answer(datagram->bytes, id)) co_return *mapped;
  }
}

StunClient::StunClient(std::shared_ptr<UdpTransport> transport, StunServers servers)
    : transport_(std::move(transport)), servers_(std::move(servers)) {}

Task<NetworkResult<Endpoint>> StunClient::discover_public_endpoint() {
  auto channel = co_await transport_->lock_stun_channel();
  if (!channel) co_return std::unexpected(channel.error());

  auto resolved = co_await resolve_server(servers_.primary);
  if (!resolved) {
    co_return std::unexpected(NetworkError(NetworkError::SendError, "Failed to resolve STUN server: " + resolved.error()));
  }
  const std::vector<Endpoint> ipv4 = ipv4_endpoints(*resolved);
  if (ipv4.empty()) {
    co_return std::unexpected(NetworkError(NetworkError::SendError, "No IPv4 addresses found for STUN server"));
  }
  // Only the first IPv4 address is asked. Awaiting here, rather than handing the task on, keeps
  // the channel and its lock alive until the answer is in.
  co_return co_await send_binding_request(ipv4.front(), *channel);
}

// True means the two servers saw different mappings. Failed name resolution or a failed first
// query is an error, while a failed second query gives false.
Task<NetworkResult<bool>> StunClient::detect_symmetric_nat() {
  auto channel = co_await transport_->lock_stun_channel();
  if (!channel) co_return std::unexpected(channel.error());

  auto primary = co_await resolve_server(servers_.primary);
  if (!primary) {
    co_return std::unexpected(NetworkError(NetworkError::SendError, "Failed to resolve STUN server: " + primary.error()));
  }
  const std::vector<Endpoint> primary_ipv4 = ipv4_endpoints(*primary);
  if (primary_ipv4.empty()) {
    co_return std::unexpected(NetworkError(NetworkError::SendError, "No IPv4 addresses for primary STUN server"));
  }

  auto first = co_await send_binding_request(primary_ipv4.front(), *channel);
  if (!first) co_return std::unexpected(first.error());

  Endpoint second_server;
  // With two IPv4 addresses A and B behind the primary name, the queries go to A on its configured
  // port and to B on kSecondAddressPort, and the other names are not resolved.
  if (primary_ipv4.size() >= 2) {
    second_server = Endpoint(primary_ipv4[1].address(), kSecondAddressPort);
  } else {
    // The fallback is tried only when the secondary name fails to resolve; a secondary that
    // resolves without any IPv4 address ends in the error below.
    auto secondary = co_await resolve_server(servers_.secondary);
    if (!secondary) {
      // Only the fallback's failure is reported.
      secondary = co_await resolve_server(servers_.fallback);
      if (!secondary) {
        co_return std::unexpected(
            NetworkError(NetworkError::SendError, "Failed to resolve secondary STUN server: " + secondary.error()));
      }
    }
    const std::vector<Endpoint> secondary_ipv4 = ipv4_endpoints(*secondary);
    if (secondary_ipv4.empty()) {
      co_return std::unexpected(
          NetworkError(NetworkError::SendError, "No IPv4 addresses found for secondary STUN server"));
    }
    second_server = secondary_ipv4.front();
  }

  auto second = co_await send_binding_request(second_server, *channel);
  if (!second) {
    log::warn("infrastructure::transport::stun_client",
              "Failed secondary STUN query for Symmetric NAT detection: {:?}. Defaulting to Cone NAT.", second.error());
    co_return false;
  }
  // Endpoint equality compares address and port: a different port, or the same port with another
  // address, is a different mapping.
  co_return *first != *second;
}

Task<NetworkResult<Endpoint>> discover_public_endpoint(std::shared_ptr<UdpTransport> transport) {
  // The client lives in this coroutine's frame, so its method must be awaited here: a task
  // returned unawaited would refer to a destroyed client.
  StunClient client(std::move(transport));
  co_return co_await client.discover_public_endpoint();
}

Task<NetworkResult<bool>> detect_symmetric_nat(std::shared_ptr<UdpTransport> transport) {
  StunClient client(std::move(transport));
  co_return co_await client.detect_symmetric_nat();
}

}  // namespace vez
