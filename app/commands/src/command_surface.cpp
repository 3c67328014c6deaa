#include "vez/commands/command_surface.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "vez/async/spawn.hpp"
#include "vez/commands/add_peer.hpp"
#include "vez/commands/peer_list.hpp"
#include "vez/commands/settings_commands.hpp"
#include "vez/config/config_json.hpp"
#include "vez/config/load_config.hpp"

namespace vez {
namespace {

using json = nlohmann::json;
using reply_json = nlohmann::ordered_json;

// One argument taken out of the call, or the refusal naming it and the command.
class Arguments {
 public:
  Arguments(std::string_view command, const json& args) : command_(command), args_(args) {}

  std::expected<std::string, std::string> text(std::string_view key) const {
    const json* value = find(key);
    if (value == nullptr) return missing(key);
    if (!value->is_string()) return wrong(key, "a string", *value);
    return value->get<std::string>();
  }
  std::expected<std::optional<std::string>, std::string> text_or_null(std::string_view key) const {
    const json* value = find(key);
    if (value == nullptr || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return std::unexpected(wrong(key, "a string or null", *value).error());
    return std::optional<std::string>(value->get<std::string>());
  }
  std::expected<bool, std::string> boolean(std::string_view key) const {
    const json* value = find(key);
    if (value == nullptr) return std::unexpected(missing(key).error());
    if (!value->is_boolean()) return std::unexpected(wrong(key, "a boolean", *value).error());
    return value->get<bool>();
  }
  std::expected<std::uint16_t, std::string> port_sized(std::string_view key) const {
    const json* value = find(key);
    if (value == nullptr) return std::unexpected(missing(key).error());
    if (value->is_number_unsigned() && value->get<std::uint64_t>() <= 65535) {
      return static_cast<std::uint16_t>(value->get<std::uint64_t>());
    }
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0 && value->get<std::int64_t>() <= 65535) {
      return static_cast<std::uint16_t>(value->get<std::int64_t>());
    }
    if (value->is_number_float()) {
      const double d = value->get<double>();
      if (d >= 0 && d <= 65535 && static_cast<double>(static_cast<std::uint16_t>(d)) == d) {
        return static_cast<std::uint16_t>(d);
      }
    }
    return std::unexpected(wrong(key, "a whole number from 0 to 65535", *value).error());
  }

 private:
  const json* find(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    const auto found = args_.find(key);
    return found == args_.end() ? nullptr : &*found;
  }
  std::unexpected<std::string> missing(std::string_view key) const {
    return std::unexpected("invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
                           "`: command " + std::string(command_) + " missing required key " + std::string(key));
  }
  std::unexpected<std::string> wrong(std::string_view key, std::string_view expected, const json& value) const {
    return std::unexpected("invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
                           "`: expected " + std::string(expected) + ", got " + value.dump());
  }

