// Batched sends and receives on real UDP sockets on 127.0.0.2: runs that the kernel segments on
// the way out and joins on the way in come back as the very datagrams sent, with their sources and
// in order; where the kernel refuses an offload or an option, the plain path carries the same.
#include "vez/platform/udp_batch.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <seccomp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

namespace vez::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kAskedBuffer = 4 << 20;

// A non-blocking UDP socket bound to 127.0.0.2 and a port the system chooses.
class Socket {
 public:
  Socket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &at.sin_addr);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    // Room for every test's datagrams at once (as far as the system allows without forcing).
    const int room = 1 << 20;
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  Endpoint endpoint() const {
    sockaddr_in at{};
    socklen_t length = sizeof at;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length);
    return Endpoint(boost::asio::ip::make_address_v4("127.0.0.2"), ntohs(at.sin_port));
  }
  bool enable_coalescing() const {
    const int on = 1;
    return ::setsockopt(fd_, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  }

 private:
  int fd_ = -1;
};

// Datagram `index` of `size` bytes: its index in the first two bytes, then a pattern of it.
Bytes payload(std::size_t index, std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(index * 7 + i);
  if (size >= 2) {
    bytes[0] = static_cast<std::uint8_t>(index >> 8);
    bytes[1] = static_cast<std::uint8_t>(index);
  }
  return bytes;
}

struct Got {
  Bytes bytes;
  Endpoint source;
};

struct Received {
  std::vector<Got> datagrams;
  std::size_t rooms = 0;  // messages the receives handed over (fewer than datagrams when joined)
};

// Receives until `count` datagrams have come or nothing has come for a second.
Received receive(const Socket& socket, std::size_t count) {
  Received received;
  std::vector<Bytes> memory(8, Bytes(65535));
  std::vector<DatagramRoom> rooms(memory.size());
  while (received.datagrams.size() < count) {
    pollfd wait{socket.fd(), POLLIN, 0};
    if (::poll(&wait, 1, 1000) <= 0) break;
    for (std::size_t i = 0; i < rooms.size(); ++i) rooms[i] = DatagramRoom{memory[i]};
    const auto got = receive_datagrams(socket.fd(), rooms);
    EXPECT_FALSE(got.error) << got.error.message();
    for (std::size_t i = 0; i < got.received; ++i) {
      ++received.rooms;
      for_each_datagram(rooms[i], [&](std::size_t offset, std::size_t size) {
        const auto bytes = rooms[i].room.subspan(offset, size);
        received.datagrams.push_back(Got{Bytes(bytes.begin(), bytes.end()), rooms[i].source});
      });
    }
  }
  return received;
}

// Sends the datagrams to `to` in one call (the socket's buffer holds them all); every outcome 0.
void send_all(const Socket& from, const std::vector<Bytes>& datagrams, const Endpoint& to, SendOffload& offload) {
  std::vector<DatagramToSend> sends;
  for (const Bytes& bytes : datagrams) sends.push_back(DatagramToSend{bytes, to, -1});
  ASSERT_EQ(send_datagrams(from.fd(), sends, offload), sends.size());
  for (std::size_t i = 0; i < sends.size(); ++i) EXPECT_EQ(sends[i].error, 0) << "datagram " << i;
}

std::vector<Bytes> datagrams_of(const std::vector<std::size_t>& sizes, std::size_t first_index = 0) {
  std::vector<Bytes> datagrams;
  for (std::size_t i = 0; i < sizes.size(); ++i) datagrams.push_back(payload(first_index + i, sizes[i]));
  return datagrams;
}

void expect_arrived(const Received& received, const std::vector<Bytes>& sent, const Endpoint& source) {
  ASSERT_EQ(received.datagrams.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(received.datagrams[i].bytes, sent[i]) << "datagram " << i << " (" << sent[i].size() << " bytes)";
    EXPECT_EQ(received.datagrams[i].source, source) << "datagram " << i;
  }
}

