/*
 * Supplies one shared clock whose readings don't jump when the system's wall time is set.
 */
#include "vez/domain/monotonic_clock.hpp"

namespace vez {

namespace {
class SteadyClock final : public MonotonicClock {
 public:
  MonotonicInstant now() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

std::shared_ptr<const MonotonicClock> steady_monotonic_clock() {
  // Built on the first call, once even with concurrent callers.
  static const auto clock = std::make_shared<const SteadyClock>();
  return clock;
}

}  // namespace vez
