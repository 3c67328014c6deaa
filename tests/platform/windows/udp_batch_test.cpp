// The UDP batch layer on Winsock, on real sockets on 127.0.0.1 (Wine binds the other loopback
// addresses to 0.0.0.0): batches come back as the very datagrams sent, with their sources and in
// order, a datagram longer than its room is cut to it, and where the system does not segment or
// join (Wine) the plain path carries the same.
#include "vez/platform/udp_batch.hpp"

#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vez::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kAskedBuffer = 4 << 20;

struct Winsock {
  Winsock() {
    WSADATA data;
    started = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~Winsock() {
    if (started) ::WSACleanup();
  }
  bool started = false;
};

// A non-blocking UDP socket bound to 127.0.0.1 and a port the system chooses, tuned as the
// transport tunes its socket.
class Socket {
 public:
  Socket() {
    socket_ = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (socket_ == INVALID_SOCKET) return;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    u_long non_blocking = 1;
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::ioctlsocket(socket_, FIONBIO, &non_blocking) != 0) {
      ::closesocket(socket_);
      socket_ = INVALID_SOCKET;
      return;
    }
    tuning_ = tune_socket(handle(), kAskedBuffer);
  }
  ~Socket() {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool valid() const { return socket_ != INVALID_SOCKET; }
  NativeSocket handle() const { return static_cast<NativeSocket>(socket_); }
  const SocketTuning& tuning() const { return tuning_; }
  Endpoint endpoint() const {
    sockaddr_in at{};
    int length = sizeof at;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&at), &length);
    return Endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), ntohs(at.sin_port));
  }

 private:
  Winsock winsock_;
  SOCKET socket_ = INVALID_SOCKET;
  SocketTuning tuning_;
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

std::vector<Bytes> datagrams_of(const std::vector<std::size_t>& sizes, std::size_t first_index = 0) {
  std::vector<Bytes> datagrams;
  for (std::size_t i = 0; i < sizes.size(); ++i) datagrams.push_back(payload(first_index + i, sizes[i]));
  return datagrams;
}

std::vector<std::size_t> repeat(std::size_t size, std::size_t times, std::vector<std::size_t> then = {}) {
  std::vector<std::size_t> sizes(times, size);
  sizes.insert(sizes.end(), then.begin(), then.end());
  return sizes;
}

struct Got {
  Bytes bytes;
  Endpoint source;
};

struct Received {
  std::vector<Got> datagrams;
  std::size_t rooms = 0;  // messages the receives handed over (fewer than datagrams when joined)
};

