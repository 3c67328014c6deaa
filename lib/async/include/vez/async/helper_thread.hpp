#pragma once
// A second thread that takes a share of a loop's work on a batch.
//
// `for_each(count, work)` runs `work(i)` exactly once for every i below `count`, on the calling
// thread and on the helper at the same time, and returns once all have run; what the helper wrote
// is then visible to the caller. Items are claimed one at a time, so the caller never waits for
// the helper to wake: a helper that comes late takes only what is left, and one that comes after
// the caller has claimed everything takes nothing. The caller waits only for the item the helper
// is running. `work` must be safe to run on two threads at once for different items.
//
// One caller at a time. The thread starts with the object and is joined when it goes.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace vez {

class HelperThread {
 public:
  // `name` names the thread (the system keeps its first 15 bytes).
  explicit HelperThread(std::string name);
  ~HelperThread();
  HelperThread(const HelperThread&) = delete;
  HelperThread& operator=(const HelperThread&) = delete;

  template <typename Work>
  void for_each(std::size_t count, const Work& work) {
    run_job(Job{&work, [](const void* w, std::size_t i) { (*static_cast<const Work*>(w))(i); }, count});
  }

 private:
  // A job as the helper sees it: the caller's work, not copied (it outlives the job).
  struct Job {
    const void* work = nullptr;
    void (*call)(const void*, std::size_t) = nullptr;
    std::size_t count = 0;
  };

  void run_job(const Job& job);
  void run(std::string name);
  // Claims and runs items of `job` until none is left.
  void take_items(const Job& job);

  std::atomic<std::size_t> next_{0};  // the next item to claim
  std::mutex mutex_;                  // guards everything below
  std::condition_variable job_ready_;
  std::condition_variable helper_left_;
  Job job_{};
  std::uint64_t jobs_ = 0;      // counts the jobs handed out
  std::uint64_t taken_job_ = 0; // the last job the helper joined
  bool job_open_ = false;       // the helper may still join the current job
  bool helper_in_job_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vez
