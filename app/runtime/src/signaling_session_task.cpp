#include "vez/runtime/signaling_session_task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <expected>
#include <string_view>
#include <utility>
#include <variant>

#include "fallback_sync.hpp"
#include "session_endpoints.hpp"
#include "vez/async/async_queue.hpp"
#include "vez/async/spawn.hpp"
#include "vez/base/base64.hpp"
#include "vez/domain/endpoint.hpp"
#include "vez/logging/log.hpp"
#include "vez/logging/log_targets.hpp"
#include "vez/runtime/punch_peer.hpp"
#include "vez/runtime/reconcile_peers.hpp"
#include "vez/runtime/stop_vpn_runtime.hpp"
#include "vez/signaling/heartbeat_message.hpp"
#include "vez/signaling/server_event.hpp"
#include "vez/signaling/websocket_url.hpp"
#include "vez/signaling/server_url.hpp"

namespace vez {

namespace asio = boost::asio;
using signaling_detail::SessionEndpoints;

namespace {

// Room for the items that come in while one is being handled; the reader and the ticker wait
// when it is full.
constexpr std::size_t kEventCapacity = 64;

struct HeartbeatDue {};
struct OwnSessionEnded {};
struct NetworkChanged {};
using SocketMessage = std::expected<std::string, SignalingSocketError>;
using SessionItem = std::variant<HeartbeatDue, OwnSessionEnded, NetworkChanged, SocketMessage>;
using SessionItems = AsyncQueue<SessionItem>;

// The open socket, shared by the session and its reader on the session's strand. Resetting it
// drops the connection, which ends a pending read.
struct SocketHolder {
  std::optional<SignalingSocket> socket;
};

// Feeds the channel with the socket's messages until the socket reports its end, the socket is
// gone or the channel is closed. Its read is never cancelled.
Task<void> read_messages(std::shared_ptr<SocketHolder> holder, std::shared_ptr<SessionItems> items) {
  for (;;) {
    if (!holder->socket) co_return;
    SocketMessage message = co_await holder->socket->read_text();
    const bool last = !message.has_value();
    SessionItem item{std::move(message)};
    const auto pushed = co_await items->push(std::move(item));
    if (!pushed || last) co_return;
  }
}

Task<void> sleep_on(asio::steady_timer& timer) {
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Feeds the channel with heartbeat ticks: the first at once, then one per period on a fixed
// schedule (a tick that falls due while the session is busy waits in the channel, so late ticks
// come one after the other until the schedule has caught up). When the own session ends or the
// network changes, it says so and stops; it also stops when the WebSocket session is over.
Task<void> tick_heartbeats(std::shared_ptr<SessionItems> items, CancellationToken over, CancellationToken ended,
                           CancellationToken changed, std::chrono::steady_clock::duration period) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    SessionItem tick{HeartbeatDue{}};
    if (!co_await items->push(std::move(tick))) co_return;
    due += period;
    timer.expires_at(due);
    co_await (over.wait() || ended.wait() || changed.wait() || sleep_on(timer));
    if (over.is_cancelled()) co_return;
    if (ended.is_cancelled()) {
      SessionItem gone{OwnSessionEnded{}};
      (void)co_await items->push(std::move(gone));
      co_return;
    }
    if (changed.is_cancelled()) {
      SessionItem moved{NetworkChanged{}};
      (void)co_await items->push(std::move(moved));
      co_return;
    }
  }
}

// The session's wait: the next heartbeat tick or incoming frame, whichever came first. The ticker
// and the reader feed one channel in the order their items come, so neither starves the other.
// Nothing once the channel is closed.
Task<std::optional<SessionItem>> poll_heartbeat_or_frame(SessionItems& items) {
  auto item = co_await items.pop();
  if (!item) co_return std::nullopt;
  co_return std::move(*item);
}

// How a WebSocket session ended: the network change asks for a new connection at once.
enum class SessionEnd { ended, network_changed };

// One WebSocket session of a cycle, from the open connection to its end.
class WebSocketSession {
 public:
  // `too_large_logged` is the task's: a server that sends a message over the size bound on every
  // connection gets one Warn line for the whole task, later ones a Debug line only.
  WebSocketSession(const SessionInputs& inputs, const SignalingOptions& options, const OwnSession& own,
                   const SessionParts& parts, SessionEndpoints& endpoints, StunClient& stun, bool& too_large_logged)
      : inputs_(inputs),
        options_(options),
        own_(own),
        parts_(parts),
        endpoints_(endpoints),
        stun_(stun),
        too_large_logged_(too_large_logged) {}

