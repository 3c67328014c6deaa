#include "vez/async/thread_pool_runtime.hpp"

#include <algorithm>
#include <chrono>

#include "vez/async/own_thread.hpp"

namespace vez {

ThreadPoolRuntime::ThreadPoolRuntime() {
  const unsigned count = std::max(2u, std::thread::hardware_concurrency());
  threads_.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    threads_.emplace_back([this] {
      context_.run();
      std::lock_guard guard(mutex_);
      ++ended_runners_;
      runner_ended_.notify_all();
    });
  }
}

ThreadPoolRuntime::~ThreadPoolRuntime() {
  work_.reset();
  {
    std::unique_lock guard(mutex_);
    runner_ended_.wait_for(guard, kDrainLimit, [this] { return ended_runners_ == threads_.size(); });
  }
  context_.stop();
  for (auto& thread : threads_) thread.join();
  // The traffic loops run on threads of their own; a stopped session's loops end within moments.
  join_own_threads(std::chrono::seconds(10));
}

}  // namespace vez
