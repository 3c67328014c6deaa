/*
 * Decides which UDP relay endpoint the routing table gets from the optional user setting. A custom
 * address is tried first and the default server second; when neither resolves, or the setting
 * turns the relay off, the table is left untouched.
 */
#include "vez/runtime/relay_endpoint.hpp"

#include <algorithm>
#include <cctype>

#include "vez/base/utf8_text.hpp"
#include "vez/config/defaults.hpp"
#include "vez/domain/endpoint.hpp"
#include "vez/logging/log.hpp"
#include "vez/logging/log_targets.hpp"
#include "vez/runtime/resolve_prefer_ipv4.hpp"

namespace vez {
namespace {

bool switches_relay_off(std::string_view setting) {
  // Works on a trimmed, lower-cased copy, so " None " becomes "none" and matches. A blank setting
  // also counts as off, unlike a missing one.
  std::string word(trim_white_space(setting));
  // Taking unsigned char matters: std::tolower is undefined for negative values, which a plain
  // char may hold for non-ASCII bytes.
  std::ranges::transform(word, word.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return word.empty() || word == "disabled" || word == "none";
}

}  // namespace

Task<void> choose_relay_endpoint(std::optional<std::string> relay_setting, RoutingTable routing_table) {
  if (relay_setting) {
    if (switches_relay_off(*relay_setting)) {
      log::info(log::kClientTarget, "UDP relay server is explicitly disabled.");
      co_return;
    }
    // Resolved as stored: blanks around an address make it fail, and the default is taken.
    std::string custom_text = *relay_setting;
    const auto custom = co_await resolve_prefer_ipv4(std::move(custom_text));
    if (custom) {
      routing_table.set_relay_endpoint(*custom);
      log::info(log::kClientTarget, "Resolved custom UDP relay endpoint: {}", format_socket_address(*custom));
      co_return;
    }
  }
  std::string default_text = default_relay_server();
  const auto fallback = co_await resolve_prefer_ipv4(std::move(default_text));
  if (fallback) {
    routing_table.set_relay_endpoint(*fallback);
    log::info(log::kClientTarget, "Resolved default UDP relay endpoint: {}", format_socket_address(*fallback));
  }
}

// True only when there is no setting at all; an empty string, "disabled" or a custom address gives
// false.
bool server_relay_rule(const std::optional<std::string>& relay_setting) { return !relay_setting.has_value(); }

}  // namespace vez
