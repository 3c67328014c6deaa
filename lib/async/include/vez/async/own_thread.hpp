#pragma once
// A task on an I/O context of its own, run by one thread of its own.
//
// A loop that owns a direction of traffic runs this way, so that every completion it waits for
// (a readiness wait, a timer) is delivered by the very thread that waits, in its own readiness
// wait: nothing hands work to another thread and nothing has to wake one. The thread ends by
// itself once the task and everything it started on that context have ended; the context goes
// with it. An exception escaping the task is logged with its name (see spawn_task).
#include <string>

#include "vez/async/task.hpp"

namespace vez {

void spawn_on_own_thread(Task<void> task, std::string name);

}  // namespace vez
