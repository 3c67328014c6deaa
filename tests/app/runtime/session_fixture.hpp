#pragma once
// A running session for the session-task tests: a real UDP transport on a free port, the
// pipeline over an adapter that never yields a packet, the encryptor beside it, all stored in the
// state's `runtime` cell as a join stores them. The transport the pipeline sends through records
// every datagram (bytes and destination) before it goes out on the real socket (loopback
// destinations only).
//
// In the coroutines here, values are built into named locals before a co_await rather than as
// temporaries inside the awaited expression.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "vez/crypto/key_pair.hpp"
#include "vez/crypto/key_store.hpp"
#include "vez/crypto/packet_encryptor.hpp"
#include "vez/domain/monotonic_clock.hpp"
#include "vez/pipeline/event_loop.hpp"
#include "vez/runtime/own_session.hpp"
#include "vez/state/app_state.hpp"
#include "vez/transport/udp_transport.hpp"

namespace vez::testing {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// An adapter with no traffic: a read waits until the loop gives it up.
class IdleTun final : public TunDevice {
 public:
  TunResult<void> prepare() override { return {}; }
  Task<TunResult<std::size_t>> read_packet(std::span<std::uint8_t>) override {
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    boost::system::error_code ignored;
    co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_return std::unexpected(TunError(TunError::ReadError));
  }
  Task<TunResult<void>> write_packet(std::span<const std::uint8_t>) override { co_return TunResult<void>{}; }
};

struct SentDatagram {
  Bytes bytes;
  Endpoint destination;
};

// The real socket underneath, with a record of what went out through it. Only datagrams to
// loopback destinations go out on the socket; others (the documentation addresses of the cases,
// the broadcast address) are recorded only, so that nothing leaves this machine.
class RecordingTransport final : public Transport {
 public:
  using Sent = SentDatagram;

  explicit RecordingTransport(std::shared_ptr<UdpTransport> inner) : inner_(std::move(inner)) {}

  Task<NetworkResult<void>> send_to(std::span<const std::uint8_t> data, Endpoint destination) override {
    {
      std::lock_guard guard(mutex_);
      sent_.push_back({Bytes(data.begin(), data.end()), destination});
    }
    if (!destination.address().is_loopback()) co_return NetworkResult<void>{};
    co_return co_await inner_->send_to(data, destination);
  }
  Task<NetworkResult<Received>> receive(std::span<std::uint8_t> buffer) override {
    co_return co_await inner_->receive(buffer);
  }

  std::vector<SentDatagram> sent() const {
    std::lock_guard guard(mutex_);
    return sent_;
  }
  std::size_t sent_count() const {
    std::lock_guard guard(mutex_);
    return sent_.size();
  }
  void clear() {
    std::lock_guard guard(mutex_);
    sent_.clear();
  }
  // Lets go of the real transport while its I/O context still exists; the record stays.
  void release() { inner_.reset(); }

 private:
  std::shared_ptr<UdpTransport> inner_;
  mutable std::mutex mutex_;
  std::vector<SentDatagram> sent_;
};

struct TestSession {
  std::shared_ptr<UdpTransport> udp;
  std::shared_ptr<RecordingTransport> transport;
  std::shared_ptr<PacketEncryptor> encryptor;
  RoutingTable routing_table;
  KeyPair keys;
  SessionId id = 0;
  CancellationToken token;

  std::uint16_t port() const { return udp->local_endpoint() ? udp->local_endpoint()->port() : 0; }
};

// Starts a pipeline and stores it in `state.runtime` (replacing nothing: the cell must be empty).
inline Task<TestSession> start_test_session(AppState state,
                                            std::shared_ptr<const MonotonicClock> clock = steady_monotonic_clock()) {
  TestSession session;
  auto bound = co_await UdpTransport::bind(0);
  if (!bound) throw std::runtime_error("no UDP port: " + bound.error().display());
  session.udp = *bound;
  session.transport = std::make_shared<RecordingTransport>(session.udp);
  session.keys = generate_keypair();
  KeyStore keys(session.keys.secret, session.keys.public_key);
  session.encryptor = std::make_shared<PacketEncryptor>(keys);
  auto sealing = std::make_shared<PacketEncryptor>(keys);
  session.routing_table = RoutingTable(std::move(clock));
  auto tun = std::make_shared<IdleTun>();
  auto noop = std::make_shared<NoopPort>();
  EventLoopHandle handle = co_await start_event_loop(tun, session.transport, sealing, noop, session.routing_table);
  session.token = handle.cancel_token;
  {
    std::lock_guard guard(state.runtime->lock);
    state.runtime->value.emplace(RunningSession{std::move(handle), session.encryptor, session.udp});
    session.id = state.runtime->value->id;
  }
  co_return session;
}

// Empties the cell and cancels the pipeline, as the stop routine does (without its server part).
inline void end_test_session(const AppState& state) {
  std::lock_guard guard(state.runtime->lock);
  if (state.runtime->value) state.runtime->value->pipeline.cancel_token.cancel();
  state.runtime->value.reset();
}

// Sleeps without holding a thread.
inline Task<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Polls `done` every 5 ms until it holds; false after `patience`.
inline Task<bool> eventually(std::function<bool()> done,
                             std::chrono::steady_clock::duration patience = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await sleep_for(std::chrono::milliseconds(5));
  }
  co_return true;
}

// A flag that a spawned task sets when it has ended.
struct Ended {
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  bool operator()() const { return flag->load(); }
};

inline Task<void> then_mark(Task<void> task, Ended ended) {
  co_await std::move(task);
  ended.flag->store(true);
}

}  // namespace vez::testing
