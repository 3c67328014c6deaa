#pragma once
// The monotonic time source of the routing state. Production code uses steady_clock; tests hand
// in a ManualClock so that time-window decisions can be checked at exact instants.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace vez {

using MonotonicInstant = std::chrono::steady_clock::time_point;

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual MonotonicInstant now() const = 0;
};

// The process-wide steady_clock source.
std::shared_ptr<const MonotonicClock> steady_monotonic_clock();

// A clock that moves only when told to. Safe to read and advance from several threads.
class ManualClock final : public MonotonicClock {
 public:
  explicit ManualClock(MonotonicInstant start = MonotonicInstant{} + std::chrono::hours(1))
      : ticks_(start.time_since_epoch().count()) {}

  MonotonicInstant now() const override {
    return MonotonicInstant{MonotonicInstant::duration{ticks_.load(std::memory_order_acquire)}};
  }
  void advance(std::chrono::steady_clock::duration by) { ticks_.fetch_add(by.count(), std::memory_order_acq_rel); }
  void set(MonotonicInstant to) { ticks_.store(to.time_since_epoch().count(), std::memory_order_release); }

 private:
  std::atomic<MonotonicInstant::rep> ticks_;
};

}  // namespace vez
