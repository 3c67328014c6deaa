#include "vez/async/blocking_pool.hpp"

#include <chrono>
#include <thread>

namespace vez {

namespace {
constexpr auto kIdleLifetime = std::chrono::seconds(10);
}

BlockingPool& BlockingPool::instance() {
  // Never destroyed: detached pool threads may still be running jobs while the process exits.
  static BlockingPool* pool = new BlockingPool();
  return *pool;
}

void BlockingPool::submit(Job job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  // Every queued job needs a thread of its own that is idle now; start one when there is none.
  if (jobs_.size() > idle_ && threads_ < kMaxThreads) {
    ++threads_;
    std::thread([this] { worker(); }).detach();
  } else {
    wake_.notify_one();
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void BlockingPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      ++idle_;
      bool has_job = wake_.wait_for(lock, kIdleLifetime, [this] { return !jobs_.empty(); });
      --idle_;
      if (!has_job) {
        --threads_;
        return;
      }
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

}  // namespace vez
