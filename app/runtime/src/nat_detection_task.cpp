#include "vez/runtime/nat_detection_task.hpp"

#include <string>
#include <utility>

#include "vez/async/spawn.hpp"
#include "vez/logging/log.hpp"
#include "vez/logging/log_targets.hpp"

namespace vez {

void store_nat_report(const AppState& state, const NatReport& report) {
  std::lock_guard nat_type_guard(state.nat_type->lock);  // lock order: nat_type, then is_cgnat
  state.nat_type->value = std::string(nat_type_text(report.nat_type));
  std::lock_guard is_cgnat_guard(state.is_cgnat->lock);
  state.is_cgnat->value = report.is_cgnat;
  log::info(log::kClientTarget, "Background NAT detection completed successfully.");
}

namespace {

Task<void> detect_and_store(std::shared_ptr<UdpTransport> transport, AppState state, StunServers servers) {
  const NatReport report = co_await detect_nat_type(std::move(transport), std::move(servers));
  store_nat_report(state, report);
}

}  // namespace

void start_nat_detection(const boost::asio::any_io_executor& executor, std::shared_ptr<UdpTransport> transport,
                         const AppState& state, StunServers servers) {
  spawn_task(executor, detect_and_store(std::move(transport), state, std::move(servers)), "NAT detection");
}

}  // namespace vez
