/*
 * Picks the signaling and relay server addresses for a node's configuration, from environment
 * variables when they hold a usable value and from built-in constants otherwise. new_node_config
 * fills a fresh record with them, and migrate_server_addresses replaces outdated addresses in a
 * stored record through the same two default functions. Its return value tells the caller whether
 * the record needs saving.
 */
#include "vez/config/defaults.hpp"

#include <optional>

#include "vez/base/utf8_text.hpp"
#include "vez/platform/process_environment.hpp"

namespace vez {
namespace {

// Through the system's own text form (Windows: the wide-character block, so a value outside the
// ANSI code page arrives whole); nothing when unset or no valid text.
std::optional<std::string> read_env(const char* name) { return platform::environment_variable(name); }

// The first variable when set, else the second.
std::optional<std::string> read_env_pair(const char* first, const char* second) {
  // The choice is made on presence alone: a first variable that is set but then refused by the
  // caller, for example for a local address, still hides the second.
  if (auto value = read_env(first)) return value;
  return read_env(second);
}

}  // namespace

bool is_local_address(std::string_view text) {
  return text.find("localhost") != std::string_view::npos || text.find("127.0.0.1") != std::string_view::npos;
}

std::string default_signaling_url() {
  if (auto value = read_env_pair("SIGNALING_SERVER_URL", "VITE_SIGNALING_URL")) {
    std::string_view trimmed = trim_white_space(*value);
    if (!trimmed.empty() && !is_local_address(trimmed)) return std::string(trimmed);
  }
  return std::string(kBuiltinSignalingUrl);
}

std::string default_relay_server() {
  if (auto value = read_env_pair("UDP_RELAY_SERVER", "VITE_UDP_RELAY_SERVER")) {
    std::string_view trimmed = trim_white_space(*value);
    if (!trimmed.empty() && trimmed != "none" && !is_local_address(trimmed)) return std::string(trimmed);
  }
  return std::string(kBuiltinRelayServer);
}

NodeConfig new_node_config(std::string private_key_base64, std::vector<std::uint8_t> public_key) {
  NodeConfig config;
  config.private_key_base64 = std::move(private_key_base64);
  config.public_key = std::move(public_key);
  config.signaling_server_url = default_signaling_url();
  config.udp_relay_server = default_relay_server();
  return config;
}

bool migrate_server_addresses(NodeConfig& config) {
  bool changed = false;
  if (config.signaling_server_url.empty()) {
    config.signaling_server_url = default_signaling_url();
    changed = true;
  }
  if (is_local_address(config.signaling_server_url) || config.signaling_server_url == kOldSignalingUrl) {
    config.signaling_server_url = default_signaling_url();
    changed = true;
  }
  if (!config.udp_relay_server) {
    config.udp_relay_server = default_relay_server();
    changed = true;
  } else if (is_local_address(*config.udp_relay_server) || *config.udp_relay_server == kOldRelayServer) {
    config.udp_relay_server = default_relay_server();
    changed = true;
  }
  // This override runs last, so it beats the stored address and the defaults, and it accepts a
  // local address, which default_signaling_url refuses. It leaves changed as it was, so the
  // override alone does not ask for a save.
  if (auto value = read_env("SIGNALING_SERVER_URL")) {
    std::string_view trimmed = trim_white_space(*value);
    if (!trimmed.empty()) config.signaling_server_url = std::string(trimmed);
  }
  return changed;
}

}  // namespace vez
