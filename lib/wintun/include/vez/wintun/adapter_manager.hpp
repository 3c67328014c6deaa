#pragma once
// The virtual network adapter of a VPN connection, over the Wintun driver library.
//
// - `create_adapter(name)` loads the driver library at run time (on this platform libwintun.so,
//   beside the program or through the library search path; "wintun.dll" on Windows), resolves
//   its fourteen exports and creates an adapter with the name and the tunnel type "VIZARA-VEZ".
//   Failures: `CreationError` "Failed to load wintun.dll: " followed by the load error's
//   diagnostic form, or `CreationError` with the driver's error text. The second form names the
//   driver file (tests load other builds of it).
// - `start_session` starts a packet session with a 64 MiB ring (`CreationError` with the
//   driver's error text when it refuses). A second call replaces the session: the old one is shut
//   down (a read waiting on it ends with `ReadError`) and ends once nothing uses it.
// - `read_packet` runs the driver's blocking receive on the blocking pool, never on a thread of
//   the asynchronous runtime. `write_packet` hands the packet to the driver's send ring on the
//   calling thread (the driver's sends never block). Before `start_session` both fail at once
//   with `ReadError` / `WriteError`. A packet longer than the read buffer is lost with
//   `ReadError`; a packet longer than 65535 bytes is refused with `WriteError`. When the driver
//   answers with its end of file (the adapter was disabled or removed), reads, batch reads and
//   writes fail with `AdapterGone`: nothing will come through that session again.
// - `batch_reader` gives a loop reads without the pool: each read takes every packet the ring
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
#include <cstddef>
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

  TunResult<void> start_session();

  TunResult<void> prepare() override;
  Task<TunResult<std::size_t>> read_packet(std::span<std::uint8_t> buffer) override;
  Task<TunResult<void>> write_packet(std::span<const std::uint8_t> packet) override;
  // The reader keeps a reference to the manager: it must not outlive it (the loop that uses it
  // holds the manager as its device).
  std::unique_ptr<PacketReader> batch_reader(CancellationToken token) override;

 private:
  friend class AdapterReader;
  explicit AdapterManager(std::shared_ptr<wintun_detail::Adapter> adapter);
  std::shared_ptr<wintun_detail::Session> current_session() const;

  std::shared_ptr<wintun_detail::Adapter> adapter_;
  // Guards `session_`; held only to copy or replace the pointer.
  mutable std::mutex session_mutex_;
  std::shared_ptr<wintun_detail::Session> session_;
};

}  // namespace vez
