#pragma once
// Small in-memory stand-ins for the adapter and the transport, a log sink that keeps its lines,
// and a runtime of two threads. The fakes' pending reads and receives ignore cancellation, as a
// blocking adapter read does, so the tests see whether the loops still end promptly.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vez/async/cancellation_token.hpp"
#include "vez/logging/log.hpp"
#include "vez/ports/encryptor.hpp"
#include "vez/ports/transport.hpp"
#include "vez/ports/tun_device.hpp"

namespace vez::testing {

using Bytes = std::vector<std::uint8_t>;
constexpr auto kPatience = std::chrono::seconds(10);

// Polls `done` until it holds; false after the patience ran out.
inline bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A list that the test thread can wait on.
template <typename T>
class Recorder {
 public:
  void push(T value) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(value));
    }
    changed_.notify_all();
  }
  // Waits until at least `count` items are there; false after the patience ran out.
  bool wait_for_count(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return items_.size() >= count; });
  }
  bool wait_until(const std::function<bool(const std::vector<T>&)>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return done(items_); });
  }
  std::vector<T> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<T> items_;
};

// Keeps every written line.
class CapturingSink final : public log::Sink {
 public:
  void write(log::Level, std::string_view, std::string_view message) override { lines.push(std::string(message)); }
  bool saw(const std::string& line) {
    return lines.wait_until([&](const std::vector<std::string>& all) {
      return std::find(all.begin(), all.end(), line) != all.end();
    });
  }
  std::size_t count(const std::string& line) const {
    const auto all = lines.items();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
  }
  Recorder<std::string> lines;
};

