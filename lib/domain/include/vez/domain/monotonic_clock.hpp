#pragma once
// The monotonic time source of the routing state. Production code uses steady_clock; tests hand
// in a ManualClock so that time-window decisions can be checked at exact instants.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

namespace vez {

using MonotonicInstant = std::chrono::steady_clock::time_point;

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual MonotonicInstant now() const = 0;
};

// An optional instant in one atomic cell, so that it can be refreshed while others read it.
class AtomicInstant {
 public:
  AtomicInstant() = default;
  AtomicInstant(const AtomicInstant&) = delete;
  AtomicInstant& operator=(const AtomicInstant&) = delete;

  void store(MonotonicInstant at) { ticks_.store(at.time_since_epoch().count(), std::memory_order_relaxed); }
  std::optional<MonotonicInstant> load() const {
    const auto ticks = ticks_.load(std::memory_order_relaxed);
    if (ticks == kNone) return std::nullopt;
    return MonotonicInstant{MonotonicInstant::duration{ticks}};
  }

 private:
  static constexpr MonotonicInstant::rep kNone = std::numeric_limits<MonotonicInstant::rep>::min();
  std::atomic<MonotonicInstant::rep> ticks_{kNone};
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