// Receives with rooms of `room_size` bytes until `count` datagrams have come or nothing has come
// for a second.
Received receive(const Socket& socket, std::size_t count, std::size_t room_size = 65535) {
  Received received;
  std::vector<Bytes> memory(8, Bytes(room_size));
  std::vector<DatagramRoom> rooms(memory.size());
  while (received.datagrams.size() < count) {
    WSAPOLLFD wait{static_cast<SOCKET>(socket.handle()), POLLRDNORM, 0};
    if (::WSAPoll(&wait, 1, 1000) <= 0) break;
    for (std::size_t i = 0; i < rooms.size(); ++i) rooms[i] = DatagramRoom{memory[i]};
    const auto got = receive_datagrams(socket.handle(), rooms);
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
  ASSERT_EQ(send_datagrams(from.handle(), sends, offload), sends.size());
  for (std::size_t i = 0; i < sends.size(); ++i) EXPECT_EQ(sends[i].error, 0) << "datagram " << i;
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
  bool has_run;  // some datagrams could go out as one segmented message
};

class BatchRuns : public ::testing::TestWithParam<RunCase> {};

// Runs of equal sizes (grouped where the system segments, one by one where it does not) arrive as
// the datagrams sent, in order, with the sender's address. Without receive coalescing each room
// holds one datagram; a system that does not segment leaves the offload given up, so that a run is
// never sent as one datagram.
TEST_P(BatchRuns, ArriveAsTheDatagramsSentInOrder) {
  const RunCase& c = GetParam();
  Socket sender, receiver;
  ASSERT_TRUE(sender.valid());
  ASSERT_TRUE(receiver.valid());
  SendOffload offload;
  const auto sent = datagrams_of(c.sizes);
  send_all(sender, sent, receiver.endpoint(), offload);
  const Received received = receive(receiver, sent.size());
  expect_arrived(received, sent, sender.endpoint());
  if (!receiver.tuning().coalescing) EXPECT_EQ(received.rooms, sent.size());
  if (c.has_run && !offload.confirmed()) EXPECT_FALSE(offload.available());
}

INSTANTIATE_TEST_SUITE_P(
    UdpBatch, BatchRuns,
    ::testing::Values(RunCase{"ShorterLastSegment", repeat(1000, 5, {400}), true},
                      RunCase{"ShorterSegmentEndsTheRun", repeat(1200, 3, {800, 1200, 1200, 1200, 90}), true},
                      RunCase{"LongRunOfFullSegments", repeat(1472, 100), true},
                      RunCase{"EmptyAndOneByteDatagrams", {0, 1, 0, 1}, false},
                      RunCase{"LargestDatagram", {65507, 10}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Datagrams from two senders, interleaved, each with its own source and in its own order.
TEST(UdpBatch, SeveralSendersKeepTheirSourcesAndOrder) {
  Socket first, second, receiver;
  SendOffload first_offload, second_offload;
  const auto first_a = datagrams_of(repeat(1100, 8, {300}), 0);
  const auto second_a = datagrams_of(repeat(900, 6), 100);
  const auto first_b = datagrams_of(repeat(1100, 4), 9);
  send_all(first, first_a, receiver.endpoint(), first_offload);
  send_all(second, second_a, receiver.endpoint(), second_offload);
  send_all(first, first_b, receiver.endpoint(), first_offload);
  const Received received = receive(receiver, first_a.size() + second_a.size() + first_b.size());
  std::map<std::uint16_t, std::vector<Bytes>> by_source;
  for (const Got& got : received.datagrams) by_source[got.source.port()].push_back(got.bytes);
  auto expected_first = first_a;
  expected_first.insert(expected_first.end(), first_b.begin(), first_b.end());
  EXPECT_EQ(by_source[first.endpoint().port()], expected_first);
  EXPECT_EQ(by_source[second.endpoint().port()], second_a);
  EXPECT_EQ(by_source.size(), 2u);
}

// A datagram longer than its room fills the room and loses the rest; the next one arrives whole.
TEST(UdpBatch, DatagramLongerThanItsRoomIsCutToIt) {
  Socket sender, receiver;
  SendOffload offload;
  const auto sent = datagrams_of({1500, 200});
  send_all(sender, sent, receiver.endpoint(), offload);
  const Received received = receive(receiver, sent.size(), 1000);
  ASSERT_EQ(received.datagrams.size(), 2u);
  EXPECT_EQ(received.datagrams[0].bytes, Bytes(sent[0].begin(), sent[0].begin() + 1000));
  EXPECT_EQ(received.datagrams[0].source, sender.endpoint());
  EXPECT_EQ(received.datagrams[1].bytes, sent[1]);
}

// Nothing waiting: no room filled and no error. After a send to a port where nobody listens the
// socket still receives (the system's report of the unreachable port is not an error of it).
TEST(UdpBatch, EmptyQueueAndUnreachablePortAreNoErrors) {
  Socket sender, receiver;
  Bytes room(100);
  std::vector<DatagramRoom> rooms{DatagramRoom{room}};
  const auto nothing = receive_datagrams(receiver.handle(), rooms);
  EXPECT_EQ(nothing.received, 0u);
  EXPECT_FALSE(nothing.error) << nothing.error.message();

  Endpoint gone;
  {
    Socket closed;
    gone = closed.endpoint();
  }
  SendOffload offload;
  send_all(receiver, datagrams_of({50}), gone, offload);
  send_all(sender, datagrams_of({60}), receiver.endpoint(), offload);
  const Received received = receive(receiver, 1);
  ASSERT_EQ(received.datagrams.size(), 1u);
  EXPECT_EQ(received.datagrams[0].bytes.size(), 60u);
}

// The buffers as asked (Windows does not cap them) and never forced; coalescing only where the
// system joins runs (not under Wine, which refuses the option).
TEST(UdpBatch, TunedSocketHasTheBuffersAsked) {
  Socket socket;
  ASSERT_TRUE(socket.valid());
  EXPECT_EQ(socket.tuning().receive_buffer, kAskedBuffer);
  EXPECT_EQ(socket.tuning().send_buffer, kAskedBuffer);
  EXPECT_FALSE(socket.tuning().forced);
}

// A second handle of a socket receives what is sent to the socket, and closing it leaves the
// socket working.
TEST(UdpBatch, DuplicateHandleReceivesForTheSocket) {
  Socket sender, receiver;
  const std::optional<NativeSocket> copy = duplicate_socket(receiver.handle());
  ASSERT_TRUE(copy.has_value());
  EXPECT_NE(*copy, receiver.handle());
  SendOffload offload;
  send_all(sender, datagrams_of({70}), receiver.endpoint(), offload);
  Bytes room(100);
  std::vector<DatagramRoom> rooms{DatagramRoom{room}};
  WSAPOLLFD wait{static_cast<SOCKET>(*copy), POLLRDNORM, 0};
  ASSERT_EQ(::WSAPoll(&wait, 1, 1000), 1);
  const auto got = receive_datagrams(*copy, rooms);
  ASSERT_EQ(got.received, 1u);
  EXPECT_EQ(rooms[0].length, 70u);
  close_socket(*copy);

  send_all(sender, datagrams_of({80}), receiver.endpoint(), offload);
  const Received received = receive(receiver, 1);
  ASSERT_EQ(received.datagrams.size(), 1u);
  EXPECT_EQ(received.datagrams[0].bytes.size(), 80u);
}

}  // namespace
}  // namespace vez::platform
