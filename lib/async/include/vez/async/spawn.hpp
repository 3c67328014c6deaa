#pragma once
// Starting a task that nobody awaits. The completion handler logs an exception that escapes the
// task, with the task's name, so that no background task ends silently.
#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "vez/async/task.hpp"

namespace vez {

// Logs an escaped exception of the task `name` as an error line; nothing when `error` is empty.
void log_task_exception(std::string_view name, const std::exception_ptr& error);

// The completion handler that every spawned task gets.
struct LogTaskException {
  std::string name;
  void operator()(const std::exception_ptr& error) const { log_task_exception(name, error); }
};

// Runs `task` on `executor` (an executor or an execution context) without awaiting it.
template <typename ExecutorOrContext>
void spawn_task(ExecutorOrContext&& executor, Task<void> task, std::string name) {
  boost::asio::co_spawn(std::forward<ExecutorOrContext>(executor), std::move(task), LogTaskException{std::move(name)});
}

}  // namespace vez
