#include "vez/shell/exit_stop.hpp"

#include <utility>

namespace vez {

void ExitStop::run() {
  std::lock_guard lock(mutex_);
  const std::function<void()> routine = std::exchange(routine_, nullptr);
  if (routine) routine();
}

void ExitStop::close() {
  std::function<void()> routine;
  {
    std::lock_guard lock(mutex_);
    routine = std::exchange(routine_, nullptr);
  }
  // Released outside the lock: what the routine holds may take a while to go.
}

}  // namespace vez
