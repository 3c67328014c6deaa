#pragma once
// The stop at the program's end, run once whoever asks first: the way out after "Quit" (or the end
// of a driver's input) on the main thread, or the console-control watcher on its own thread. A
// request that comes while the stop runs waits until it has returned; one after it returns at once.
//
// The routine refers to what the program's main function owns (the asynchronous runtime). Before
// that goes, `close` waits for a stop that is running and drops the routine, so that a console
// signal that comes later (the watcher lives until the process ends) touches nothing that is gone.
#include <functional>
#include <mutex>

namespace vez {

class ExitStop {
 public:
  explicit ExitStop(std::function<void()> routine) : routine_(std::move(routine)) {}
  ExitStop(const ExitStop&) = delete;
  ExitStop& operator=(const ExitStop&) = delete;

  // Runs the routine unless it ran or was closed already; an exception it throws passes to the
  // caller (the stop counts as done all the same).
  void run();
  // After a running stop has returned, later requests do nothing.
  void close();

 private:
  std::mutex mutex_;  // held while the routine runs
  std::function<void()> routine_;
};

}  // namespace vez
