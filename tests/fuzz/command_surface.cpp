// The 21 commands with whatever arguments the page may send, against an app data folder of the
// harness's own. Nothing joins a network or touches the system: the join, the peer
// synchronisation and the stop are stand-ins that only record their call (the arguments are
// still taken out by the command surface itself), the autostart entry lives in the harness's
// folder, and the device name comes from the environment.
//
// Input: a first line of flags (bit 0 of its first byte: a session runs; bit 1: a record is
// stored), then one call per line: the command name, a blank, the arguments' JSON text.
//
// Every call is answered exactly once (the synchronous ones before invoke returns); a name that is
// no command is left to the shell, unanswered. What a command refuses leaves the stored record
// (and the session's routes) exactly as they were; what an updater accepts, its getter then gives
// back.
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_support.hpp"
#include "vez/base/file_io.hpp"
#include "vez/base/utf8_text.hpp"
#include "vez/commands/command_surface.hpp"
#include "vez/commands/settings_commands.hpp"
#include "vez/config/config_file.hpp"
#include "vez/config/load_config.hpp"
#include "vez/platform/autostart.hpp"

using namespace vez;
using fuzz::check;
using json = nlohmann::json;

namespace {

const bool kEnvironment = [] {
  for (const char* name : {"SIGNALING_SERVER_URL", "VITE_SIGNALING_URL", "UDP_RELAY_SERVER", "VITE_UDP_RELAY_SERVER"})
    ::unsetenv(name);
  ::setenv("COMPUTERNAME", "fuzz-host", 1);  // no "hostname" program is run
  (void)fuzz::private_folder();              // the autostart entry goes to the harness's folder
  return true;
}();

// Stand-ins for the three asynchronous bodies: they record what reached them.
struct Calls {
  int joins = 0;
  std::string network;
  std::string password;
  int syncs = 0;
  int stops = 0;
};

AsyncCommandBodies stand_in_bodies(Calls& calls) {
  return {.join_network = [&calls](AppState, std::string network, std::string password) -> Task<CommandResult> {
            ++calls.joins;
            calls.network = std::move(network);
            calls.password = std::move(password);
            co_return std::unexpected(std::string("not joined: the harness joins nothing"));
          },
          .sync_peers = [&calls](AppState) -> Task<CommandResult> {
            ++calls.syncs;
            co_return nlohmann::ordered_json::array();
          },
          .stop_vpn_runtime = [&calls](AppState state) -> Task<void> {
            ++calls.stops;
            std::lock_guard guard(state.runtime->lock);
            state.runtime->value.reset();
            co_return;
          }};
}

std::optional<std::string> stored_bytes(const std::filesystem::path& path) {
  auto content = read_regular_file(path);
  if (!content) return std::nullopt;
  return *content;
}

std::vector<RouteEntry> routes_of(const AppState& state) {
  std::lock_guard guard(state.runtime->lock);
  if (!state.runtime->value) return {};
  return state.runtime->value->pipeline.routing_table.list_routes();
}

const std::string* string_arg(const json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  const auto found = args.find(key);
  return found != args.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// The getter gives back what its updater accepted.
void check_accepted(std::string_view name, const json& args, const AppState& state) {
  const auto& path = state.config_path;
  if (name == "update_mtu") {
    const auto& mtu = args["mtu"];
    const double value = mtu.is_number_float() ? mtu.get<double>() : static_cast<double>(mtu.get<std::int64_t>());
    check(get_mtu(path) == value, "get_mtu gives the packet size saved");
  } else if (name == "update_device_name") {
    const std::string& saved = *string_arg(args, "name");
    if (!saved.empty()) check(get_my_device_name(path) == saved, "get_my_device_name gives the name saved");
  } else if (name == "update_udp_relay_server") {
    const std::string* server = string_arg(args, "server");
    std::optional<std::string> saved;
    if (server != nullptr && !trim_white_space(*server).empty()) saved = *server;
    check(get_udp_relay_server(path) == saved, "get_udp_relay_server gives the relay saved");
  } else if (name == "update_signaling_url") {
    const auto loaded = load_config_file(path);
    check(loaded && *loaded && (*loaded)->signaling_server_url == *string_arg(args, "url"),
          "the record holds the server address saved");
  } else if (name == "update_auto_connect_setting") {
    check(get_auto_connect_setting(path) == args["enable"].get<bool>(), "auto-connect reads back");
  } else if (name == "update_auto_start_setting") {
    check(is_autostart_registered() == args["enable"].get<bool>(), "the entry follows the setting");
    check(get_auto_start_setting(path) == args["enable"].get<bool>(), "auto-start reads back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)kEnvironment;
  const std::vector<std::string_view> lines = fuzz::split_lines(fuzz::as_text(data, size));
  if (lines.empty()) return 0;
  const unsigned flags = lines[0].empty() ? 0u : static_cast<unsigned char>(lines[0][0]);

  const std::filesystem::path folder = fuzz::fresh_folder("app-data");
  std::error_code ignored;
  std::filesystem::remove(*user_autostart_dir() / kAutostartEntryName, ignored);
  const AppState state = AppState::in_folder(folder);
  if ((flags & 2) != 0) {
    NodeConfig record = fresh_node_config();
    record.network_name = "office";
    record.network_password = " pass word ";
    check(save_config_file(state.config_path, record).has_value(), "the stored record is written");
  }
  if ((flags & 1) != 0) {
    const KeyPair own = fuzz::fixed_key_pair(1);
    auto encryptor = std::make_shared<PacketEncryptor>(KeyStore(own.secret, own.public_key));
    std::lock_guard guard(state.runtime->lock);
    state.runtime->value.emplace(RunningSession{
        EventLoopHandle(CancellationToken(), RetainedPorts{}, RetainedDevice{}, RoutingTable(), nullptr, nullptr),
        encryptor, nullptr});
  }

  boost::asio::io_context runtime;
  Calls calls;
  CommandSurface surface(state, runtime.get_executor(), stand_in_bodies(calls));

  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::string_view name = line.substr(0, line.find(' '));
    const std::string_view args_text = name.size() < line.size() ? line.substr(name.size() + 1) : "{}";
    const json args = json::parse(args_text, nullptr, false);
    if (args.is_discarded()) continue;

    const std::optional<std::string> record_before = stored_bytes(state.config_path);
    const std::vector<RouteEntry> routes_before = routes_of(state);
    const Calls calls_before = calls;

    int replies = 0;
    std::optional<CommandResult> result;
    const bool handled = invoke_handler(surface, name, args, [&](CommandResult r) {
      ++replies;
      result = std::move(r);
    });
    const bool asynchronous = name == "join_network" || name == "sync_peers" || name == "stop_vpn";
    if (!asynchronous) check(replies == (handled ? 1 : 0), "a synchronous command replies before invoke returns");
    runtime.run();
    runtime.restart();
    check(replies == (handled ? 1 : 0), "every command replies exactly once, an unknown name never");
    if (!handled) continue;

    if (name == "join_network") {
      const std::string* network = string_arg(args, "networkName");
      const std::string* password = string_arg(args, "password");
      check(calls.joins == calls_before.joins + (network && password ? 1 : 0), "a join starts only with both texts");
      if (network && password) check(calls.network == *network && calls.password == *password, "the join gets both texts");
    }
    if (!*result) {
      check(stored_bytes(state.config_path) == record_before, "a refused command leaves the stored record as it was");
      check(routes_of(state) == routes_before, "a refused command leaves the session's routes as they were");
      check(calls.stops == calls_before.stops, "a refused command stops nothing");
      continue;
    }
    check_accepted(name, args, state);
    if (name == "add_peer") {
      const auto routes = routes_of(state);
      check(routes.size() >= routes_before.size() && routes.size() <= routes_before.size() + 1, "add_peer adds one route");
      const auto ip = VpnIp::parse(*string_arg(args, "vpnIp"));
      check(ip && std::ranges::any_of(routes, [&](const RouteEntry& r) { return r.vpn_ip == *ip; }),
            "the added peer is routed at its address");
    }
  }
  return 0;
}
