#pragma once
// The virtual network adapter of a VPN connection, over the Wintun driver library.
//
// - `create_adapter(name)` loads the driver library at run time (on this platform libwintun.so,
//   beside the program or through the library search path; "wintun.dll" on Windows), resolves
//   its fourteen exports and creates an adapter with the name and the tunnel type "VIZARA-VEZ".
//   Failures: `CreationError` "Failed to load wintun.dll: " followed by the load error's
//   diagnostic form, or `CreationError` with the driver's error text. The second form names the
//   driver file (tests load other builds of it).
// - `start_session(queues)` starts `queues` packet sessions (one by default), each with a 64 MiB
//   ring (`CreationError` with the driver's error text when it refuses the first; fewer when it
//   refuses a later one). Where the driver gives each session a queue of its own (our driver
//   library on Linux: a flow's packets all come out of one queue, see its notes), several loops
//   read at once, one per session; Wintun has one ring per adapter, and there it is one session
//   whatever is asked. A second call replaces the sessions: the old ones are shut down (a read
//   waiting on one ends with `ReadError`) and, for up to a second, waited for to end.
// - `read_packet` and `batch_reader` read the first session; `batch_readers` gives a reader per
//   session.
// - `read_packet` runs the driver's blocking receive on the blocking pool, never on a thread of
//   the asynchronous runtime. `write_packet` hands the packet to the driver's send ring on the
//   calling thread (the driver's sends never block). Before `start_session` both fail at once
//   with `ReadError` / `WriteError`. A packet longer than the read buffer is lost with
//   `ReadError`; a packet longer than 65535 bytes is refused with `WriteError`. When the driver
//   answers with its end of file (the adapter was disabled or removed), reads, batch reads and
//   writes fail with `AdapterGone`: nothing will come through that session again.
// - `write_packet` and the writer of `packet_writer` write a packet through the session its flow
//   (addresses, and ports for TCP and UDP) belongs to, so that a flow's packets stay in order.
// - A reader gives a loop reads without the pool: each read takes every packet the ring
//   holds (up to the batch's capacity) and, when the ring is empty, waits for the session's
//   read-wait event on the loop's own executor. A cancelled token ends its wait at once; a session
//   shut down (a stop, or a second `start_session`) ends it with `ReadError`, and the reader holds
//   no share of the session while it waits.
// - A read waiting for a packet never keeps the adapter alive: destroying the manager shuts the
//   session down, which wakes that read (it ends with `ReadError`), and waits the moment it takes
//   the pool calls to let the session go: the session ends and the adapter is closed before the
//   destructor returns, so an adapter of the same name can be created again at once. A cancelled
//   read (e.g. the pipeline's `||` with its cancellation) returns `ReadError` at once; its pool
//   call finishes on its own, at the latest when the session is shut down.
// The manager is shared: `create_adapter` returns it in a shared holder.
#include <atomic>
#include <cstddef>
#include <vector>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "vez/domain/errors.hpp"
#include "vez/ports/tun_device.hpp"

namespace vez {

inline constexpr std::string_view tunnel_type = "VIZARA-VEZ";
inline constexpr std::uint32_t session_ring_capacity = 0x4000000;
inline constexpr std::size_t max_packet_size = 65535;

// The sessions a pipeline asks for: half the processor's threads, 1 to 4, where the driver gives
// each session a queue of its own; 1 elsewhere.
std::size_t session_queue_count();

// The driver library's file name on this platform.
std::string_view wintun_driver_file();

namespace wintun_detail {
struct Adapter;
struct Session;
}  // namespace wintun_detail

class AdapterManager final : public TunDevice {
 public:
  static TunResult<std::shared_ptr<AdapterManager>> create_adapter(std::string_view name);
  static TunResult<std::shared_ptr<AdapterManager>> create_adapter(std::string_view name, std::string_view driver_file);

  AdapterManager(const AdapterManager&) = delete;
  AdapterManager& operator=(const AdapterManager&) = delete;
  ~AdapterManager() override;

  TunResult<void> start_session(std::size_t queues = 1);
  // The sessions started last (0 before `start_session`).
  std::size_t session_count() const;

  TunResult<void> prepare() override;
  Task<TunResult<std::size_t>> read_packet(std::span<std::uint8_t> buffer) override;
  Task<TunResult<void>> write_packet(std::span<const std::uint8_t> packet) override;
  // The reader keeps a reference to the manager: it must not outlive it (the loop that uses it
  // holds the manager as its device).
  std::unique_ptr<PacketReader> batch_reader(CancellationToken token) override;
  std::vector<std::unique_ptr<PacketReader>> batch_readers(CancellationToken token) override;
  // The writer keeps the sessions it writes through until they are replaced; it must not outlive
  // the manager.
  std::unique_ptr<PacketWriter> packet_writer() override;

 private:
  friend class AdapterReader;
  friend class AdapterWriter;
  using Sessions = std::vector<std::shared_ptr<wintun_detail::Session>>;
  explicit AdapterManager(std::shared_ptr<wintun_detail::Adapter> adapter);
  std::shared_ptr<wintun_detail::Session> current_session(std::size_t index) const;
  Sessions current_sessions() const;

  std::shared_ptr<wintun_detail::Adapter> adapter_;
  // Guards `sessions_`; held only to copy or replace them.
  mutable std::mutex session_mutex_;
  Sessions sessions_;
  // Counts the replacements of `sessions_`, so that a writer sees without the lock that its copy
  // is still current.
  std::atomic<std::uint64_t> sessions_version_{0};
};

}  // namespace vez
