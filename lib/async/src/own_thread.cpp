#include "vez/async/own_thread.hpp"

#include <pthread.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vez/async/spawn.hpp"

namespace vez {
namespace {

struct OwnThreads {
  std::mutex mutex;
  std::condition_variable ended;
  std::vector<std::thread> threads;
  std::vector<std::thread::id> finished;  // ended threads not joined yet
  int running = 0;

  // Joins the threads that have ended; called with `mutex` held. An ended thread has only its
  // own exit left, so the join returns at once.
  void join_finished() {
    for (const auto id : finished) {
      const auto it = std::ranges::find_if(threads, [id](const std::thread& thread) { return thread.get_id() == id; });
      if (it == threads.end()) continue;
      it->join();
      threads.erase(it);
    }
    finished.clear();
  }
};

// Never destroyed: a thread may still report its end while the program's globals are destroyed.
OwnThreads& own_threads() {
  static auto* threads = new OwnThreads;
  return *threads;
}

}  // namespace

OwnThreadEnd spawn_on_own_thread(Task<void> task, std::string name) {
  // One thread: the context needs no locking of its own and its waits never wake another thread.
  auto context = std::make_shared<boost::asio::io_context>(1);
  spawn_task(*context, std::move(task), name);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  OwnThreads& registry = own_threads();
  std::lock_guard guard(registry.mutex);
  registry.join_finished();
  ++registry.running;
  registry.threads.emplace_back([context = std::move(context), name = std::move(name), ended, &registry]() mutable {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    context->run();
    context.reset();
    ended->store(true, std::memory_order_release);
    std::lock_guard end_guard(registry.mutex);
    --registry.running;
    registry.finished.push_back(std::this_thread::get_id());
    registry.ended.notify_all();
  });
  return OwnThreadEnd(std::move(ended));
}

bool join_own_threads(std::chrono::milliseconds limit) {
  OwnThreads& registry = own_threads();
  std::unique_lock guard(registry.mutex);
  const bool all_ended = registry.ended.wait_for(guard, limit, [&] { return registry.running == 0; });
  registry.join_finished();
  return all_ended;
}

}  // namespace vez