  std::string_view command_;
  const json& args_;
};

CommandResult text_answer(const std::expected<std::string, std::string>& answer) {
  if (!answer) return std::unexpected(answer.error());
  return reply_json(*answer);
}

CommandResult load_config_reply(const AppState& state) {
  auto config = load_config(state.config_path);
  if (!config) return std::unexpected(config.error());
  auto reply = write_config_reply_json(*config);
  if (!reply) return std::unexpected(reply.error());
  return reply_json::parse(*reply);
}

Task<void> run_async(std::function<Task<CommandResult>()> body, CommandReply reply) {
  CommandResult result = co_await body();
  reply(std::move(result));
}

}  // namespace

CommandSurface::CommandSurface(AppState state, boost::asio::any_io_executor runtime, AsyncCommandBodies bodies)
    : state_(std::move(state)), runtime_(std::move(runtime)), bodies_(std::move(bodies)) {}

bool invoke_handler(const CommandSurface& surface, std::string_view name, const nlohmann::json& args,
                    CommandReply reply) {
  const Arguments arg(name, args);
  const auto& path = surface.state().config_path;
  // Synchronous commands: the body runs here and the reply goes back before returning.
  auto answer = [&](CommandResult result) {
    reply(std::move(result));
    return true;
  };
  // The asynchronous ones: the task takes its arguments, runs the body and replies.
  auto start = [&](std::function<Task<CommandResult>()> body) {
    spawn_task(surface.runtime(), run_async(std::move(body), std::move(reply)), std::string(name));
    return true;
  };

  if (name == "load_config") return answer(load_config_reply(surface.state()));
  if (name == "add_peer") {
    auto key = arg.text("publicKey");
    if (!key) return answer(std::unexpected(key.error()));
    auto vpn_ip = arg.text("vpnIp");
    if (!vpn_ip) return answer(std::unexpected(vpn_ip.error()));
    auto endpoint = arg.text("endpoint");
    if (!endpoint) return answer(std::unexpected(endpoint.error()));
    return answer(text_answer(add_peer(*key, *vpn_ip, *endpoint, surface.state())));
  }
  if (name == "list_peers") {
    auto list = list_peers(surface.state());
    if (!list) return answer(std::unexpected(list.error()));
    return answer(reply_json::parse(list->dump()));  // the entries' keys stay sorted
  }
  if (name == "get_status") {
    std::lock_guard guard(surface.state().runtime->lock);
    return answer(reply_json(surface.state().runtime->value.has_value()));
  }
  if (name == "get_public_endpoint") {
    const auto endpoint = copy_of(surface.state().public_endpoint);
    return answer(endpoint ? reply_json(*endpoint) : reply_json(nullptr));
  }
  if (name == "get_nat_info") return answer(nat_info_json(surface.state()));
  if (name == "update_signaling_url") {
    auto url = arg.text("url");
    if (!url) return answer(std::unexpected(url.error()));
    return answer(text_answer(update_signaling_url(path, *url)));
  }
  if (name == "get_my_device_name") return answer(reply_json(get_my_device_name(path)));
  if (name == "update_device_name") {
    auto device_name = arg.text("name");
    if (!device_name) return answer(std::unexpected(device_name.error()));
    return answer(text_answer(update_device_name(path, *device_name)));
  }
  if (name == "get_udp_relay_server") {
    const auto relay = get_udp_relay_server(path);
    return answer(relay ? reply_json(*relay) : reply_json(nullptr));
  }
  if (name == "update_udp_relay_server") {
    auto server = arg.text_or_null("server");
    if (!server) return answer(std::unexpected(server.error()));
    return answer(text_answer(update_udp_relay_server(path, *server)));
  }
  if (name == "get_mtu") return answer(reply_json(get_mtu(path)));
  if (name == "update_mtu") {
    auto mtu = arg.port_sized("mtu");
    if (!mtu) return answer(std::unexpected(mtu.error()));
    return answer(text_answer(update_mtu(path, *mtu)));
  }
  if (name == "get_auto_start_setting") return answer(reply_json(get_auto_start_setting(path)));
  if (name == "update_auto_start_setting") {
    auto enable = arg.boolean("enable");
    if (!enable) return answer(std::unexpected(enable.error()));
    return answer(text_answer(update_auto_start_setting(path, *enable)));
  }
  if (name == "get_auto_connect_setting") return answer(reply_json(get_auto_connect_setting(path)));
  if (name == "update_auto_connect_setting") {
    auto enable = arg.boolean("enable");
    if (!enable) return answer(std::unexpected(enable.error()));
    return answer(text_answer(update_auto_connect_setting(path, *enable)));
  }
  if (name == "get_app_version") return answer(reply_json(std::string(kAppVersion)));

  if (name == "stop_vpn") {
    return start([state = surface.state(), stop = surface.bodies().stop_vpn_runtime]() -> Task<CommandResult> {
      {
        std::lock_guard guard(state.runtime->lock);
        if (!state.runtime->value) co_return std::unexpected(std::string(kNotActiveSentence));
      }
      co_await stop(state);
      co_return reply_json("Disconnected successfully");
    });
  }
  if (name == "join_network") {
    // The task takes its arguments itself; a refusal still never starts a join.
    return start([state = surface.state(), join = surface.bodies().join_network, args, command = std::string(name)]() -> Task<CommandResult> {
      const Arguments task_arg(command, args);
      auto network_name = task_arg.text("networkName");
      if (!network_name) co_return std::unexpected(network_name.error());
      auto password = task_arg.text("password");
      if (!password) co_return std::unexpected(password.error());
      co_return co_await join(state, std::move(*network_name), std::move(*password));
    });
  }
  if (name == "sync_peers") {
    return start([state = surface.state(), sync = surface.bodies().sync_peers]() -> Task<CommandResult> { co_return co_await sync(state); });
  }
  return false;
}

std::string unknown_command_text(std::string_view name) { return "Unknown command: " + std::string(name); }

}  // namespace vez
