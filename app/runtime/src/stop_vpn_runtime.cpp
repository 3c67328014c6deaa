#include "vez/runtime/stop_vpn_runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "vez/config/config_file.hpp"
#include "vez/base/base64.hpp"
#include "vez/logging/log.hpp"
#include "vez/logging/log_targets.hpp"
#include "vez/runtime/nat_detection_task.hpp"
#include "vez/signaling/disconnect_request.hpp"
#include "vez/signaling/server_url.hpp"

namespace vez {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;


// The loops let go of the adapter within moments of the cancellation (a pending read is given up
// at once); this only bounds the wait should one of them be held up.
constexpr auto kAdapterReleaseLimit = 10s;
constexpr auto kAdapterReleasePoll = 10ms;

// What is left to wait for once a session has been ended: its adapter, and the loops' own threads.
struct EndingSession {
  std::weak_ptr<TunDevice> adapter;
  std::vector<OwnThreadEnd> loop_threads;

  // The adapter's last holder has let go of it, and a loop that did so on its own thread has
  // finished closing it.
  bool ended() const {
    return adapter.expired() && std::ranges::all_of(loop_threads, [](const OwnThreadEnd& end) { return end.ended(); });
  }
};

// Takes the session out of the `runtime` cell and ends it; with `only`, only when the cell holds
// that session. Whether a session was taken.
bool take_and_end_session(const AppState& state, EndingSession& ending, std::optional<SessionId> only = {}) {
  std::lock_guard guard(state.runtime->lock);
  if (only && (!state.runtime->value || state.runtime->value->id != *only)) return false;
  std::optional<RunningSession> session = std::exchange(state.runtime->value, std::nullopt);
  if (!session) return false;
  log::info(log::kClientTarget, "Stopping VPN runtime...");
  session->pipeline.cancel_token.cancel();
  if (session->transport) session->transport->close();
  ending.adapter = session->pipeline.retained_device.device;
  ending.loop_threads = std::move(session->pipeline.loop_threads);
  session.reset();
  return true;
}

// Waits (without blocking the thread) until the adapter has been closed: the last holder let go of
// it and, where that was a loop on its own thread, that thread has ended. Until then the adapter's
// name is still taken, and a process that ended now would close it under its own exit.
Task<void> wait_for_adapter_release(EndingSession ending) {
  if (ending.ended()) co_return;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  const auto deadline = std::chrono::steady_clock::now() + kAdapterReleaseLimit;
  while (!ending.ended()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      log::warn(log::kClientTarget, "The virtual adapter is still in use; it closes when its last user lets go.");
      co_return;
    }
    timer.expires_after(kAdapterReleasePoll);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

Task<void> send_disconnect(const AppState& state, const HttpClientOptions& http) {
  const auto loaded = load_config_file(state.config_path);
  if (!loaded || !*loaded) co_return;
  const NodeConfig& config = **loaded;
  if (!config.network_name || !config.network_password) co_return;

  DisconnectRequest request{.network_name = *config.network_name,
                            .password_hash = *config.network_password,
                            .public_key = encode_base64(config.public_key)};
  co_await post_disconnect(config.signaling_server_url, std::move(request), http);
}

}  // namespace

Task<void> post_disconnect(std::string signaling_server_url, DisconnectRequest request, HttpClientOptions http) {
  std::string url = fmt::format("{}/networks/disconnect", server_address_in_use(signaling_server_url));
  std::string body = disconnect_request_body(request);
  log::info(log::kClientTarget, "Sending disconnect event to signaling server at {}...", url_for_log(url));

  const ServerHttpClient client(http);
  const auto answer = co_await client.post_json(std::move(url), std::move(body));
  if (!answer) {
    log::error(log::kClientTarget, "Failed to send disconnect event to signaling server: {}", answer.error());
  } else if (answer->is_success()) {
    log::info(log::kClientTarget, "Successfully sent disconnect event to signaling server.");
  } else {
    log::warn(log::kClientTarget, "Signaling server returned error on disconnect: {}", answer->status_text);
  }
}

namespace {

// Steps 1 to 4 once the session (if any) has been taken out in `ending`.
Task<void> finish_stop(AppState state, HttpClientOptions http, EndingSession ending) {
  // The session's NAT detection, should it still run, stores nothing from now on.
  const std::uint64_t voided = void_nat_claims(state);
  co_await wait_for_adapter_release(std::move(ending));

  replace(state.listen_port, kDefaultListenPort);

  co_await send_disconnect(state, http);

  clear_nat_cells(state, voided);
}

}  // namespace

Task<void> stop_vpn_runtime(AppState state, HttpClientOptions http) {
  EndingSession ending;
  take_and_end_session(state, ending);
  co_await finish_stop(std::move(state), std::move(http), std::move(ending));
}

Task<bool> stop_own_session(AppState state, SessionId session, HttpClientOptions http) {
  EndingSession ending;
  if (!take_and_end_session(state, ending, session)) co_return false;
  co_await finish_stop(std::move(state), std::move(http), std::move(ending));
  co_return true;
}

Task<void> shutdown_on_exit(AppState state, HttpClientOptions http) {
  co_await stop_vpn_runtime(std::move(state), std::move(http));
}

}  // namespace vez
