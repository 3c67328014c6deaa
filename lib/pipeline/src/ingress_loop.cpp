#include "vez/pipeline/ingress_loop.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vez/async/cancellable_pause.hpp"
#include "vez/async/helper_thread.hpp"
#include "endpoint_text.hpp"
#include "vez/logging/line_safety.hpp"
#include "vez/logging/log.hpp"
#include "vez/logging/log_targets.hpp"

namespace vez {
namespace {

constexpr std::size_t kReceiveBufferSize = 65535;
// Datagrams taken per receive at most (a slot may hold a joined run of several).
constexpr std::size_t kReceiveBatchCapacity = 64;
// Batches of at least this many datagrams are opened on two threads: the opening is the larger
// part of a datagram's cost here, and waking the helper costs about as much as opening a few.
constexpr std::size_t kSharedFrom = 8;

bool came_through_relay(const Endpoint& source, const std::optional<Endpoint>& relay) {
  if (!relay) return source.port() == default_relay_port;
  return source == *relay;
}

// What the loops of one connection share.
class IngressShared {
 public:
  explicit IngressShared(std::size_t loops) : running_(loops) {}

  // Blocks until every batch numbered below `sequence` has been handed on.
  void wait_for_turn(std::uint64_t sequence) {
    std::unique_lock lock(turn_mutex_);
    turn_changed_.wait(lock, [&] { return next_turn_ >= sequence; });
  }
  // The batch numbered `sequence` has been handed on; the next one's loop may go on.
  void end_turn(std::uint64_t sequence) {
    {
      std::lock_guard lock(turn_mutex_);
      next_turn_ = sequence + 1;
    }
    turn_changed_.notify_all();
  }

  // Whether the failure line of `key` is written now, and how many were held back (see
  // log::PerSenderLimit), for all the loops together.
  std::optional<std::uint64_t> admit_failure(std::string_view key) {
    std::lock_guard lock(failures_mutex_);
    return failure_lines_.admit(key, log::PerSenderLimit::Clock::now());
  }

  // True for the last loop to end.
  bool loop_ended() { return running_.fetch_sub(1) == 1; }

 private:
  std::mutex turn_mutex_;
  std::condition_variable turn_changed_;
  std::uint64_t next_turn_ = 0;
  std::mutex failures_mutex_;
  // One sender's repeated failure (a broadcast punch sealed for another member, junk) is logged
  // once per few seconds, with the count of those held back; another kind of failure from the
  // same sender has a line of its own.
  log::PerSenderLimit failure_lines_;
  std::atomic<std::size_t> running_;
};

// The routing table's lesson of one authentic datagram, kept while the datagrams after it teach
// the same (a run from one peer and source): taught once for the run.
class PendingLesson {
 public:
  explicit PendingLesson(RoutingTable& table) : table_(table) {}

  void note(const PeerId& peer, const Endpoint& source, bool relayed) {
    if (pending_ && pending_->peer == peer && pending_->source == source && pending_->relayed == relayed) return;
    teach();
    pending_ = Lesson{peer, source, relayed};
  }
  void teach() {
    if (!pending_) return;
    if (pending_->relayed) {
      table_.touch_peer(pending_->peer);
    } else {
      table_.update_endpoint(pending_->peer, pending_->source);
      table_.record_direct_activity(pending_->peer);
    }
    pending_.reset();
  }

