#include "vez/wintun/adapter_manager.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "vez/logging/log.hpp"

#include "vez/async/blocking_pool.hpp"
#include "vez/async/cancellation_relay.hpp"
#include "vez/platform/driver_wait.hpp"
#include "vez/wintun/adapter_guid.hpp"
#include "vez/wintun/wide_text.hpp"
#include "wintun_api.hpp"

namespace vez {

std::size_t session_queue_count() {
  const std::size_t half = std::thread::hardware_concurrency() / 2;
  return std::clamp<std::size_t>(half, 1, wintun_detail::most_sessions());
}

namespace wintun_detail {

// Set once the adapter has closed; the manager that let the adapter go waits for it.
class AdapterClosed {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }
  // False when `limit` passed first.
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return closed_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
};

// The driver's adapter; closed when its last holder (the manager or a session) lets go.
struct Adapter {
  Adapter(std::shared_ptr<const WintunApi> a, WINTUN_ADAPTER_HANDLE h) : api(std::move(a)), handle(h) {}
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;
  ~Adapter() {
    api->close_adapter(handle);
    closed->set();
  }

  // Blocks until every session of this adapter has ended, or `limit` has passed; false then.
  bool wait_for_sessions_to_end(std::chrono::milliseconds limit) {
    std::unique_lock lock(sessions_mutex);
    return sessions_ended.wait_for(lock, limit, [this] { return live_sessions == 0; });
  }

  std::shared_ptr<const WintunApi> api;
  WINTUN_ADAPTER_HANDLE handle;
  // Guards `live_sessions`; `sessions_ended` is notified when it drops to zero.
  std::mutex sessions_mutex;
  std::condition_variable sessions_ended;
  std::size_t live_sessions = 0;
  // Outlives the adapter: whoever waits for the close holds it too.
  std::shared_ptr<AdapterClosed> closed = std::make_shared<AdapterClosed>();
};

// A packet session; ended when its last holder (the manager's cell or a pool call) lets go.
struct Session {
  Session(std::shared_ptr<Adapter> a, WINTUN_SESSION_HANDLE h) : adapter(std::move(a)), handle(h) {
    std::lock_guard lock(adapter->sessions_mutex);
    ++adapter->live_sessions;
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    adapter->api->end_session(handle);
    std::lock_guard lock(adapter->sessions_mutex);
    if (--adapter->live_sessions == 0) adapter->sessions_ended.notify_all();
  }

  const WintunApi& api() const { return *adapter->api; }

  std::shared_ptr<Adapter> adapter;
  WINTUN_SESSION_HANDLE handle;
  // Set when the manager lets the session go: a waiting read gives up and releases its share.
  platform::ShutdownEvent shutdown;
};

}  // namespace wintun_detail

using wintun_detail::Session;

