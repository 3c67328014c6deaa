#pragma once
// A bare TCP listener on 127.0.0.2 for the two things the network server fixture cannot do:
// accept a connection and then say nothing at all, or answer the first request with bytes that
// are not HTTP. It serves one connection, on a thread of its own.
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

namespace vez::testing {

class RawTcpListener {
 public:
  // Accepts one connection and reads whatever comes until the client gives up; answers nothing.
  RawTcpListener() : RawTcpListener(std::nullopt) {}
  // Accepts one connection, reads up to the end of the request's headers, writes `reply` and
  // closes the connection.
  explicit RawTcpListener(std::optional<std::string> reply)
      : acceptor_(context_, {boost::asio::ip::make_address("127.0.0.2"), 0}) {
    serving_ = std::jthread([this, reply = std::move(reply)] {
      boost::system::error_code error;
      boost::asio::ip::tcp::socket socket(context_);
      acceptor_.accept(socket, error);
      if (error) return;
      accepted_fd_ = socket.native_handle();
      if (stopping_) return;
      if (!reply) {
        boost::asio::streambuf ignored;
        boost::asio::read(socket, ignored, error);  // until the client closes
        return;
      }
      boost::asio::streambuf request;
      boost::asio::read_until(socket, request, "\r\n\r\n", error);
      boost::asio::write(socket, boost::asio::buffer(*reply), error);
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, error);
    });
  }
  RawTcpListener(const RawTcpListener&) = delete;
  RawTcpListener& operator=(const RawTcpListener&) = delete;

  ~RawTcpListener() {
    // Wakes the thread wherever it waits (a test that failed before it connected, or a client
    // that never gave up), then closes.
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    if (const int fd = accepted_fd_; fd >= 0) ::shutdown(fd, SHUT_RDWR);
    if (serving_.joinable()) serving_.join();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::io_context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<int> accepted_fd_{-1};
  std::atomic<bool> stopping_{false};
  std::jthread serving_;
};

}  // namespace vez::testing
