/*
 * Opens a driver library, fills a table of function pointers from its symbols and hands that same
 * shared table to each later caller that gives the same file name. A table enters the cache only
 * after all its symbols resolved and the log forwarder is installed, so a failed load is not
 * remembered and the next call tries again. One mutex is held from lookup to insertion, so two
 * threads cannot load one file twice.
 */
#include "wintun_api.hpp"

#include <map>
#include <mutex>
#include <string>

#include "vez/logging/log.hpp"
#include "vez/wintun/wide_text.hpp"

namespace vez::wintun_detail {

namespace {

void forward_driver_log(WINTUN_LOGGER_LEVEL level, std::uint64_t timestamp, const WINTUN_CHAR* message) {
  (void)timestamp;
  const auto text = wide_text::to_utf8(wide_text::from_wintun(message));
  switch (level) {
    case WINTUN_LOG_ERR: log::error("wintun", "{}", text); break;
    case WINTUN_LOG_WARN: log::warn("wintun", "{}", text); break;
    default: log::info("wintun", "{}", text); break;
  }
}

// `Fn` is deduced from the field passed as `out`, so the field's declared type must match the
// symbol's real signature: the cast cannot tell. On a missing symbol `out` keeps its value.
template <typename Fn>
std::expected<void, platform::LibraryError> resolve(const platform::DriverLibrary& library, const char* name, Fn& out) {
  auto address = library.symbol(name);
  if (!address) return std::unexpected(address.error());
  out = reinterpret_cast<Fn>(*address);
  return {};
}

}  // namespace

std::expected<std::shared_ptr<const WintunApi>, platform::LibraryError> WintunApi::load(std::string_view file) {
  // Never destroyed, so a driver once loaded stays loaded: a pool thread may still end a session
  // and close its adapter while the process exits, and the last share of the driver would then
  // unload it under the exit's feet.
  static auto* const mutex = new std::mutex;  // guards `loaded`
  // std::less<> lets find() take the string_view without building a std::string first.
  static auto* const loaded = new std::map<std::string, std::shared_ptr<const WintunApi>, std::less<>>;
  std::lock_guard lock(*mutex);
  if (auto found = loaded->find(file); found != loaded->end()) return found->second;

  auto library = platform::DriverLibrary::open(file);
  if (!library) return std::unexpected(library.error());
  auto api = std::make_shared<WintunApi>();
  api->library = *library;
  const auto& lib = **library;
  // The braced list runs all the lookups before the loop looks at the first result; if several
  // symbols are missing, the error returned is that of the earliest in this list.
  for (auto step : {resolve(lib, "WintunCreateAdapter", api->create_adapter),
                    resolve(lib, "WintunCloseAdapter", api->close_adapter),
                    resolve(lib, "WintunOpenAdapter", api->open_adapter),
                    resolve(lib, "WintunGetAdapterLUID", api->get_adapter_luid),
                    resolve(lib, "WintunGetRunningDriverVersion", api->get_running_driver_version),
                    resolve(lib, "WintunDeleteDriver", api->delete_driver),
                    resolve(lib, "WintunSetLogger", api->set_logger),
                    resolve(lib, "WintunStartSession", api->start_session),
                    resolve(lib, "WintunEndSession", api->end_session),
                    resolve(lib, "WintunGetReadWaitEvent", api->get_read_wait_event),
                    resolve(lib, "WintunReceivePacket", api->receive_packet),
                    resolve(lib, "WintunReleaseReceivePacket", api->release_receive_packet),
                    resolve(lib, "WintunAllocateSendPacket", api->allocate_send_packet),
                    resolve(lib, "WintunSendPacket", api->send_packet)}) {
    if (!step) return std::unexpected(step.error());
  }
  api->set_logger(&forward_driver_log);
  loaded->emplace(std::string(file), api);
  return api;
}

}  // namespace vez::wintun_detail
