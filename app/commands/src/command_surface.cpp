/*
 * Maps a command name to a row of kCommands and runs it. Each row holds a pointer to a template
 * instance that joins an argument reader, a body and, for the commands that run at once, a
 * converter to the reply's JSON. run_now goes through reader, body and converter on the calling
 * thread; run_later copies its inputs into a coroutine first and spawns it, so reading the
 * arguments also happens on the executor. In both, a refusal from the reader is the reply in place
 * of the body's result.
 */
#include "vez/commands/command_surface.hpp"

#include <array>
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
  // Keeps a view and a reference, not copies, so an instance must not outlive the name and the
  // JSON it was built from. The values its readers hand out own their data and may.
  Arguments(std::string_view command, const json& args) : command_(command), args_(args) {}

  std::expected<std::string, std::string> text(std::string_view key) const {
    const json* value = find(key);
    if (value == nullptr) return missing(key);
    if (!value->is_string()) return wrong(key, "a string", *value);
    return value->get<std::string>();
  }
  std::expected<std::optional<std::string>, std::string> text_or_null(std::string_view key) const {
    const json* value = find(key);
    // A missing key and an explicit null give the same empty optional, so this reader has no
    // missing-key refusal.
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
    // nlohmann::json parses a number without sign, fraction or exponent, such as 1420, as
    // unsigned, so that form ends here.
    if (value->is_number_unsigned() && value->get<std::uint64_t>() <= 65535) {
      return static_cast<std::uint16_t>(value->get<std::uint64_t>());
    }
    // Signed values reach this test, for instance an int put in by C++ code. So do unsigned ones
    // above 65535: 70000 is still too large as int64, and one above the int64 maximum turns
    // negative, so both are refused.
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0 && value->get<std::int64_t>() <= 65535) {
      return static_cast<std::uint16_t>(value->get<std::int64_t>());
    }
    if (value->is_number_float()) {
      const double d = value->get<double>();
      // The range is tested before the cast because converting an out-of-range double to uint16_t
      // is undefined. The cast back then finds fractions: 1420.0 comes back equal and is taken,
      // 1420.5 comes back as 1420 and is refused.
      if (d >= 0 && d <= 65535 && static_cast<double>(static_cast<std::uint16_t>(d)) == d) {
        return static_cast<std::uint16_t>(d);
      }
    }
    return std::unexpected(wrong(key, "a whole number from 0 to 65535", *value).error());
  }

 private:
  const json* find(std::string_view key) const {
    // Arguments that are no object, such as null or an array, count as having no keys: a required
    // one is then reported missing and an optional one is empty.
    if (!args_.is_object()) return nullptr;
    const auto found = args_.find(key);
    return found == args_.end() ? nullptr : &*found;
  }
  // The command is named twice, in the common prefix and again in the reason, which for update_mtu
  // reads: command update_mtu missing required key mtu.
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

// ---- argument readers: the keys of a command, in the order they are taken out --------------

struct NoArgs {};
// Gives commands without arguments a value too, so run_now and run_later need no special case for
// them. The call's JSON is not looked at, so extra keys are ignored.
std::expected<NoArgs, std::string> no_args(const Arguments&) { return NoArgs{}; }

struct AddPeerArgs {
  std::string public_key;
  std::string vpn_ip;
  std::string endpoint;
};
// Stops at the first bad key: a call lacking both publicKey and endpoint is refused for publicKey
// alone. Whether the texts make sense as key or address is left to add_peer.
std::expected<AddPeerArgs, std::string> add_peer_args(const Arguments& arg) {
  auto key = arg.text("publicKey");
  if (!key) return std::unexpected(key.error());
  auto vpn_ip = arg.text("vpnIp");
  if (!vpn_ip) return std::unexpected(vpn_ip.error());
  auto endpoint = arg.text("endpoint");
  if (!endpoint) return std::unexpected(endpoint.error());
  return AddPeerArgs{.public_key = std::move(*key), .vpn_ip = std::move(*vpn_ip), .endpoint = std::move(*endpoint)};
}

struct JoinArgs {
  std::string network_name;
  std::string password;
};
std::expected<JoinArgs, std::string> join_args(const Arguments& arg) {
  auto network_name = arg.text("networkName");
  if (!network_name) return std::unexpected(network_name.error());
  auto password = arg.text("password");
  if (!password) return std::unexpected(password.error());
  return JoinArgs{.network_name = std::move(*network_name), .password = std::move(*password)};
}

std::expected<std::string, std::string> url_arg(const Arguments& arg) { return arg.text("url"); }
std::expected<std::string, std::string> name_arg(const Arguments& arg) { return arg.text("name"); }
std::expected<std::optional<std::string>, std::string> server_arg(const Arguments& arg) {
  return arg.text_or_null("server");
}
std::expected<std::uint16_t, std::string> mtu_arg(const Arguments& arg) { return arg.port_sized("mtu"); }
std::expected<bool, std::string> enable_arg(const Arguments& arg) { return arg.boolean("enable"); }

// ---- bodies of the commands that run at once -----------------------------------------------

