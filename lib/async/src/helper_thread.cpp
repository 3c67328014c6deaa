/*
 * Splits a batch between the caller and one long-lived thread: both claim indexes from an atomic
 * counter, while the mutex and condition variables handle joining a job, leaving it and shutdown.
 */
#include "vez/async/helper_thread.hpp"

#include <pthread.h>

namespace vez {

HelperThread::HelperThread(std::string name) : thread_([this, name = std::move(name)] { run(name); }) {}

HelperThread::~HelperThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  job_ready_.notify_one();
  thread_.join();
}

void HelperThread::take_items(const Job& job) {
  for (;;) {
    // Each thread overshoots once: with a count of 3 and both taking part, next_ ends at 5.
    const std::size_t item = next_.fetch_add(1, std::memory_order_relaxed);
    if (item >= job.count) return;
    job.call(job.work, item);
  }
}

void HelperThread::run_job(const Job& job) {
  if (job.count == 0) return;
  {
    std::lock_guard lock(mutex_);
    job_ = job;
    // Resetting cannot disturb a running helper, since the previous call waited for it to leave.
    next_.store(0, std::memory_order_relaxed);
    job_open_ = true;
    ++jobs_;
  }
  job_ready_.notify_one();
  take_items(job);
  std::unique_lock lock(mutex_);
  job_open_ = false;  // a helper that has not joined by now never will
  helper_left_.wait(lock, [&] { return !helper_in_job_; });
  job_ = Job{};
}

void HelperThread::run(std::string name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  std::unique_lock lock(mutex_);
  for (;;) {
    // Comparing job numbers keeps a helper that finished early from rejoining the job while it is
    // still open.
    job_ready_.wait(lock, [&] { return stopping_ || (job_open_ && taken_job_ != jobs_); });
    if (stopping_) return;
    taken_job_ = jobs_;
    helper_in_job_ = true;
    const Job job = job_;
    lock.unlock();
    take_items(job);
    lock.lock();
    helper_in_job_ = false;
    helper_left_.notify_one();
  }
}

}  // namespace vez
