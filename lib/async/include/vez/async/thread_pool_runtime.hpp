#pragma once
// The program's asynchronous runtime: one I/O context run by worker threads (at least two, one a
// core otherwise), kept alive by a work guard until the runtime is destroyed. Destruction stops
// the context and joins the threads; coroutines still waiting then are never resumed, so the
// runtime lives as long as the program (session tasks may still be winding down at exit). It
// also waits (at most 10 s) for the threads of the traffic loops (own_thread.hpp) to end.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>
#include <vector>

namespace vez {

class ThreadPoolRuntime {
 public:
  ThreadPoolRuntime();
  ~ThreadPoolRuntime();
  ThreadPoolRuntime(const ThreadPoolRuntime&) = delete;
  ThreadPoolRuntime& operator=(const ThreadPoolRuntime&) = delete;

  boost::asio::any_io_executor executor() { return context_.get_executor(); }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{context_.get_executor()};
  std::vector<std::thread> threads_;
};

}  // namespace vez
