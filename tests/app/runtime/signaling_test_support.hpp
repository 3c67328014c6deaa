#pragma once
// What the signaling-session and network-change tests share: the test network server, a scripted
// STUN server that maps every request to one public endpoint, a real join to get tokens, and the
// peers of the network with keys of their own.
#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "fake_stun_server.hpp"
#include "vez/async/async_queue.hpp"
#include "session_fixture.hpp"
#include "vez/base/base64.hpp"
#include "vez/domain/endpoint.hpp"
#include "vez/domain/routing_table.hpp"
#include "vez/crypto/key_pair.hpp"
#include "vez/signaling/join_request.hpp"
#include "vez/signaling/server_http_client.hpp"
#include "vez/signaling/server_json.hpp"
#include "vez/transport/stun_servers.hpp"

namespace vez::testing {

inline constexpr TimeLimits kTestLimits{std::chrono::seconds(2), std::chrono::seconds(5)};

// The tunnel addresses that the table routes.
inline std::set<std::string> route_addresses(const RoutingTable& table) {
  std::set<std::string> out;
  for (const auto& route : table.list_routes()) out.insert(route.vpn_ip.to_string());
  return out;
}

// The public endpoint the scripted STUN server reports.
inline Endpoint stun_mapped() { return endpoint("203.0.113.7", 40000); }

inline StunServers stun_servers_at(const Endpoint& server) {
  const std::string text = format_socket_address(server);
  return StunServers{.primary = text, .secondary = text, .fallback = text};
}

// A peer of the network: its key, as the server would list it.
struct NetworkPeer {
  KeyPair keys = generate_keypair();
  std::string key_text() const { return encode_base64(keys.public_key); }
  nlohmann::json entry(const std::string& vpn_ip, const std::string& public_endpoint, const std::string& device_name) const {
    return {{"publicKey", key_text()},
            {"vpnIp", vpn_ip},
            {"publicEndpoint", public_endpoint},
            {"privateEndpoint", "10.1.0.9:51820"},
            {"deviceName", device_name}};
  }
};

// Joins the network at the server as the session would; the answer as JSON.
inline Task<nlohmann::json> join_at(std::string server_url, std::string own_key_text) {
  const JoinRequest request{.device_name = "laptop",
                            .network_name = "testnet",
                            .password_hash = "testpass",
                            .private_endpoint = "192.168.1.20:51820",
                            .public_endpoint = "203.0.113.7:40000",
                            .public_key = std::move(own_key_text)};
  const ServerHttpClient client(HttpClientOptions{.limits = kTestLimits, .extra_ca_file = {}});
  std::string url = fmt::format("{}/networks/join", server_url);
  std::string body = join_request_body(request);
  const auto answer = co_await client.post_json(std::move(url), std::move(body));
  if (!answer) throw std::runtime_error("join failed: " + answer.error().display());
  auto json = parse_server_json(answer->body);
  if (!json) throw std::runtime_error("join answer is not JSON: " + answer->body);
  co_return *json;
}

// Address changes on the test's command, for the network-change task's wait.
struct ChangeTrigger {
  std::shared_ptr<AsyncQueue<int>> changes = std::make_shared<AsyncQueue<int>>(16);
  std::shared_ptr<std::atomic<int>> waits = std::make_shared<std::atomic<int>>(0);

  void fire() const { changes->try_push(1); }
  std::function<Task<bool>()> wait() const {
    return [changes = changes, waits = waits]() -> Task<bool> {
      ++*waits;
      const auto change = co_await changes->pop();
      co_return change.has_value();
    };
  }
};

}  // namespace vez::testing
