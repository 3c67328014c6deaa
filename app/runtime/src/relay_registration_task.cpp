/*
 * Sends the relay a datagram built from the node's own public key, again and again for as long as
 * the session runs. The start function puts the loop on its own strand; the loop builds the
 * datagram once, then alternates between pausing and sending.
 */
#include "vez/runtime/relay_registration_task.hpp"

#include <boost/asio/strand.hpp>

#include <algorithm>
#include <string_view>
#include <utility>

#include "vez/async/spawn.hpp"
#include "vez/domain/endpoint.hpp"
#include "vez/logging/log.hpp"
#include "vez/logging/log_targets.hpp"

namespace vez {

namespace {
constexpr std::size_t kKeySize = kRelayRegistrationSize / 2;
}  // namespace

// Writes the key twice, once into each half. A longer key is cut to kKeySize; one that is two
// bytes short leaves two zero bytes at the end of each half, because the array starts zeroed.
std::array<std::uint8_t, kRelayRegistrationSize> relay_registration_datagram(std::span<const std::uint8_t> own_public_key) {
  std::array<std::uint8_t, kRelayRegistrationSize> datagram{};
  const std::size_t copied = std::min(own_public_key.size(), kKeySize);
  std::copy_n(own_public_key.begin(), copied, datagram.begin());
  std::copy_n(own_public_key.begin(), copied, datagram.begin() + kKeySize);
  return datagram;
}

Task<void> relay_registration_task(std::vector<std::uint8_t> own_public_key, OwnSession session,
                                   RoutingTable routing_table, std::shared_ptr<Transport> transport,
                                   RelayRegistrationTimings timings) {
  // Held in the frame, so the bytes stay valid during each awaited send.
  const auto datagram = relay_registration_datagram(own_public_key);
  for (;;) {
    // The pause comes first, so the first datagram leaves one full pause after the start, and a
    // round without a relay cannot spin.
    if (!co_await session.pause(timings.pause)) co_return;
    if (!session.is_running()) co_return;
    // Read anew each round, so a relay endpoint set or changed after the start is picked up
    // without restarting the task.
    const std::optional<Endpoint> relay = routing_table.get_relay_endpoint();
    if (!relay) continue;
    const auto sent = co_await transport->send_to(datagram, *relay);
    // A failed send is only logged; the next round tries again.
    if (!sent) {
      log::warn(log::kClientTarget, "Failed to send registration ping to relay {}: {}", format_socket_address(*relay),
                sent.error().display());
    }
  }
}

void start_relay_registration_task(const boost::asio::any_io_executor& executor,
                                   std::vector<std::uint8_t> own_public_key, OwnSession session,
                                   RoutingTable routing_table, std::shared_ptr<Transport> transport,
                                   RelayRegistrationTimings timings) {
  spawn_task(boost::asio::make_strand(executor),
             relay_registration_task(std::move(own_public_key), std::move(session), std::move(routing_table), std::move(transport),
                                     timings),
             "relay registration");
}

}  // namespace vez