  Task<SessionEnd> run(SignalingSocket socket) {
    const auto executor = co_await asio::this_coro::executor;
    // Taken before the connection is used: a change from now on ends it.
    const CancellationToken changed =
        inputs_.network_changes ? inputs_.network_changes->next_change() : CancellationToken();
    last_heard_ = std::chrono::steady_clock::now();
    auto holder = std::make_shared<SocketHolder>();
    holder->socket.emplace(std::move(socket));
    auto items = std::make_shared<SessionItems>(kEventCapacity);
    const CancellationToken over;
    // Both run on this coroutine's strand, as the session itself.
    spawn_task(executor, read_messages(holder, items), "signaling reader");
    spawn_task(executor, tick_heartbeats(items, over, own_.ended(), changed, options_.timings.heartbeat_interval),
               "signaling heartbeat");

    SessionEnd end = SessionEnd::ended;
    bool caught_up = false;
    for (bool open = true; open;) {
      auto item = co_await poll_heartbeat_or_frame(*items);
      if (!item) break;
      if (std::holds_alternative<SocketMessage>(*item)) {
        const auto& message = std::get<SocketMessage>(*item);
        if (message) last_heard_ = std::chrono::steady_clock::now();
        open = co_await on_message(message);
      } else if (std::holds_alternative<NetworkChanged>(*item)) {
        log::info(log::kClientTarget, "[WebSocket] The network changed: connecting again from the new address");
        if (holder->socket) (void)co_await holder->socket->close();
        end = SessionEnd::network_changed;
        open = false;
      } else {
        open = co_await on_tick(*holder, std::holds_alternative<OwnSessionEnded>(*item));
        if (open && !caught_up) {
          // Right after the first heartbeat: the members the server announced while this
          // connection was not open (between the join and here, or while reconnecting) were told
          // to nobody. The events that come meanwhile wait in the channel.
          caught_up = true;
          log::info(log::kClientTarget, "[WebSocket] Catching up with the member list");
          co_await signaling_detail::sync_member_list(inputs_, options_, endpoints_, stun_, parts_);
        }
      }
    }

    over.cancel();
    items->close();
    holder->socket.reset();
    co_return end;
  }

 private:
  // False when the session ends.
  Task<bool> on_tick(SocketHolder& holder, bool own_session_ended) {
    if (own_session_ended || !own_.is_running()) {
      if (holder.socket) (void)co_await holder.socket->close();
      co_return false;
    }
    // Nothing from the server for so long (not even the acknowledgement of a heartbeat): the
    // connection is dead, whatever the socket says.
    const auto silent = std::chrono::steady_clock::now() - last_heard_;
    if (silent >= options_.timings.silent_intervals * options_.timings.heartbeat_interval) {
      log::warn(log::kClientTarget, "[WebSocket] Nothing from the server for {} s (no heartbeat_ack): connecting again",
                std::chrono::duration_cast<std::chrono::seconds>(silent).count());
      if (holder.socket) (void)co_await holder.socket->close();
      co_return false;
    }
    co_await signaling_detail::refresh_endpoints(endpoints_, stun_, inputs_.state);
    const HeartbeatMessage heartbeat{.private_endpoint = format_socket_address(endpoints_.private_endpoint),
                                     .public_endpoint = signaling_detail::public_endpoint_text(endpoints_)};
    std::string text = heartbeat_message_text(heartbeat);
    const auto sent = co_await holder.socket->write_text(std::move(text));
    if (!sent) {
      log::warn(log::kClientTarget, "[WebSocket] Heartbeat send failed: {}", sent.error());
      co_return false;
    }
    co_return true;
  }

  Task<bool> on_message(const SocketMessage& message) {
    if (!message) {
      const auto kind = message.error().kind();
      if (kind == SignalingSocketError::Closed || kind == SignalingSocketError::EndOfStream) {
        log::warn(log::kClientTarget, "[WebSocket] Stream closed by remote");
      } else if (kind == SignalingSocketError::TooLarge && std::exchange(too_large_logged_, true)) {
        log::debug(log::kClientTarget, "[WebSocket] Error reading frame: {}", message.error());
      } else {
        log::warn(log::kClientTarget, "[WebSocket] Error reading frame: {}", message.error());
      }
      co_return false;
    }
    const std::optional<ServerEvent> event = parse_server_event(*message);
    if (!event) co_return true;
    if (const auto* blocked = std::get_if<DeviceBlocked>(&*event)) {
      log::error(log::kClientTarget, "[WebSocket] Device has been BLOCKED: {}", blocked->reason);
      // Only the own session is stopped: one that a later join stored is not this socket's.
      if (own_.is_running()) co_await stop_vpn_runtime(inputs_.state, options_.http);
      co_return false;
    }
    if (const auto* left = std::get_if<PeerLeft>(&*event)) {
      on_peer_left(*left);
    } else if (const auto* announced = std::get_if<PeerAnnounced>(&*event)) {
      log::info(log::kClientTarget, "[WebSocket] Real-time event: {} for peer {}", announced->type, announced->device_name);
      (void)co_await punch_peer(announced->peer, inputs_.own_public_key, endpoints_.public_endpoint,
                                parts_.routing_table, parts_.packet_encryptor, parts_.send_use_case,
                                inputs_.state.peer_names, inputs_.own_vpn_ip);
    } else if (const auto* sync = std::get_if<PeersSync>(&*event)) {
      co_await reconcile_peers(sync->peers, inputs_.own_public_key, endpoints_.public_endpoint, parts_,
                               inputs_.state.peer_names, inputs_.own_vpn_ip);
    } else if (const auto* ack = std::get_if<Acknowledgement>(&*event)) {
      log::debug(log::kClientTarget, "[WebSocket] Received ack: {}", ack->text);
    }
    co_return true;
  }

