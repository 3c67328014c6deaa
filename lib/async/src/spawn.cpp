/*
 * Turns the exception a task ended with into one error line under the task's name, by rethrowing
 * it here; a null pointer logs nothing.
 */
#include "vez/async/spawn.hpp"

#include "vez/logging/log.hpp"

namespace vez {

void log_task_exception(std::string_view name, const std::exception_ptr& error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log::error("application::tasks", "Task {} ended with an exception: {}", name, e.what());
  } catch (...) {
    log::error("application::tasks", "Task {} ended with an unknown exception", name);
  }
}

}  // namespace vez
