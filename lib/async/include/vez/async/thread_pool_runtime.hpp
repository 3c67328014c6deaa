#pragma once
// The program's asynchronous runtime: one I/O context run by worker threads (at least two, one a
// core otherwise), kept alive by a work guard until the runtime is destroyed, which it is as the
// program ends. Destruction first lets the tasks still running finish (a NAT detection or a
// stopped session's tasks winding down), at most kDrainLimit; then it stops the context and
// joins the threads, so a coroutine still waiting after that is never resumed. Last it waits (at
// most 10 s) for the threads of the traffic loops (own_thread.hpp) to end.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace vez {

class ThreadPoolRuntime {
 public:
  static constexpr std::chrono::seconds kDrainLimit{10};

  ThreadPoolRuntime();
  ~ThreadPoolRuntime();
  ThreadPoolRuntime(const ThreadPoolRuntime&) = delete;
  ThreadPoolRuntime& operator=(const ThreadPoolRuntime&) = delete;

  boost::asio::any_io_executor executor() { return context_.get_executor(); }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{context_.get_executor()};
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable runner_ended_;
  std::size_t ended_runners_ = 0;  // threads whose run() has returned: no work was left
};

}  // namespace vez