  void on_peer_left(const PeerLeft& left) {
    RoutingTable table = parts_.routing_table;
    if (left.vpn_ip) {
      log::info(log::kClientTarget, "[WebSocket] Real-time event: Peer left {}", left.vpn_ip->diagnostic());
      table.remove_route(*left.vpn_ip);
      return;
    }
    if (!left.public_key) return;
    for (const RouteEntry& route : table.list_routes()) {
      if (encode_base64(route.public_key) != *left.public_key) continue;
      log::info(log::kClientTarget, "[WebSocket] Real-time event: Peer left by pubkey {}", route.vpn_ip.diagnostic());
      table.remove_route(route.vpn_ip);
    }
  }

  const SessionInputs& inputs_;
  const SignalingOptions& options_;
  const OwnSession& own_;
  const SessionParts& parts_;
  SessionEndpoints& endpoints_;
  StunClient& stun_;
  bool& too_large_logged_;
  std::chrono::steady_clock::time_point last_heard_{};  // the last message from the server
};

// The top of a cycle: the parts and the public endpoint text, while the cell holds the own
// session (lock order: runtime, then public_endpoint).
std::optional<SessionParts> begin_cycle(const OwnSession& own, const AppState& state, SessionEndpoints& endpoints) {
  std::lock_guard runtime(state.runtime->lock);
  if (!own.is(state.runtime->value)) return std::nullopt;
  std::lock_guard public_endpoint(state.public_endpoint->lock);
  endpoints.public_endpoint = parse_socket_address(state.public_endpoint->value.value_or(std::string()));
  return parts_of(*state.runtime->value);
}

}  // namespace

Task<void> signaling_session_task(SessionInputs inputs, OwnSession session, SignalingOptions options) {
  SessionEndpoints endpoints{.private_endpoint = inputs.initial_private_endpoint, .public_endpoint = std::nullopt};
  StunClient stun(inputs.transport, options.stun_servers);
  const std::string ws_base = ws_base_url(inputs.signaling_server_url);
  bool too_large_logged = false;

  for (;;) {
    const std::optional<SessionParts> parts = begin_cycle(session, inputs.state, endpoints);
    if (!parts) co_return;
    const std::optional<std::string> token = copy_of(inputs.state.access_token);
    bool had_session = false;
    SessionEnd end = SessionEnd::ended;

    if (token) {
      log::info(log::kClientTarget, "[WebSocket] Attempting connection to {}", url_for_log(ws_base));
      auto socket = co_await SignalingSocket::connect(ws_base, *token, options.socket);
      if (!socket) {
        log::warn(log::kClientTarget, "[WebSocket] Connection failed: {}. Using HTTP fallback.", socket.error());
      } else {
        log::info(log::kClientTarget, "[WebSocket] Connected successfully to {}", url_for_log(ws_base));
        WebSocketSession ws(inputs, options, session, *parts, endpoints, stun, too_large_logged);
        end = co_await ws.run(std::move(*socket));
        had_session = true;
      }
    }

    if (!session.is_running()) co_return;
    if (had_session) {
      if (end == SessionEnd::network_changed) continue;
      if (!co_await session.pause(options.timings.reconnect_delay)) co_return;
    } else {
      co_await signaling_detail::run_fallback_sync(inputs, options, endpoints, stun, *parts);
      if (!co_await session.pause(options.timings.fallback_sync_period)) co_return;
    }
  }
}

void start_signaling_session_task(const boost::asio::any_io_executor& executor, SessionInputs inputs,
                                  OwnSession session, SignalingOptions options) {
  spawn_task(asio::make_strand(executor),
             signaling_session_task(std::move(inputs), std::move(session), std::move(options)), "signaling session");
}

}  // namespace vez