CommandResult load_config_body(const CommandSurface& surface, NoArgs) {
  auto config = load_config(surface.state().config_path);
  if (!config) return std::unexpected(config.error());
  auto reply = write_config_reply_json(*config);
  if (!reply) return std::unexpected(reply.error());
  // Parsing into ordered_json keeps the members in the order of the text; nlohmann::json would
  // sort them by name.
  return reply_json::parse(*reply);
}
SettingAnswer add_peer_body(const CommandSurface& surface, const AddPeerArgs& args) {
  return add_peer(args.public_key, args.vpn_ip, args.endpoint, surface.state());
}
CommandResult list_peers_body(const CommandSurface& surface, NoArgs) {
  auto list = list_peers(surface.state());
  if (!list) return std::unexpected(list.error());
  return reply_json::parse(list->dump());  // the entries' keys stay sorted
}
bool get_status_body(const CommandSurface& surface, NoArgs) {
  // The stop routine takes the session out of this cell on the executor, so even a look at it
  // needs the lock. The answer is a snapshot and can be out of date once the guard is gone.
  std::lock_guard guard(surface.state().runtime->lock);
  return surface.state().runtime->value.has_value();
}
std::optional<std::string> get_public_endpoint_body(const CommandSurface& surface, NoArgs) {
  return copy_of(surface.state().public_endpoint);
}
reply_json get_nat_info_body(const CommandSurface& surface, NoArgs) { return nat_info_json(surface.state()); }
SettingAnswer update_signaling_url_body(const CommandSurface& surface, const std::string& url) {
  return update_signaling_url(surface.state().config_path, url);
}
std::string get_my_device_name_body(const CommandSurface& surface, NoArgs) {
  return get_my_device_name(surface.state().config_path);
}
SettingAnswer update_device_name_body(const CommandSurface& surface, const std::string& name) {
  return update_device_name(surface.state().config_path, name);
}
std::optional<std::string> get_udp_relay_server_body(const CommandSurface& surface, NoArgs) {
  return get_udp_relay_server(surface.state().config_path);
}
SettingAnswer update_udp_relay_server_body(const CommandSurface& surface, const std::optional<std::string>& server) {
  return update_udp_relay_server(surface.state().config_path, server);
}
std::uint16_t get_mtu_body(const CommandSurface& surface, NoArgs) { return get_mtu(surface.state().config_path); }
SettingAnswer update_mtu_body(const CommandSurface& surface, std::uint16_t mtu) {
  return update_mtu(surface.state().config_path, mtu);
}
bool get_auto_start_setting_body(const CommandSurface& surface, NoArgs) {
  return get_auto_start_setting(surface.state().config_path);
}
SettingAnswer update_auto_start_setting_body(const CommandSurface& surface, bool enable) {
  return update_auto_start_setting(surface.state().config_path, enable);
}
bool get_auto_connect_setting_body(const CommandSurface& surface, NoArgs) {
  return get_auto_connect_setting(surface.state().config_path);
}
SettingAnswer update_auto_connect_setting_body(const CommandSurface& surface, bool enable) {
  return update_auto_connect_setting(surface.state().config_path, enable);
}
std::string get_app_version_body(const CommandSurface&, NoArgs) { return std::string(kAppVersion); }

// ---- bodies of the commands that run on the runtime ----------------------------------------
// They get copies of the state and the bodies: the task may outlive the call.

Task<CommandResult> stop_vpn_body(AppState state, AsyncCommandBodies bodies, NoArgs) {
  {
    // The inner block frees the lock before the co_await: the stop routine works on the same cell,
    // and a guard held across a suspension could be released on another thread than the one that
    // locked it.
    std::lock_guard guard(state.runtime->lock);
    if (!state.runtime->value) co_return std::unexpected(std::string(kNotActiveSentence));
  }
  // The session may have been stopped by another task since the check; the routine returns no
  // value, so the success text follows either way.
  co_await bodies.stop_vpn_runtime(state);
  co_return reply_json("Disconnected successfully");
}
Task<CommandResult> join_network_body(AppState state, AsyncCommandBodies bodies, JoinArgs args) {
  // The callable may be a coroutine lambda with captures, so the bodies have to stay alive while
  // its task runs; as a by-value parameter they sit in this coroutine's frame until the await is
  // over.
  co_return co_await bodies.join_network(state, std::move(args.network_name), std::move(args.password));
}
Task<CommandResult> sync_peers_body(AppState state, AsyncCommandBodies bodies, NoArgs) {
  // As in the join, awaiting here instead of returning the inner task keeps the bodies alive until
  // it has finished.
  co_return co_await bodies.sync_peers(state);
}

// ---- replies: a body's value as the page gets it -------------------------------------------

CommandResult as_is(CommandResult result) { return result; }
CommandResult json_of(reply_json value) { return value; }
CommandResult text_answer(const SettingAnswer& answer) {
  if (!answer) return std::unexpected(answer.error());
  return reply_json(*answer);
}
// Rows must name the type, as in value_of<bool>, because an auto template parameter needs one
// definite function and not a template.
template <typename Value>
CommandResult value_of(const Value& value) {
  return reply_json(value);
}
// No value goes out as JSON null, which the page can tell from a present but empty text.
CommandResult text_or_null(const std::optional<std::string>& text) { return text ? reply_json(*text) : reply_json(nullptr); }