struct RunCase {
  const char* name;
  std::vector<std::size_t> sizes;
  bool coalescing;   // the receiver asks the kernel to join runs
  bool joined;       // fewer messages arrive than datagrams
};

class SegmentedRuns : public ::testing::TestWithParam<RunCase> {};

// Each run of equal sizes to one destination leaves as one segmented message; a receiver that
// asks for it gets the run joined and splits it back into the very datagrams, a receiver that does
// not gets them one by one, and both in the order sent.
TEST_P(SegmentedRuns, ArriveAsTheDatagramsSentInOrder) {
  const RunCase& c = GetParam();
  Socket sender, receiver;
  ASSERT_GE(sender.fd(), 0);
  ASSERT_GE(receiver.fd(), 0);
  if (c.coalescing) ASSERT_TRUE(receiver.enable_coalescing());
  SendOffload offload;
  const auto sent = datagrams_of(c.sizes);
  send_all(sender, sent, receiver.endpoint(), offload);
  const Received received = receive(receiver, sent.size());
  expect_arrived(received, sent, sender.endpoint());
  if (c.joined) {
    EXPECT_LT(received.rooms, sent.size());
  } else {
    EXPECT_EQ(received.rooms, sent.size());
  }
  EXPECT_TRUE(offload.available());
}

std::vector<std::size_t> repeat(std::size_t size, std::size_t times, std::vector<std::size_t> then = {}) {
  std::vector<std::size_t> sizes(times, size);
  sizes.insert(sizes.end(), then.begin(), then.end());
  return sizes;
}