namespace {

// A shut-down session's pool calls end within moments (a waiting read wakes at once, a write never
// blocks); this only bounds the wait should a pool call be held up for good.
constexpr auto kSessionEndLimit = std::chrono::seconds(10);
// How long a new session waits for the ones it replaces (a writer of a running loop may keep one
// until its next write; the new sessions then start beside it).
constexpr auto kReplacedSessionLimit = std::chrono::seconds(1);

struct ReadOutcome {
  std::size_t size = 0;
  std::vector<std::uint8_t> bytes;  // the packet, when it fits the caller's buffer
  bool adapter_gone = false;        // the driver's end of file: no packet, and none will come
};

// The blocking receive, on a pool thread. Nothing here refers to the caller's frame or buffer.
auto make_read_call(std::shared_ptr<Session> session, std::size_t room) {
  return [session = std::move(session), room]() -> std::optional<ReadOutcome> {
    const auto& api = session->api();
    for (;;) {
      if (session->shutdown.is_set()) return std::nullopt;
      std::uint32_t size = 0;
      if (std::uint8_t* packet = api.receive_packet(session->handle, &size)) {
        ReadOutcome outcome;
        outcome.size = size;
        if (size <= room) outcome.bytes.assign(packet, packet + size);
        api.release_receive_packet(session->handle, packet);
        return outcome;
      }
      const int error = platform::last_error();
      if (platform::is_adapter_gone(error)) return ReadOutcome{.adapter_gone = true};
      if (!platform::is_no_more_items(error)) return std::nullopt;
      // The ring is empty: wait until the driver says a packet has come, then receive again.
      auto woke = platform::wait_for_event_or_shutdown(api.get_read_wait_event(session->handle), session->shutdown);
      if (woke != platform::WaitOutcome::EventSignalled) return std::nullopt;
    }
  };
}

// Hands one packet to the driver's send ring, on the calling thread: the driver's sends never block.
TunResult<void> send_now(const Session& session, std::span<const std::uint8_t> packet) {
  const auto& api = session.api();
  std::uint8_t* room = api.allocate_send_packet(session.handle, static_cast<std::uint32_t>(packet.size()));
  if (room == nullptr) {
    if (platform::is_adapter_gone(platform::last_error())) return std::unexpected(TunError(TunError::AdapterGone));
    return std::unexpected(TunError(TunError::WriteError));
  }
  std::copy(packet.begin(), packet.end(), room);
  api.send_packet(session.handle, room);
  return {};
}

// The session a packet is written through: one per flow (the IPv4 addresses and, for TCP and UDP
// packets that are not fragments, the ports), so that the flow's packets stay in their order.
std::size_t flow_session(std::span<const std::uint8_t> packet, std::size_t sessions) {
  if (sessions <= 1 || packet.size() < 20 || (packet[0] >> 4) != 4) return 0;
  auto word = [&](std::size_t at) {
    return (std::uint32_t{packet[at]} << 24) | (std::uint32_t{packet[at + 1]} << 16) |
           (std::uint32_t{packet[at + 2]} << 8) | std::uint32_t{packet[at + 3]};
  };
  std::uint32_t flow = word(12) ^ word(16);
  const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
  const bool fragment = ((packet[6] & 0x3F) | packet[7]) != 0;
  if (!fragment && (packet[9] == 6 || packet[9] == 17) && packet.size() >= header + 4) flow ^= word(header);
  return ((flow * 0x9E3779B1u) >> 16) % sessions;
}

}  // namespace

// The egress loop's reads: every packet the ring holds is taken per turn, and the loop waits on
// the session's read-wait event on its own executor, so no thread is handed a packet. No share of
// the session is held across that wait: a session shut down meanwhile ends at once (the wait sees
// the shutdown event and the read reports `ReadError`).
class AdapterReader final : public PacketReader {
 public:
  AdapterReader(const AdapterManager& manager, std::size_t index, CancellationToken token)
      : manager_(manager), index_(index), token_(std::move(token)) {}

  Task<TunResult<void>> read(PacketBatch& batch) override {
    batch.clear();
    if (!wait_) {
      auto executor = co_await boost::asio::this_coro::executor;
      wait_ = std::make_shared<platform::AsyncReadWait>(executor);
      // Once per loop: a cancellation ends the pending wait, on the loop's own executor.
      relay_.emplace(token_, executor, [wait = wait_.get()] { wait->cancel(); });
    }
    for (;;) {
      if (token_.is_cancelled()) co_return TunResult<void>{};
      {
        auto session = manager_.current_session(index_);
        if (!session || session->shutdown.is_set()) co_return std::unexpected(TunError(TunError::ReadError));
        if (session.get() != watched_.lock().get() || !wait_->watching()) {
          if (!wait_->watch(session->api().get_read_wait_event(session->handle), session->shutdown)) {
            co_return std::unexpected(TunError(TunError::ReadError));
          }
          watched_ = session;
        }
        if (auto drained = drain(*session, batch); !drained) co_return std::unexpected(drained.error());
        if (!batch.empty()) co_return TunResult<void>{};
      }
      const auto woke = co_await wait_->wait();
      if (woke == platform::WaitOutcome::Shutdown || woke == platform::WaitOutcome::Failed) {
        co_return std::unexpected(TunError(TunError::ReadError));
      }
      // The driver's own wake at a session's end may come before the shutdown is seen: a session
      // let go while the read waited ends the read either way.
      const auto watched = watched_.lock();
      if (!watched || watched->shutdown.is_set()) co_return std::unexpected(TunError(TunError::ReadError));
    }
  }

