#pragma once
// A bare TCP listener on 127.0.0.2 for the two things the network server fixture cannot do:
// accept a connection and then say nothing at all (the kernel completes the TCP handshake from
// the listen backlog; nobody ever accepts), or answer the first request with bytes that are not
// HTTP.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>

namespace vez::testing {

class RawTcpListener {
 public:
  // Listens and never accepts.
  RawTcpListener() : acceptor_(context_, {boost::asio::ip::make_address("127.0.0.2"), 0}) {}
  // Accepts one connection, reads up to the end of the request's headers, writes `reply` and
  // closes the connection.
  explicit RawTcpListener(std::string reply) : RawTcpListener() {
    answering_ = std::jthread([this, reply = std::move(reply)] {
      boost::system::error_code error;
      boost::asio::ip::tcp::socket socket(context_);
      acceptor_.accept(socket, error);
      if (error) return;
      boost::asio::streambuf request;
      boost::asio::read_until(socket, request, "\r\n\r\n", error);
      boost::asio::write(socket, boost::asio::buffer(reply), error);
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, error);
    });
  }
  ~RawTcpListener() {
    // Wakes an accept that still waits (a test that failed before it connected), then closes.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    if (answering_.joinable()) answering_.join();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::io_context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::jthread answering_;
};

}  // namespace vez::testing
