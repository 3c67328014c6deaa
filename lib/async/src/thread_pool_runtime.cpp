#include "vez/async/thread_pool_runtime.hpp"

#include <algorithm>

namespace vez {

ThreadPoolRuntime::ThreadPoolRuntime() {
  const unsigned count = std::max(2u, std::thread::hardware_concurrency());
  threads_.reserve(count);
  for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { context_.run(); });
}

ThreadPoolRuntime::~ThreadPoolRuntime() {
  work_.reset();
  context_.stop();
  for (auto& thread : threads_) thread.join();
}

}  // namespace vez