 private:
  // Moves the ring's packets into the batch until it is full or the ring is empty. When the driver
  // fails and nothing was taken: `AdapterGone` at its end of file, else `ReadError`.
  static TunResult<void> drain(const Session& session, PacketBatch& batch) {
    const auto& api = session.api();
    while (!batch.full()) {
      std::uint32_t size = 0;
      std::uint8_t* packet = api.receive_packet(session.handle, &size);
      if (packet == nullptr) {
        const int error = platform::last_error();
        if (!batch.empty() || platform::is_no_more_items(error)) return {};
        if (platform::is_adapter_gone(error)) return std::unexpected(TunError(TunError::AdapterGone));
        return std::unexpected(TunError(TunError::ReadError));
      }
      // A slot holds the largest packet the driver carries; a longer one is lost.
      if (size <= batch.slot_size()) batch.add_copy(std::span<const std::uint8_t>(packet, size));
      api.release_receive_packet(session.handle, packet);
    }
    return {};
  }

  const AdapterManager& manager_;
  std::size_t index_;  // the session it reads
  CancellationToken token_;
  std::shared_ptr<platform::AsyncReadWait> wait_;
  std::weak_ptr<Session> watched_;
  std::optional<CancellationRelay> relay_;  // goes before `wait_`, which it refers to
};

// The ingress loop's writes: each packet through its flow's session. The sessions are copied once
// and kept until the manager replaces them, so a write takes no lock.
class AdapterWriter final : public PacketWriter {
 public:
  explicit AdapterWriter(const AdapterManager& manager) : manager_(manager) {}

  Task<TunResult<void>> write(std::span<const std::uint8_t> packet) override {
    if (packet.size() > max_packet_size) co_return std::unexpected(TunError(TunError::WriteError));
    const std::uint64_t version = manager_.sessions_version_.load(std::memory_order_acquire);
    if (version != version_) {
      sessions_ = manager_.current_sessions();
      version_ = version;
    }
    if (sessions_.empty()) co_return std::unexpected(TunError(TunError::WriteError));
    co_return send_now(*sessions_[flow_session(packet, sessions_.size())], packet);
  }

 private:
  const AdapterManager& manager_;
  std::uint64_t version_ = ~std::uint64_t{0};
  AdapterManager::Sessions sessions_;
};

TunResult<std::shared_ptr<AdapterManager>> AdapterManager::create_adapter(std::string_view name) {
  return create_adapter(name, wintun_driver_file());
}

TunResult<std::shared_ptr<AdapterManager>> AdapterManager::create_adapter(std::string_view name,
                                                                          std::string_view driver_file) {
  auto api = wintun_detail::WintunApi::load(driver_file);
  if (!api) return std::unexpected(TunError(TunError::CreationError, "Failed to load wintun.dll: " + api.error().diagnostic()));
  const auto wide_name = wide_text::from_utf8(name);
  const auto wide_type = wide_text::from_utf8(tunnel_type);
  // The same GUID for the same name at every join: Windows keeps the adapter's network profile.
  const wintun::Uuid uuid = wintun::adapter_guid(name);
  WINTUN_GUID guid{};
  guid.Data1 = (std::uint32_t{uuid[0]} << 24) | (std::uint32_t{uuid[1]} << 16) | (std::uint32_t{uuid[2]} << 8) | uuid[3];
  guid.Data2 = static_cast<std::uint16_t>((uuid[4] << 8) | uuid[5]);
  guid.Data3 = static_cast<std::uint16_t>((uuid[6] << 8) | uuid[7]);
  std::copy(uuid.begin() + 8, uuid.end(), guid.Data4);
  WINTUN_ADAPTER_HANDLE handle = (*api)->create_adapter(reinterpret_cast<const WINTUN_CHAR*>(wide_name.c_str()),
                                                        reinterpret_cast<const WINTUN_CHAR*>(wide_type.c_str()), &guid);
  if (handle == nullptr) {
    return std::unexpected(TunError(TunError::CreationError, platform::error_text(platform::last_error())));
  }
  auto adapter = std::make_shared<wintun_detail::Adapter>(*api, handle);
  return std::shared_ptr<AdapterManager>(new AdapterManager(std::move(adapter)));
}

AdapterManager::AdapterManager(std::shared_ptr<wintun_detail::Adapter> adapter) : adapter_(std::move(adapter)) {}

