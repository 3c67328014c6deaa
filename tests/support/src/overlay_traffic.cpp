/*
 * Sends real traffic between network namespaces and reports the first thing that went wrong as
 * text. Ping relies on the system's program, while the TCP check opens its sockets inside the two
 * namespaces, pushes a payload one way and compares what arrived byte for byte. A payload that
 * depends only on the offset and a polling wait complete the set.
 */
#include "vez/test_support/overlay_traffic.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace vez::test_support {
namespace {

sockaddr_in ipv4_address(const std::string& address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

// Limits each single socket call, not the whole transfer. A limit of zero would mean no timeout at
// all.
void set_timeout(int fd, int option, std::chrono::seconds limit) {
  timeval tv{static_cast<time_t>(limit.count()), 0};
  setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

std::expected<void, std::string> ping(const NetworkNamespace& from, const std::string& address, int count,
                                      std::chrono::seconds deadline) {
  // The 10 s on top let ping reach its own -w deadline and print its summary before run_process
  // would kill it.
  const auto result = from.exec({"ping", "-c", std::to_string(count), "-i", "0.2", "-w",
                                 std::to_string(deadline.count()), address},
                                deadline + std::chrono::seconds(10));
  if (result.ok() && result.output.find(std::to_string(count) + " received") != std::string::npos) return {};
  return std::unexpected("ping " + address + " from " + from.name() + " exited " + std::to_string(result.exit_code) +
                         ":\n" + result.output);
}

std::expected<void, std::string> tcp_transfer(const NetworkNamespace& from, const NetworkNamespace& to,
                                              const std::string& to_address, std::uint16_t port,
                                              const std::vector<std::uint8_t>& payload, std::chrono::seconds patience) {
  const sockaddr_in at = ipv4_address(to_address, port);
  // A socket stays in the namespace it was created in, so only its creation has to run inside
  // `to`; accept can then run on an ordinary thread. Listening before the sender starts means that
  // connect cannot come too early.
  const int listener = to.run([&] {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || listen(fd, 1) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  });
  if (listener < 0) return std::unexpected("cannot listen on " + to_address + ":" + std::to_string(port));

  std::vector<std::uint8_t> received;
  std::thread receiver([&] {
    const int conn = accept(listener, nullptr, nullptr);
    if (conn < 0) return;
    set_timeout(conn, SO_RCVTIMEO, patience);
    std::vector<std::uint8_t> chunk(65536);
    for (;;) {
      const ssize_t n = recv(conn, chunk.data(), chunk.size(), 0);
      // Zero is the sender's close, and a negative value is an error or the timeout; the size
      // check below tells a full transfer from a short one.
      if (n <= 0) break;
      received.insert(received.end(), chunk.begin(), chunk.begin() + n);
    }
    close(conn);
  });
  std::size_t sent = 0;
  const bool connected = from.run([&] {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    set_timeout(fd, SO_SNDTIMEO, patience);  // also bounds connect
    bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
    // Kept apart from ok, which a failing send clears later, so that a broken transfer is not
    // reported as a missing connection.
    const bool made = ok;
    while (ok && sent < payload.size()) {
      // MSG_NOSIGNAL turns a connection closed by the peer into an error here instead of a SIGPIPE
      // that would end the test process. One send may take only part of the data, so sent moves on
      // by n.
      const ssize_t n = send(fd, payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL);
      ok = n > 0;
      if (ok) sent += static_cast<std::size_t>(n);
    }
    close(fd);
    return made;
  });
  // Wakes an accept that no connection will end.
  if (!connected) shutdown(listener, SHUT_RDWR);
  // received may be read without a lock only after this join.
  receiver.join();
  close(listener);

  const std::string what = "TCP to " + to_address + ":" + std::to_string(port) + ": ";
  if (!connected) return std::unexpected(what + "the connection was not made");
  if (sent != payload.size()) {
    return std::unexpected(what + "sent " + std::to_string(sent) + " of " + std::to_string(payload.size()) + " bytes");
  }
  if (received.size() != payload.size()) {
    return std::unexpected(what + "received " + std::to_string(received.size()) + " of " +
                           std::to_string(payload.size()) + " bytes");
  }
  if (received != payload) {
    // The sizes are equal by now, so walking both ranges together cannot run past the payload's
    // end.
    const auto differs = std::mismatch(received.begin(), received.end(), payload.begin()).first - received.begin();
    return std::unexpected(what + "the bytes differ from offset " + std::to_string(differs));
  }
  return {};
}

// Bytes 0, 1 and 2 are 0, 187 and 119: for i = 1, 2654435761 >> 13 is 324027, whose low byte is
// 187. The pattern repeats after 2^21 bytes.
std::vector<std::uint8_t> patterned_bytes(std::size_t size) {
  std::vector<std::uint8_t> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  return data;
}

// The condition is checked before the clock, so it runs at least once even with a zero limit, and
// once more after the last sleep.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace vez::test_support
