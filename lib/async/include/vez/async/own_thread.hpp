#pragma once
// A task on an I/O context of its own, run by one thread of its own.
//
// A loop that owns a direction of traffic runs this way, so that every completion it waits for
// (a readiness wait, a timer) is delivered by the very thread that waits, in its own readiness
// wait: nothing hands work to another thread and nothing has to wake one. The thread ends by
// itself once the task and everything it started on that context have ended; the context goes
// with it. An exception escaping the task is logged with its name (see spawn_task).
//
// The threads are kept, not detached, so the program can wait for them before it ends: a loop
// that is still letting go of its adapter or socket must not meet the exit's destruction of the
// logger and the libraries' globals. Threads that have ended are joined as new ones start.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "vez/async/task.hpp"

namespace vez {

// Tells whether one thread of spawn_on_own_thread is done with its task: the task, everything it
// started on its context and the context itself have ended, so all they held has been let go.
// One made by default stands for no thread and counts as ended.
class OwnThreadEnd {
 public:
  OwnThreadEnd() = default;
  bool ended() const { return !flag_ || flag_->load(std::memory_order_acquire); }

 private:
  friend OwnThreadEnd spawn_on_own_thread(Task<void> task, std::string name);
  explicit OwnThreadEnd(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  std::shared_ptr<std::atomic<bool>> flag_;
};

OwnThreadEnd spawn_on_own_thread(Task<void> task, std::string name);

// Waits, at most `limit`, until every thread started by spawn_on_own_thread has ended, and joins
// them. False when some are still running after `limit` (those are left running).
bool join_own_threads(std::chrono::milliseconds limit);

}  // namespace vez