INSTANTIATE_TEST_SUITE_P(
    UdpBatch, SegmentedRuns,
    ::testing::Values(
        RunCase{"ShorterLastSegmentJoined", repeat(1000, 5, {400}), true, true},
        RunCase{"ShorterLastSegmentOneByOne", repeat(1000, 5, {400}), false, false},
        RunCase{"ShorterSegmentEndsTheRun", repeat(1200, 3, {800, 1200, 1200, 1200, 90}), true, true},
        RunCase{"LongRunOfFullSegments", repeat(1472, 100), true, true},
        RunCase{"EmptyAndOneByteDatagramsAlone", {0, 1, 0, 1}, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs from two senders, interleaved, each split back with its own source and in its own order.
TEST(UdpBatch, JoinedRunsOfSeveralSendersKeepTheirSourcesAndOrder) {
  Socket first, second, receiver;
  ASSERT_TRUE(receiver.enable_coalescing());
  SendOffload offload;
  const auto first_a = datagrams_of(repeat(1100, 8, {300}), 0);
  const auto second_a = datagrams_of(repeat(900, 6), 100);
  const auto first_b = datagrams_of(repeat(1100, 4), 9);
  send_all(first, first_a, receiver.endpoint(), offload);
  send_all(second, second_a, receiver.endpoint(), offload);
  send_all(first, first_b, receiver.endpoint(), offload);
  const Received received = receive(receiver, first_a.size() + second_a.size() + first_b.size());
  std::map<std::uint16_t, std::vector<Bytes>> by_source;
  for (const Got& got : received.datagrams) by_source[got.source.port()].push_back(got.bytes);
  auto expected_first = first_a;
  expected_first.insert(expected_first.end(), first_b.begin(), first_b.end());
  EXPECT_EQ(by_source[first.endpoint().port()], expected_first);
  EXPECT_EQ(by_source[second.endpoint().port()], second_a);
  EXPECT_EQ(by_source.size(), 2u);
  EXPECT_LT(received.rooms, received.datagrams.size());
}

// A socket with UDP checksums off is refused segmentation (EINVAL): the run goes out again one
// datagram per message, every datagram arrives once and in order, and the refused size is kept
// for the socket's later sends.
TEST(UdpBatch, RefusedSegmentationSendsEveryDatagramOnItsOwn) {
  Socket sender, receiver;
  const int on = 1;
  ASSERT_EQ(::setsockopt(sender.fd(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
  ASSERT_TRUE(receiver.enable_coalescing());
  SendOffload offload;
  const auto sent = datagrams_of(repeat(1000, 10, {500}));
  send_all(sender, sent, receiver.endpoint(), offload);
  const Received received = receive(receiver, sent.size());
  expect_arrived(received, sent, sender.endpoint());
  EXPECT_EQ(received.rooms, sent.size());
  EXPECT_LE(offload.refused_size(), 1000u);
  // Another socket's offload is its own.
  SendOffload other;
  EXPECT_GT(other.refused_size(), 1000u);
}

int system_limit(const char* file) {
  std::ifstream in(file);
  int value = 0;
  in >> value;
  return value;
}

// Runs `body` on a thread of its own on which the kernel refuses what an unprivileged process on
// an old kernel is refused: forced buffer sizes (EPERM) and every UDP-level option (ENOPROTOOPT).
// An argument comparison "argument `index` equals `value`" (seccomp's SCMP_A<n> macros build these
// with C compound literals).
scmp_arg_cmp argument_equals(unsigned int index, scmp_datum_t value) {
  scmp_arg_cmp compare{};
  compare.arg = index;
  compare.op = SCMP_CMP_EQ;
  compare.datum_a = value;
  return compare;
}

template <typename Body>
void with_options_refused(Body body) {
  std::thread refusing([&] {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    ASSERT_NE(filter, nullptr);
    for (int option : {SO_RCVBUFFORCE, SO_SNDBUFFORCE}) {
      ASSERT_EQ(seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(setsockopt), 2,
                                 argument_equals(1, SOL_SOCKET), argument_equals(2, static_cast<scmp_datum_t>(option))),
                0);
    }
    ASSERT_EQ(seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOPROTOOPT), SCMP_SYS(setsockopt), 1,
                               argument_equals(1, SOL_UDP)),
              0);
    ASSERT_EQ(seccomp_load(filter), 0);  // this thread only
    seccomp_release(filter);
    body();
  });
  refusing.join();
}

// Refused forced buffers fall back to the largest the system allows; refused receive coalescing
// leaves a socket that receives a segmented run as separate datagrams.
TEST(UdpBatch, RefusedOptionsLeaveAPlainWorkingSocket) {
  Socket sender, receiver;
  SocketTuning tuning;
  with_options_refused([&] { tuning = tune_socket(receiver.fd(), kAskedBuffer); });
  EXPECT_FALSE(tuning.forced);
  EXPECT_FALSE(tuning.coalescing);
  EXPECT_EQ(tuning.receive_buffer, 2 * std::min(kAskedBuffer, system_limit("/proc/sys/net/core/rmem_max")));
  EXPECT_EQ(tuning.send_buffer, 2 * std::min(kAskedBuffer, system_limit("/proc/sys/net/core/wmem_max")));

  SendOffload offload;
  const auto sent = datagrams_of(repeat(1200, 20, {100}));
  send_all(sender, sent, receiver.endpoint(), offload);
  const Received received = receive(receiver, sent.size());
  expect_arrived(received, sent, sender.endpoint());
  EXPECT_EQ(received.rooms, sent.size());
}

// Where nothing is refused: forced buffers for a process that may (root), the system's limit
// otherwise, and receive coalescing on.
TEST(UdpBatch, TunedSocketHasLargeBuffersAndCoalescing) {
  Socket socket;
  const SocketTuning tuning = tune_socket(socket.fd(), kAskedBuffer);
  EXPECT_TRUE(tuning.coalescing);
  if (::geteuid() == 0) {
    EXPECT_TRUE(tuning.forced);
    EXPECT_EQ(tuning.receive_buffer, 2 * kAskedBuffer);
    EXPECT_EQ(tuning.send_buffer, 2 * kAskedBuffer);
  } else {
    EXPECT_EQ(tuning.receive_buffer, 2 * std::min(kAskedBuffer, system_limit("/proc/sys/net/core/rmem_max")));
  }
}

}  // namespace
}  // namespace vez::platform
