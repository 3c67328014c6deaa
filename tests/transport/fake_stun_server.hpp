#pragma once
// A scripted STUN server for tests: a real UDP socket on a test address (test_address.hpp) that
// hands every datagram it receives to a script, which answers as the case needs (a success answer
// with a chosen mapped endpoint, a stale or malformed answer, nothing at all, ...). It records the
// order of what happened, so tests can see that exchanges did not overlap.
//
// In coroutines here (and in the tests), values are built into named locals before a co_await
// instead of as temporaries inside the awaited expression: GCC 12 can destroy such temporaries
// twice.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vez/async/task.hpp"
#include "vez/transport/stun_message.hpp"

namespace vez::testing {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

inline Endpoint endpoint(const char* address, std::uint16_t port) {
  return Endpoint(asio::ip::make_address_v4(address), port);
}

// The transaction ID of a Binding request (bytes 8 to 19); zeros for anything shorter.
inline stun::TransactionId transaction_id_of(const Bytes& request) {
  stun::TransactionId id{};
  if (request.size() >= stun::kHeaderSize) std::copy(request.begin() + 8, request.begin() + 20, id.begin());
  return id;
}

// A STUN message: type, magic cookie, the ID, then the attributes (type, value), each padded.
inline Bytes stun_message(std::uint16_t type, const stun::TransactionId& id,
                          const std::vector<std::pair<std::uint16_t, Bytes>>& attributes = {}) {
  Bytes out{static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 0};
  out.insert(out.end(), stun::kMagicCookie.begin(), stun::kMagicCookie.end());
  out.insert(out.end(), id.begin(), id.end());
  for (const auto& [attribute, value] : attributes) {
    out.insert(out.end(), {static_cast<std::uint8_t>(attribute >> 8), static_cast<std::uint8_t>(attribute),
                           static_cast<std::uint8_t>(value.size() >> 8), static_cast<std::uint8_t>(value.size())});
    out.insert(out.end(), value.begin(), value.end());
    while (out.size() % 4 != 0) out.push_back(0);
  }
  const std::size_t length = out.size() - stun::kHeaderSize;
  out[2] = static_cast<std::uint8_t>(length >> 8);
  out[3] = static_cast<std::uint8_t>(length);
  return out;
}

// XOR-MAPPED-ADDRESS value of an IPv4 endpoint.
inline Bytes xor_mapped_value(const Endpoint& mapped) {
  const auto port = static_cast<std::uint16_t>(mapped.port() ^ 0x2112);
  const auto address = mapped.address().to_v4().to_bytes();
  Bytes value{0, stun::kFamilyIpv4, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
  for (std::size_t i = 0; i < 4; ++i) value.push_back(static_cast<std::uint8_t>(address[i] ^ stun::kMagicCookie[i]));
  return value;
}

// A Binding success answer to the request with `id` that maps to `mapped`.
inline Bytes success_answer(const stun::TransactionId& id, const Endpoint& mapped) {
  return stun_message(stun::kBindingSuccessResponse, id, {{stun::kXorMappedAddress, xor_mapped_value(mapped)}});
}

class FakeStunServer : public std::enable_shared_from_this<FakeStunServer> {
 public:
  // Called for every datagram received; sends what the case wants through `server.send`.
  using Script = std::function<Task<void>(FakeStunServer& server, Bytes request, Endpoint from)>;

  static std::shared_ptr<FakeStunServer> start(const asio::any_io_executor& executor, asio::ip::address_v4 address,
                                               Script script) {
    // One strand for the socket and the scripts: they never run on two threads at once.
    auto strand = asio::make_strand(executor);
    auto server = std::shared_ptr<FakeStunServer>(new FakeStunServer(strand, address, std::move(script)));
    asio::co_spawn(strand, server->serve(server), asio::detached);
    return server;
  }

  static std::shared_ptr<FakeStunServer> start(const asio::any_io_executor& executor, const char* address,
                                               Script script) {
    return start(executor, asio::ip::make_address_v4(address), std::move(script));
  }

  // Answers every request with a success answer mapping to `mapped`.
  static Script maps_to(Endpoint mapped) {
    return [mapped](FakeStunServer& server, Bytes request, Endpoint from) -> Task<void> {
      const Bytes answer = success_answer(transaction_id_of(request), mapped);
      co_await server.send(answer, from);
    };
  }
  // Never answers.
  static Script silent() {
    return [](FakeStunServer&, Bytes, Endpoint) -> Task<void> { co_return; };
  }

  Endpoint endpoint() const { return endpoint_; }
  int requests() const { return requests_.load(); }
  // The requests that came from `port`: tests run side by side on one address, and a client of
  // another test may still send to a port that this server got after that test's server ended.
  int requests_from_port(unsigned short port) const {
    std::lock_guard guard(events_mutex_);
    return static_cast<int>(std::count(request_ports_.begin(), request_ports_.end(), port));
  }

  Task<void> send(const Bytes& bytes, Endpoint to) {
    note("answer");
    co_await socket_.async_send_to(asio::buffer(bytes), to, asio::as_tuple(asio::use_awaitable));
  }
  Task<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(socket_.get_executor(), d);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  void note(const std::string& event) {
    std::lock_guard guard(events_mutex_);
    events_.push_back(event);
  }
  std::vector<std::string> events() const {
    std::lock_guard guard(events_mutex_);
    return events_;
  }

  void stop() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  FakeStunServer(const asio::any_io_executor& executor, asio::ip::address_v4 address, Script script)
      : socket_(executor, Endpoint(address, 0)), script_(std::move(script)) {
    endpoint_ = socket_.local_endpoint();
  }

  Task<void> serve(std::shared_ptr<FakeStunServer> self) {
    std::array<std::uint8_t, 1500> buffer{};
    for (;;) {
      Endpoint from;
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;  // stopped
      ++requests_;
      {
        std::lock_guard guard(events_mutex_);
        request_ports_.push_back(from.port());
      }
      note("request");
      // The script runs beside the loop, so a request that arrives while an earlier one is still
      // being answered is noted at once.
      asio::co_spawn(socket_.get_executor(),
                     run_script(self, Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)), from),
                     asio::detached);
    }
  }

  // Keeps the server alive until the script has finished.
  static Task<void> run_script(std::shared_ptr<FakeStunServer> self, Bytes request, Endpoint from) {
    co_await self->script_(*self, std::move(request), from);
  }

  asio::ip::udp::socket socket_;
  Endpoint endpoint_;
  Script script_;
  std::atomic<int> requests_{0};
  mutable std::mutex events_mutex_;
  std::vector<std::string> events_;
  std::vector<unsigned short> request_ports_;
};

// Stops the servers when the test's coroutine leaves its scope.
struct StopOnExit {
  std::vector<std::shared_ptr<FakeStunServer>> servers;
  ~StopOnExit() {
    for (auto& s : servers) s->stop();
  }
};

}  // namespace vez::testing