AdapterManager::~AdapterManager() {
  Sessions sessions;
  {
    std::lock_guard lock(session_mutex_);
    sessions = std::move(sessions_);
  }
  for (const auto& session : sessions) session->shutdown.set();
  sessions.clear();
  // The adapter closes when its last holder lets go: this manager, or a pool call still holding a
  // (shut-down) session. Wait for that, so that an adapter of the same name can be created again
  // as soon as the manager is gone.
  if (!adapter_->wait_for_sessions_to_end(kSessionEndLimit)) {
    log::warn("wintun", "A packet session outlived its adapter manager; the adapter closes when it ends");
    return;
  }
  const std::shared_ptr<wintun_detail::AdapterClosed> closed = adapter_->closed;
  adapter_.reset();
  if (!closed->wait_for(kSessionEndLimit)) {
    log::warn("wintun", "A packet session outlived its adapter manager; the adapter closes when it ends");
  }
}

TunResult<void> AdapterManager::start_session(std::size_t queues) {
  // The old sessions go first, so that the new ones start on a device nobody else reads; a pool
  // call still holding one lets it go within moments of the shutdown.
  Sessions old;
  {
    std::lock_guard lock(session_mutex_);
    old = std::exchange(sessions_, {});
    sessions_version_.fetch_add(1, std::memory_order_release);
  }
  for (const auto& session : old) session->shutdown.set();
  if (!old.empty()) {
    old.clear();
    (void)adapter_->wait_for_sessions_to_end(kReplacedSessionLimit);
  }
  const std::size_t wanted = std::clamp<std::size_t>(queues, 1, wintun_detail::most_sessions());
  Sessions fresh;
  for (std::size_t i = 0; i < wanted; ++i) {
    WINTUN_SESSION_HANDLE handle = adapter_->api->start_session(adapter_->handle, session_ring_capacity);
    if (handle == nullptr) {
      if (!fresh.empty()) break;  // fewer sessions than asked for still carry everything
      return std::unexpected(TunError(TunError::CreationError, platform::error_text(platform::last_error())));
    }
    fresh.push_back(std::make_shared<Session>(adapter_, handle));
  }
  {
    std::lock_guard lock(session_mutex_);
    sessions_ = std::move(fresh);
    sessions_version_.fetch_add(1, std::memory_order_release);
  }
  return {};
}

std::size_t AdapterManager::session_count() const {
  std::lock_guard lock(session_mutex_);
  return sessions_.size();
}

std::shared_ptr<Session> AdapterManager::current_session(std::size_t index) const {
  std::lock_guard lock(session_mutex_);
  return index < sessions_.size() ? sessions_[index] : nullptr;
}

AdapterManager::Sessions AdapterManager::current_sessions() const {
  std::lock_guard lock(session_mutex_);
  return sessions_;
}

TunResult<void> AdapterManager::prepare() { return {}; }

Task<TunResult<std::size_t>> AdapterManager::read_packet(std::span<std::uint8_t> buffer) {
  auto session = current_session(0);
  if (!session) co_return std::unexpected(TunError(TunError::ReadError));
  auto call = make_read_call(std::move(session), buffer.size());
  auto outcome = co_await run_blocking(std::move(call));
  if (!outcome || !*outcome) co_return std::unexpected(TunError(TunError::ReadError));
  const auto& packet = **outcome;
  if (packet.adapter_gone) co_return std::unexpected(TunError(TunError::AdapterGone));
  if (packet.size > buffer.size()) co_return std::unexpected(TunError(TunError::ReadError));
  std::copy(packet.bytes.begin(), packet.bytes.end(), buffer.begin());
  co_return packet.size;
}

Task<TunResult<void>> AdapterManager::write_packet(std::span<const std::uint8_t> packet) {
  if (packet.size() > max_packet_size) co_return std::unexpected(TunError(TunError::WriteError));
  const Sessions sessions = current_sessions();
  if (sessions.empty()) co_return std::unexpected(TunError(TunError::WriteError));
  co_return send_now(*sessions[flow_session(packet, sessions.size())], packet);
}

std::unique_ptr<PacketReader> AdapterManager::batch_reader(CancellationToken token) {
  return std::make_unique<AdapterReader>(*this, 0, std::move(token));
}

std::vector<std::unique_ptr<PacketReader>> AdapterManager::batch_readers(CancellationToken token) {
  std::vector<std::unique_ptr<PacketReader>> readers;
  const std::size_t count = std::max<std::size_t>(session_count(), 1);
  for (std::size_t i = 0; i < count; ++i) readers.push_back(std::make_unique<AdapterReader>(*this, i, token));
  return readers;
}

std::unique_ptr<PacketWriter> AdapterManager::packet_writer() { return std::make_unique<AdapterWriter>(*this); }

}  // namespace vez
