#pragma once
// Waiting on an executor until a UDP socket has datagrams to read, through a second handle of the
// socket (from `duplicate_socket`, udp_batch.hpp) that the watch owns: the socket's owner may close
// its own handle at any time, and the reader reads through `native_handle()` (non-blocking) with
// the batch calls of udp_batch.hpp. Each system's folder tells how it waits.
//
// A wait ends when the socket has something to read, when `cancel` is called (with
// `operation_aborted`), or once `shut_down` was called; a wait may also end with nothing to read,
// so the reader reads until the socket is empty and then waits again. Use it on one strand (or a
// one-thread executor) and destroy it before its executor's context.
#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <system_error>
#include <tuple>

#include "vez/async/task.hpp"
#include "vez/platform/native_socket.hpp"

namespace vez::platform {

class SocketWatch {
 public:
  explicit SocketWatch(boost::asio::any_io_executor executor);
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;
  ~SocketWatch();  // closes the handle it owns

  // Takes `copy`, a handle of an IPv4 UDP socket that `duplicate_socket` gave; when the system
  // refuses to watch it, the handle is closed and the system's error returned.
  std::error_code watch(NativeSocket copy);

  // The handle to read from; valid once `watch` succeeded, as long as the watch lives.
  NativeSocket native_handle() const;

  Task<std::tuple<boost::system::error_code>> wait();
  // Ends a pending wait with `operation_aborted`; no effect when none is pending. Call it on the
  // executor.
  void cancel();
  // Shuts the socket down for every handle of it: a pending wait ends, and every later one at once.
  // Any thread may call it, while the watch lives.
  void shut_down();

 private:
  struct Watched;
  std::unique_ptr<Watched> watched_;
};

}  // namespace vez::platform
