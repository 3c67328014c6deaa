/*
 * Runs NAT detection in the background and stores its result in the shared state, unless it has
 * been overtaken. Each run takes a number from a shared counter before it starts, and its report
 * is stored only while that number is still the latest. Writers take the claim lock first and hold
 * it while they change the two result cells, so no newer claim can slip in between the check and
 * the write.
 */
#include "vez/runtime/nat_detection_task.hpp"

#include <string>
#include <utility>

#include "vez/async/spawn.hpp"
#include "vez/logging/log.hpp"
#include "vez/logging/log_targets.hpp"

namespace vez {

std::uint64_t claim_nat_cells(const AppState& state) {
  std::lock_guard guard(state.nat_claim->lock);
  return ++state.nat_claim->value;
}

bool store_nat_report(const AppState& state, std::uint64_t claim, const NatReport& report) {
  std::lock_guard claim_guard(state.nat_claim->lock);  // lock order: nat_claim, nat_type, is_cgnat
  // If run 1 is still probing when run 2 starts, the counter holds 2, so run 1's report is dropped
  // whenever it arrives.
  if (state.nat_claim->value != claim) return false;
  std::lock_guard nat_type_guard(state.nat_type->lock);
  state.nat_type->value = std::string(nat_type_text(report.nat_type));
  std::lock_guard is_cgnat_guard(state.is_cgnat->lock);
  state.is_cgnat->value = report.is_cgnat;
  log::info(log::kClientTarget, "Background NAT detection completed successfully.");
  return true;
}

// Taking a new number is enough to make pending reports stale. Pass the result to clear_nat_cells,
// which then leaves the cells alone if another detection has claimed them since.
std::uint64_t void_nat_claims(const AppState& state) { return claim_nat_cells(state); }

void clear_nat_cells(const AppState& state, std::uint64_t voided) {
  std::lock_guard claim_guard(state.nat_claim->lock);  // lock order: nat_claim, nat_type, is_cgnat
  if (state.nat_claim->value != voided) return;
  std::lock_guard nat_type_guard(state.nat_type->lock);
  state.nat_type->value.reset();
  std::lock_guard is_cgnat_guard(state.is_cgnat->lock);
  state.is_cgnat->value.reset();
}

Task<bool> detect_and_store_nat(std::shared_ptr<UdpTransport> transport, AppState state, std::uint64_t claim,
                                StunServers servers) {
  const NatReport report = co_await detect_nat_type(std::move(transport), std::move(servers));
  co_return store_nat_report(state, claim, report);
}

namespace {

Task<void> run_nat_detection(std::shared_ptr<UdpTransport> transport, AppState state, std::uint64_t claim,
                             StunServers servers) {
  (void)co_await detect_and_store_nat(std::move(transport), std::move(state), claim, std::move(servers));
}

}  // namespace

void start_nat_detection(const boost::asio::any_io_executor& executor, std::shared_ptr<UdpTransport> transport,
                         const AppState& state, StunServers servers) {
  // Claimed here rather than inside the task, so the order of calls decides which run is the
  // latest, not the order in which tasks get to run.
  const std::uint64_t claim = claim_nat_cells(state);
  spawn_task(executor, run_nat_detection(std::move(transport), state, claim, std::move(servers)), "NAT detection");
}

}  // namespace vez
