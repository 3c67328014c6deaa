#pragma once
// What the adapter manager needs of the system around the driver library's calls: the calling
// thread's last error and its text, the "no more items" test of an empty receive ring, and the
// wait for the driver's read-wait event or a shutdown event of our own, either blocking a thread
// or as a coroutine step on an executor (`AsyncReadWait`).
#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <memory>
#include <string>

#include "vez/async/task.hpp"

namespace vez::platform {

// The calling thread's last error, as the driver library left it.
int last_error();
std::string error_text(int error);
// True when the error says the receive ring is empty.
bool is_no_more_items(int error);
// True when the error says the adapter is gone (disabled or removed): Wintun's end of file; on
// Linux our driver library's EBADFD (the TUN device deleted under its descriptor).
bool is_adapter_gone(int error);

enum class WaitOutcome { EventSignalled, Shutdown, Cancelled, Failed };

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
  friend class AsyncReadWait;
  int fd_;
  std::atomic<bool> set_{false};  // mirrors the event, so that asking costs no system call
};

// Waits for a session's read-wait event or its shutdown event on an executor, without a thread of
// its own: the waiting coroutine is resumed by the executor's own readiness wait. It watches
// duplicates of the two events' descriptors, so it may outlive the session, and a shutdown set
// while nobody waits is still seen by the next wait. Use it on one strand (or one-thread
// executor) and destroy it before its executor's context.
class AsyncReadWait {
 public:
  explicit AsyncReadWait(boost::asio::any_io_executor executor);
  AsyncReadWait(const AsyncReadWait&) = delete;
  AsyncReadWait& operator=(const AsyncReadWait&) = delete;
  ~AsyncReadWait();

  // Watches these two from now on instead of what was watched before; false when the system
  // refuses (then nothing is watched).
  bool watch(void* read_wait_event, const ShutdownEvent& shutdown);
  bool watching() const;

  // Until the read-wait event is signalled, the shutdown event is set (it wins when both are),
  // `cancel` is called or the wait fails. Failed when nothing is watched.
  Task<WaitOutcome> wait();
  // Ends a pending wait with Cancelled; no effect when none is pending. Call it on the executor.
  void cancel();

 private:
  struct Watched;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<Watched> watched_;
};

}  // namespace vez::platform