// An io_context run by two threads, as the client's multi-threaded runtime.
class Runtime {
 public:
  Runtime() : work_(context_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  ~Runtime() {
    work_.reset();
    context_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context& context() { return context_; }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

template <typename Item>
using Queue = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Item)>;

// Waits for the next item of `queue`; with `ignore_cancellation`, cancellation is switched off.
template <typename Item>
Task<Item> next_item(Queue<Item>& queue, bool ignore_cancellation) {
  if (!ignore_cancellation) co_return co_await queue.async_receive(boost::asio::use_awaitable);
  boost::asio::cancellation_signal never;
  co_return co_await queue.async_receive(boost::asio::bind_cancellation_slot(never.slot(), boost::asio::use_awaitable));
}

// Takes the whole of each batch handed to `batches` at once, as a port with batch operations of
// its own does, and ends its wait when its token is cancelled.
template <typename Item, typename Add>
Task<void> take_batch(Queue<std::vector<Item>>& batches, const CancellationToken& token, PacketBatch& batch, Add add) {
  using namespace boost::asio::experimental::awaitable_operators;
  batch.clear();
  if (token.is_cancelled()) co_return;
  auto outcome = co_await (token.wait() || next_item<std::vector<Item>>(batches, false));
  if (outcome.index() == 0) co_return;
  for (const Item& item : std::get<1>(outcome)) add(item);
}

class FakeTun final : public TunDevice {
 public:
  explicit FakeTun(boost::asio::io_context& context) : packets_(context, 1024), batches_(context, 16) {}

  // With `batched` set before the pipeline starts, the egress loop reads through a batch reader
  // that takes each injected batch whole.
  bool batched = false;
  void inject_batch(std::vector<Bytes> packets) { batches_.try_send(boost::system::error_code{}, std::move(packets)); }
  std::unique_ptr<PacketReader> batch_reader(CancellationToken token) override {
    if (!batched) return nullptr;
    return std::make_unique<BatchReader>(batches_, std::move(token));
  }

  // The next read gives this packet, or this error.
  void inject(Bytes packet) { packets_.try_send(boost::system::error_code{}, TunResult<Bytes>(std::move(packet))); }
  void inject_error(TunError::Kind kind = TunError::ReadError) {
    packets_.try_send(boost::system::error_code{}, TunResult<Bytes>(std::unexpected(TunError(kind))));
  }

  TunResult<void> prepare() override { return {}; }
  Task<TunResult<std::size_t>> read_packet(std::span<std::uint8_t> buffer) override {
    reads_started.push(1);
    std::optional<TunResult<Bytes>> next;
    try {
      next = co_await next_item<TunResult<Bytes>>(packets_, ignore_cancellation);
    } catch (const boost::system::system_error&) {
      co_return std::unexpected(TunError::ReadError);  // cancelled
    }
    if (!*next) co_return std::unexpected((*next).error());
    std::copy((*next)->begin(), (*next)->end(), buffer.begin());
    co_return (*next)->size();
  }
  Task<TunResult<void>> write_packet(std::span<const std::uint8_t> packet) override {
    written.push(Bytes(packet.begin(), packet.end()));
    if (fail_writes) co_return std::unexpected(TunError::WriteError);
    co_return TunResult<void>{};
  }

  Recorder<Bytes> written;
  Recorder<int> reads_started;
  bool fail_writes = false;
  bool ignore_cancellation = true;  // as a blocking read that nothing can interrupt

 private:
  class BatchReader final : public PacketReader {
   public:
    BatchReader(Queue<std::vector<Bytes>>& batches, CancellationToken token) : batches_(batches), token_(std::move(token)) {}
    Task<TunResult<void>> read(PacketBatch& batch) override {
      co_await take_batch<Bytes>(batches_, token_, batch, [&](const Bytes& packet) { batch.add_copy(packet); });
      co_return TunResult<void>{};
    }

   private:
    Queue<std::vector<Bytes>>& batches_;
    CancellationToken token_;
  };

  Queue<TunResult<Bytes>> packets_;
  Queue<std::vector<Bytes>> batches_;
};

struct Sent {
  Bytes bytes;
  Endpoint destination;
};

class FakeTransport final : public Transport {
 public:
  explicit FakeTransport(boost::asio::io_context& context) : datagrams_(context, 1024), batches_(context, 16) {}

  // With `batched` set before the pipeline starts, the ingress loop receives through a batch
  // receiver that takes each injected batch whole.
  bool batched = false;
  using Incoming = std::pair<Bytes, Endpoint>;
  void inject_batch(std::vector<Incoming> datagrams) {
    batches_.try_send(boost::system::error_code{}, std::move(datagrams));
  }
  std::unique_ptr<DatagramReceiver> batch_receiver(CancellationToken token) override {
    if (!batched) return nullptr;
    return std::make_unique<BatchReceiver>(batches_, std::move(token));
  }

  void inject(Bytes datagram, Endpoint source) {
    datagrams_.try_send(boost::system::error_code{}, NetworkResult<std::pair<Bytes, Endpoint>>({std::move(datagram), source}));
  }
  void inject_error() {
    datagrams_.try_send(boost::system::error_code{},
                        NetworkResult<std::pair<Bytes, Endpoint>>(std::unexpected(NetworkError(NetworkError::ReceiveError, "gone"))));
  }

  Task<NetworkResult<void>> send_to(std::span<const std::uint8_t> data, Endpoint destination) override {
    sent.push({Bytes(data.begin(), data.end()), destination});
    if (send_error) co_return std::unexpected(*send_error);
    co_return NetworkResult<void>{};
  }
  Task<NetworkResult<Received>> receive(std::span<std::uint8_t> buffer) override {
    receives_started.push(1);
    std::optional<NetworkResult<std::pair<Bytes, Endpoint>>> next;
    try {
      next = co_await next_item<NetworkResult<std::pair<Bytes, Endpoint>>>(datagrams_, ignore_cancellation);
    } catch (const boost::system::system_error&) {
      co_return std::unexpected(NetworkError(NetworkError::ReceiveError, "cancelled"));
    }
    if (!*next) co_return std::unexpected((*next).error());
    const auto& [bytes, source] = **next;
    const std::size_t n = std::min(bytes.size(), buffer.size());
    std::copy_n(bytes.begin(), n, buffer.begin());
    co_return Received{n, source};
  }

  Recorder<Sent> sent;
  Recorder<int> receives_started;
  std::optional<NetworkError> send_error;
  bool ignore_cancellation = true;

 private:
  class BatchReceiver final : public DatagramReceiver {
   public:
    BatchReceiver(Queue<std::vector<Incoming>>& batches, CancellationToken token)
        : batches_(batches), token_(std::move(token)) {}
    Task<NetworkResult<void>> receive(PacketBatch& batch) override {
      co_await take_batch<Incoming>(batches_, token_, batch,
                                    [&](const Incoming& datagram) { batch.add_copy(datagram.first, datagram.second); });
      co_return NetworkResult<void>{};
    }

   private:
    Queue<std::vector<Incoming>>& batches_;
    CancellationToken token_;
  };

  Queue<NetworkResult<std::pair<Bytes, Endpoint>>> datagrams_;
  Queue<std::vector<Incoming>> batches_;
};

inline Endpoint endpoint(const char* address, std::uint16_t port) {
  return Endpoint(boost::asio::ip::make_address(address), port);
}

}  // namespace vez::testing
