/*
 * Binds the three coroutine entry points to fixed options and hands them out as callables that the
 * command surface can store and copy.
 */
#include "vez/commands/command_bodies.hpp"

#include "vez/commands/sync_peers.hpp"
#include "vez/runtime/stop_vpn_runtime.hpp"

namespace vez {

AsyncCommandBodies program_command_bodies(JoinOptions join) {
  const HttpClientOptions http = join.http;
  // These lambdas are coroutines whose captures stay in the closure, so the std::function that was
  // called must live until its task has ended.
  return {
      .join_network = [join](AppState state, std::string network_name,
                             std::string password) -> Task<CommandResult> {
        auto joined = co_await vez::join_network(std::move(state), std::move(network_name), std::move(password), join);
        if (!joined) co_return std::unexpected(joined.error());
        co_return nlohmann::ordered_json(*joined);
      },
      .sync_peers = [http](AppState state) -> Task<CommandResult> {
        co_return co_await vez::sync_peers(std::move(state), http);
      },
      .stop_vpn_runtime = [http](AppState state) -> Task<void> {
        co_await vez::stop_vpn_runtime(std::move(state), http);
      },
  };
}

}  // namespace vez
