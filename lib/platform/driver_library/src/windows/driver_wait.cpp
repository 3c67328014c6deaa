// Windows events: the shutdown event is a manual-reset event; the driver's read-wait event is a
// HANDLE. A thread waits for either with WaitForMultipleObjects; the asynchronous wait watches
// duplicates of both handles through Asio's object handles (a thread-pool wait on the system's
// side, no thread of ours).
//
// ShutdownEvent keeps its handle in an int: kernel object handles are 32-bit values sign-extended
// to 64 bits (the documented rule that lets 32-bit and 64-bit processes share them), which
// HandleToLong and LongToHandle convert.
#include "vez/platform/driver_wait.hpp"

#include <winsock2.h>
#include <windows.h>

#include <boost/asio/windows/object_handle.hpp>

#include <utility>

#include "read_wait_pair.hpp"

#include "vez/platform/win32.hpp"

namespace vez::platform {
namespace {

HANDLE event_handle(int fd) { return fd == 0 ? nullptr : LongToHandle(fd); }

HANDLE duplicate(HANDLE handle) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

}  // namespace

int last_error() { return static_cast<int>(::GetLastError()); }

std::string error_text(int error) { return win32::error_text(static_cast<unsigned long>(error)); }

bool is_no_more_items(int error) { return static_cast<DWORD>(error) == ERROR_NO_MORE_ITEMS; }

bool is_adapter_gone(int error) { return static_cast<DWORD>(error) == ERROR_HANDLE_EOF; }

ShutdownEvent::ShutdownEvent() : fd_(0) {
  if (HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr)) fd_ = HandleToLong(event);
}

ShutdownEvent::~ShutdownEvent() {
  if (HANDLE event = event_handle(fd_)) ::CloseHandle(event);
}

void ShutdownEvent::set() {
  set_.store(true, std::memory_order_release);
  if (HANDLE event = event_handle(fd_)) ::SetEvent(event);
}

bool ShutdownEvent::is_set() const { return set_.load(std::memory_order_acquire); }

WaitOutcome wait_for_event_or_shutdown(void* read_wait_event, const ShutdownEvent& shutdown) {
  HANDLE shutdown_event = event_handle(shutdown.fd_);
  if (read_wait_event == nullptr || shutdown_event == nullptr) return WaitOutcome::Failed;
  // The lowest index wins when both are signalled: shutdown first.
  const HANDLE events[2] = {shutdown_event, static_cast<HANDLE>(read_wait_event)};
  switch (::WaitForMultipleObjects(2, events, FALSE, INFINITE)) {
    case WAIT_OBJECT_0: return WaitOutcome::Shutdown;
    case WAIT_OBJECT_0 + 1: return WaitOutcome::EventSignalled;
    default: return WaitOutcome::Failed;
  }
}

namespace {

// Starts the asynchronous wait for an event to be signalled.
auto start_signalled_wait = [](boost::asio::windows::object_handle& handle, auto&& token) {
  return handle.async_wait(std::forward<decltype(token)>(token));
};

}  // namespace

struct AsyncReadWait::Watched : detail::ReadWaitPair<boost::asio::windows::object_handle> {
  using ReadWaitPair::ReadWaitPair;
};

AsyncReadWait::AsyncReadWait(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

AsyncReadWait::~AsyncReadWait() {
  if (watched_) watched_->close();
}

bool AsyncReadWait::watch(void* read_wait_event, const ShutdownEvent& shutdown) {
  if (watched_) {
    watched_->close();  // the pending shutdown wait of the old pair ends aborted
    watched_.reset();
  }
  HANDLE shutdown_event = event_handle(shutdown.fd_);
  if (read_wait_event == nullptr || shutdown_event == nullptr) return false;
  HANDLE event_copy = duplicate(static_cast<HANDLE>(read_wait_event));
  if (event_copy == nullptr) return false;
  HANDLE shutdown_copy = duplicate(shutdown_event);
  if (shutdown_copy == nullptr) {
    ::CloseHandle(event_copy);
    return false;
  }
  auto watched = std::make_shared<Watched>(executor_);
  boost::system::error_code ec;
  watched->event.assign(event_copy, ec);
  if (ec) {
    ::CloseHandle(event_copy);
    ::CloseHandle(shutdown_copy);
    return false;
  }
  watched->shutdown.assign(shutdown_copy, ec);
  if (ec) {
    ::CloseHandle(shutdown_copy);
    return false;
  }
  detail::watch_shutdown(watched, start_signalled_wait);
  watched_ = std::move(watched);
  return true;
}

bool AsyncReadWait::watching() const { return watched_ != nullptr; }

Task<WaitOutcome> AsyncReadWait::wait() { return detail::wait_on(watched_, start_signalled_wait); }

void AsyncReadWait::cancel() {
  if (watched_) watched_->event.cancel();
}

}  // namespace vez::platform
