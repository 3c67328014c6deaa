#pragma once
// What the adapter manager needs of the system around the driver library's calls: the calling
// thread's last error and its text, the "no more items" test of an empty receive ring, and the
// blocking wait for the driver's read-wait event or a shutdown event of our own.
#include <atomic>
#include <string>

namespace vez::platform {

// The calling thread's last error, as the driver library left it.
int last_error();
std::string error_text(int error);
// True when the error says the receive ring is empty.
bool is_no_more_items(int error);

enum class WaitOutcome { EventSignalled, Shutdown, Failed };

class ShutdownEvent;

// Blocks until the driver's read-wait event is signalled or `shutdown` is set (shutdown wins when
// both are).
WaitOutcome wait_for_event_or_shutdown(void* read_wait_event, const ShutdownEvent& shutdown);

// A manual-reset event: once set it stays set. Thread-safe.
class ShutdownEvent {
 public:
  ShutdownEvent();
  ShutdownEvent(const ShutdownEvent&) = delete;
  ShutdownEvent& operator=(const ShutdownEvent&) = delete;
  ~ShutdownEvent();

  void set();
  bool is_set() const;

 private:
  friend WaitOutcome wait_for_event_or_shutdown(void* read_wait_event, const ShutdownEvent& shutdown);
  int fd_;
  std::atomic<bool> set_{false};  // mirrors the event, so that asking costs no system call
};

}  // namespace vez::platform
