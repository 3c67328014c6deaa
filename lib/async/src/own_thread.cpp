#include "vez/async/own_thread.hpp"

#include <pthread.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <thread>

#include "vez/async/spawn.hpp"

namespace vez {

void spawn_on_own_thread(Task<void> task, std::string name) {
  // One thread: the context needs no locking of its own and its waits never wake another thread.
  auto context = std::make_shared<boost::asio::io_context>(1);
  spawn_task(*context, std::move(task), name);
  std::thread([context, name = std::move(name)]() mutable {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    context->run();
    context.reset();
  }).detach();
}

}  // namespace vez