// ---- the rows ------------------------------------------------------------------------------

using Runner = void (*)(const CommandSurface& surface, std::string_view name, const json& args, CommandReply reply);

struct CommandRow {
  std::string_view name;
  Runner run;
};

// A command that runs here: its arguments are read, its body runs and the reply goes back before
// invoke_handler returns.
template <auto read, auto body, auto reply_of>
void run_now(const CommandSurface& surface, std::string_view name, const json& args, CommandReply reply) {
  auto read_args = read(Arguments(name, args));
  if (!read_args) return reply(std::unexpected(std::move(read_args.error())));
  reply(reply_of(body(surface, std::move(*read_args))));
}

// A command that runs as a task on the runtime: the task takes its arguments itself (a refusal
// is its reply, and the body never starts), runs the body and replies from there.
template <auto read, auto body>
void run_later(const CommandSurface& surface, std::string_view name, const json& args, CommandReply reply) {
  // The lambda must capture nothing: it is gone when run_later returns, while its parameters are
  // kept in the coroutine's frame. That is why the name and the JSON come in by value too; a view
  // or reference could dangle before the task starts.
  auto task = [](AppState state, AsyncCommandBodies bodies, std::string command, json call_args,
                 CommandReply reply_to) -> Task<void> {
    auto read_args = read(Arguments(command, call_args));
    if (!read_args) {
      reply_to(std::unexpected(std::move(read_args.error())));
      co_return;
    }
    CommandResult result = co_await body(std::move(state), std::move(bodies), std::move(*read_args));
    reply_to(std::move(result));
  };
  spawn_task(surface.runtime(), task(surface.state(), surface.bodies(), std::string(name), args, std::move(reply)),
             std::string(name));
}

// Reader, body and converter are fixed at compile time, so a row whose parts do not fit together
// fails to build instead of failing on a call.
template <auto read, auto body, auto reply_of>
constexpr CommandRow now(std::string_view name) {
  return {name, &run_now<read, body, reply_of>};
}
template <auto read, auto body>
constexpr CommandRow later(std::string_view name) {
  return {name, &run_later<read, body>};
}

//                       argument reader  body                             reply
constexpr std::array kCommands{
    now<no_args,    load_config_body,                as_is>("load_config"),
    now<add_peer_args, add_peer_body,                text_answer>("add_peer"),
    now<no_args,    list_peers_body,                 as_is>("list_peers"),
    now<no_args,    get_status_body,                 value_of<bool>>("get_status"),
    now<no_args,    get_public_endpoint_body,        text_or_null>("get_public_endpoint"),
    now<no_args,    get_nat_info_body,               json_of>("get_nat_info"),
    now<url_arg,    update_signaling_url_body,       text_answer>("update_signaling_url"),
    now<no_args,    get_my_device_name_body,         value_of<std::string>>("get_my_device_name"),
    now<name_arg,   update_device_name_body,         text_answer>("update_device_name"),
    now<no_args,    get_udp_relay_server_body,       text_or_null>("get_udp_relay_server"),
    now<server_arg, update_udp_relay_server_body,    text_answer>("update_udp_relay_server"),
    now<no_args,    get_mtu_body,                    value_of<std::uint16_t>>("get_mtu"),
    now<mtu_arg,    update_mtu_body,                 text_answer>("update_mtu"),
    now<no_args,    get_auto_start_setting_body,     value_of<bool>>("get_auto_start_setting"),
    now<enable_arg, update_auto_start_setting_body,  text_answer>("update_auto_start_setting"),
    now<no_args,    get_auto_connect_setting_body,   value_of<bool>>("get_auto_connect_setting"),
    now<enable_arg, update_auto_connect_setting_body, text_answer>("update_auto_connect_setting"),
    now<no_args,    get_app_version_body,            value_of<std::string>>("get_app_version"),
    later<no_args,   stop_vpn_body>("stop_vpn"),
    later<join_args, join_network_body>("join_network"),
    later<no_args,   sync_peers_body>("sync_peers"),
};
// Adding or removing a row without changing this number stops the build.
static_assert(kCommands.size() == 21);

}  // namespace

CommandSurface::CommandSurface(AppState state, boost::asio::any_io_executor runtime, AsyncCommandBodies bodies)
    : state_(std::move(state)), runtime_(std::move(runtime)), bodies_(std::move(bodies)) {}

bool invoke_handler(const CommandSurface& surface, std::string_view name, const nlohmann::json& args,
                    CommandReply reply) {
  for (const CommandRow& row : kCommands) {
    if (row.name != name) continue;
    row.run(surface, name, args, std::move(reply));
    // True says that the command exists, not that it succeeded: refused arguments and a body's
    // error also come through the reply.
    return true;
  }
  // The reply came in by value and is dropped here uncalled, so a caller that wants to answer an
  // unknown name must have kept a copy.
  return false;
}

std::string unknown_command_text(std::string_view name) { return "Unknown command: " + std::string(name); }

}  // namespace vez