 private:
  struct Lesson {
    PeerId peer;
    Endpoint source;
    bool relayed;
  };
  RoutingTable& table_;
  std::optional<Lesson> pending_;
};

// One loop. `receiver` refers to `transport` and goes before it. With `ordered`, the loop is one
// of several that receive at once: it opens its batch meanwhile, and hands it on once the batches
// received before it have been.
Task<void> run_ingress(std::shared_ptr<Transport> transport, std::shared_ptr<ReceivePacketUseCase> receive_use_case,
                       RoutingTable routing_table, CancellationToken token, std::unique_ptr<DatagramReceiver> receiver,
                       std::shared_ptr<IngressShared> shared, bool ordered) {
  PacketBatch batch(kReceiveBatchCapacity, kReceiveBufferSize);
  std::vector<NetworkResult<OpenedPayload>> opened;  // per datagram of the batch, opened in place
  HelperThread helper("vez open");
  RouteSnapshot routes(routing_table);  // the relay endpoint per datagram, without a lock
  // The batch's lines, in their order, handed to the logger together once the batch is handled.
  log::LineBatch lines;
  PendingLesson lesson(routing_table);

  // The token is checked first in every turn, so a cancelled loop never waits for traffic again;
  // a wait under way is ended by the receiver when the token is cancelled.
  while (!token.is_cancelled()) {
    const auto received = co_await receiver->receive(batch);
    if (!received) {
      log::error(log::kEventLoopTarget, "Transport receive error: {}", received.error());
      co_await detail::pause_unless_cancelled(token, detail::error_backoff);
      continue;
    }
    if (batch.empty()) continue;
    routes.refresh();
    // Every datagram of the batch is opened first (several at once), then handled whole and in
    // order before the next receive.
    opened.resize(batch.size());
    const auto open = [&](std::size_t i) { opened[i] = receive_use_case->open(batch.mutable_bytes(i)); };
    if (batch.size() >= kSharedFrom) {
      helper.for_each(batch.size(), open);
    } else {
      for (std::size_t i = 0; i < batch.size(); ++i) open(i);
    }
    if (ordered) shared->wait_for_turn(batch.sequence());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const Endpoint& source = batch.source(i);
      const std::size_t length = batch.bytes(i).size();
      const auto sender = opened[i] ? co_await receive_use_case->deliver(*opened[i])
                                    : NetworkResult<PeerId>(std::unexpected(opened[i].error()));
      if (!sender) {
        if (sender.error().kind() == NetworkError::LoopbackPacket) {
          lines.debug("Loopback packet from ourselves ignored (src UDP: {})", detail::endpoint_text(source));
        } else {
          const std::string from = fmt::format("{}", detail::endpoint_text(source));
          const std::string key = fmt::format("{} {}", from, sender.error());
          if (const auto held = shared->admit_failure(key)) {
            if (*held == 0) {
              lines.error("Failed to process incoming packet from {}: {}", from, sender.error());
            } else {
              lines.error("Failed to process incoming packet from {}: {} ({} more from there since)", from,
                          sender.error(), *held);
            }
          }
        }
        continue;
      }
      lines.info("Received valid packet of len {} from peer {:?} (src UDP: {})", length, *sender,
                 detail::endpoint_text(source));
      lesson.note(*sender, source, came_through_relay(source, routes.relay_endpoint()));
    }
    lesson.teach();
    lines.flush(log::kEventLoopTarget);
    if (ordered) shared->end_turn(batch.sequence());
  }
  receiver.reset();
  if (shared->loop_ended()) log::info(log::kEventLoopTarget, "Ingress loop shutting down");
}

}  // namespace

Task<void> ingress_loop(std::shared_ptr<Transport> transport, std::shared_ptr<ReceivePacketUseCase> receive_use_case,
                        RoutingTable routing_table, CancellationToken token, std::unique_ptr<DatagramReceiver> receiver) {
  log::info(log::kEventLoopTarget, "Ingress loop started");
  if (!receiver) receiver = open_datagram_receiver(transport, token);
  return run_ingress(std::move(transport), std::move(receive_use_case), std::move(routing_table), std::move(token),
                     std::move(receiver), std::make_shared<IngressShared>(1), false);
}

std::vector<Task<void>> ingress_loops(std::shared_ptr<Transport> transport,
                                      std::shared_ptr<ReceivePacketUseCase> receive_use_case, RoutingTable routing_table,
                                      CancellationToken token, std::vector<std::unique_ptr<DatagramReceiver>> receivers) {
  log::info(log::kEventLoopTarget, "Ingress loop started");
  auto shared = std::make_shared<IngressShared>(receivers.size());
  const bool ordered = receivers.size() > 1;
  std::vector<Task<void>> loops;
  for (auto& receiver : receivers) {
    loops.push_back(run_ingress(transport, receive_use_case, routing_table, token, std::move(receiver), shared, ordered));
  }
  return loops;
}

}  // namespace vez
