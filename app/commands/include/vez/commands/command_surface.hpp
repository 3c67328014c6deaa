#pragma once
// The 21 commands the page invokes by name with a JSON object of camelCase arguments.
//
// `invoke_handler` matches the name exactly. Arguments are taken out by key in a fixed order; the
// first that is missing or of the wrong type ends the call before the body runs, with the text
//   invalid args `<key>` for command `<command>`: <why>
// ("server" may be null or left out; "mtu" is a whole number from 0 to 65535). Eighteen commands
// run at once on the calling (main) thread and reply before `invoke_handler` returns.
// `join_network`, `sync_peers` and `stop_vpn` run as tasks on the runtime's executor and reply
// from there, later.
// A body's own error text is the rejection, unchanged.
#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "vez/async/task.hpp"
#include "vez/commands/nat_info.hpp"
#include "vez/context/app_version.hpp"
#include "vez/state/app_state.hpp"

namespace vez {

// Replies keep the order of their members as built (records in field order, maps sorted).
using CommandResult = std::expected<nlohmann::ordered_json, std::string>;
using CommandReply = std::function<void(CommandResult)>;

// The bodies of the three asynchronous commands, from the runtime and the signaling client.
struct AsyncCommandBodies {
  std::function<Task<CommandResult>(AppState state, std::string network_name, std::string password)> join_network;
  std::function<Task<CommandResult>(AppState state)> sync_peers;
  // The stop routine: takes the session out of the runtime cell, stops it and tells the server.
  std::function<Task<void>(AppState state)> stop_vpn_runtime;
};

// The answer of a command that needs a running connection when there is none.
inline constexpr std::string_view kNotActiveSentence = "Connection is not active!";

// The rejection of a name that is no command: "Unknown command: <name>".
std::string unknown_command_text(std::string_view name);

// What the commands work with: the shared state, the runtime the asynchronous ones run on, and
// the bodies of those.
class CommandSurface {
 public:
  CommandSurface(AppState state, boost::asio::any_io_executor runtime, AsyncCommandBodies bodies);

  const AppState& state() const { return state_; }
  const boost::asio::any_io_executor& runtime() const { return runtime_; }
  const AsyncCommandBodies& bodies() const { return bodies_; }

 private:
  AppState state_;
  boost::asio::any_io_executor runtime_;
  AsyncCommandBodies bodies_;
};

// The command dispatcher: runs the named command with the call's arguments and replies (see the
// top of this file). False (and no reply) for a name that is no command: the caller rejects it
// with its own text.
bool invoke_handler(const CommandSurface& surface, std::string_view name, const nlohmann::json& args,
                    CommandReply reply);

}  // namespace vez
