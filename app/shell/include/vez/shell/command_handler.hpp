#pragma once
// The seam between the desktop shell and the program's command surface.
//
// The page calls window.__VEZ_NATIVE__.invoke(name, argsJson); the shell checks the call, parses
// the arguments and hands them to the CommandHandler on the main thread. The handler answers
// through the reply exactly once:
//   - a synchronous command replies before invoke() returns (on the main thread);
//   - an asynchronous one (join_network, sync_peers, stop_vpn) keeps the reply and calls it later
//     from any thread; the shell settles the page's promise on the main thread.
// A value fulfils the page's promise with that JSON value; an error text rejects it with that
// text. A second call of the same reply is ignored. A reply dropped without a call rejects the
// promise with "The command ended without an answer." so that no page call waits for ever.
// An unknown command name is the handler's business like any other. The program's handler hands
// each call to the command dispatcher, invoke_handler (vez/commands/command_surface.hpp).
#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vez {

// Replies keep their members in the order they were built (records in field order).
using InvokeResult = std::expected<nlohmann::ordered_json, std::string>;
using InvokeReply = std::function<void(InvokeResult)>;

class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  // Called on the main thread; `args` is always a JSON object.
  virtual void invoke(std::string_view name, const nlohmann::json& args, InvokeReply reply) = 0;
};

// Stopping the VPN (the program's one stop routine): blocks its caller until the stop has
// finished, which may take seconds (it tells the network server). Never throws. It runs on the
// main thread at exit and on the console-control watcher's thread after a signal.
using StopRoutine = std::function<void()>;

}  // namespace vez
