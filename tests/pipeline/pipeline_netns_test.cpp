// Two real nodes, each one pipeline over a real TUN adapter and UDP socket inside its own network
// namespace, with keys and routes set by hand: traffic directly and through the relay fixture,
// local name answers, refused datagrams, and stopping.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "vez/crypto/key_pair.hpp"
#include "vez/crypto/key_store.hpp"
#include "vez/crypto/packet_encryptor.hpp"
#include "vez/fixtures/fixture_process.hpp"
#include "vez/pipeline/local_name_answers.hpp"
#include "vez/test_support/network_namespace.hpp"
#include "vez/test_support/overlay_traffic.hpp"
#include "vez/test_support/router.hpp"
#include "vez/test_support/process.hpp"

namespace vez {
namespace {

using test_support::NetworkNamespace;
using Bytes = std::vector<std::uint8_t>;
constexpr auto kPatience = std::chrono::seconds(20);

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

struct Identity {
  KeyPair keys = generate_keypair();
  std::string secret_hex() const { return hex(keys.secret); }
  std::string public_hex() const { return hex(keys.public_key); }
};

// One vez_test_node inside a namespace; its output is read all the time (so it never blocks on a
// full pipe) and kept for the test.
class Node {
 public:
  Node(const NetworkNamespace& ns, std::vector<std::string> args) {
    std::vector<std::string> argv = {"ip", "netns", "exec", ns.name(), VEZ_TEST_NODE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = fixtures::FixtureProcess::start(argv);
    if (!process_) return;
    reader_ = std::thread([this] {
      while (auto line = process_->read_line(std::chrono::hours(1))) {
        std::lock_guard lock(mutex_);
        lines_.push_back(*line);
        changed_.notify_all();
      }
      std::lock_guard lock(mutex_);
      ended_ = true;
      changed_.notify_all();
    });
  }
  ~Node() {
    if (process_) {
      // End of input stops the node; one that does not stop is terminated with the process.
      process_->close_input();
      if (!process_->wait_exit(std::chrono::seconds(10))) process_->terminate();
    }
    if (reader_.joinable()) reader_.join();
    process_.reset();
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  bool started() const { return process_.has_value(); }
  // Waits for a line that equals `line` (or, with `prefix`, starts with it), after line `from`.
  bool saw(const std::string& line, bool prefix = false, std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] {
      for (std::size_t i = from; i < lines_.size(); ++i) {
        if (prefix ? lines_[i].starts_with(line) : lines_[i] == line) return true;
      }
      return false;
    });
  }
  std::size_t count_prefix(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }
  std::size_t line_count() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }
  bool send(const std::string& command) { return process_->write_line(command); }
  // The node's routes as it prints them for "routes".
  std::vector<std::string> routes() {
    const std::size_t from = line_count();
    send("routes");
    std::unique_lock lock(mutex_);
    std::vector<std::string> out;
    changed_.wait_for(lock, kPatience, [&] {
      return std::find(lines_.begin() + static_cast<long>(from), lines_.end(), "routes end") != lines_.end();
    });
    for (std::size_t i = from; i < lines_.size() && lines_[i] != "routes end"; ++i) {
      if (lines_[i].starts_with("route ")) out.push_back(lines_[i]);
    }
    return out;
  }
  // The route line of `vpn_ip`, without its peer id.
  std::string route_of(const std::string& vpn_ip) {
    for (const auto& line : routes()) {
      if (line.starts_with("route " + vpn_ip + " ")) {
        const auto peer = line.find(" peer=");
        const auto after = line.find(' ', peer + 1);
        return line.substr(0, peer) + line.substr(after);
      }
    }
    return "no route";
  }
  std::optional<int> wait_exit() { return process_->wait_exit(kPatience); }
  // The names of the node's threads.
  std::vector<std::string> thread_names() const {
    std::vector<std::string> names;
    const std::string tasks = "/proc/" + std::to_string(process_->pid()) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      if (std::getline(comm, name)) names.push_back(name);
    }
    return names;
  }
  std::string output() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

 private:
  std::optional<fixtures::FixtureProcess> process_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

// An IPv4 UDP packet with a correct header checksum (and no UDP checksum).
Bytes udp_packet(const char* source, const char* destination, std::uint16_t port, const std::string& text) {
  Bytes p(28 + text.size(), 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  inet_pton(AF_INET, source, p.data() + 12);
  inet_pton(AF_INET, destination, p.data() + 16);
  const std::uint16_t sum = ipv4_header_checksum(std::span(p).first(20));
  p[10] = static_cast<std::uint8_t>(sum >> 8);
  p[11] = static_cast<std::uint8_t>(sum);
  p[20] = 0x9C, p[21] = 0x41;  // source port 40001
  p[22] = static_cast<std::uint8_t>(port >> 8), p[23] = static_cast<std::uint8_t>(port);
  p[24] = static_cast<std::uint8_t>((8 + text.size()) >> 8), p[25] = static_cast<std::uint8_t>(8 + text.size());
  std::copy(text.begin(), text.end(), p.begin() + 28);
  return p;
}

int udp_socket(const char* address, std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{static_cast<time_t>(kPatience.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void send_udp(int fd, const Bytes& data, const char* address, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, address, &to.sin_addr);
  ASSERT_EQ(sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(data.size()));
}

bool eventually(const std::function<bool()>& done) { return test_support::wait_until(done, kPatience, std::chrono::milliseconds(20)); }

class TwoNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test_support::netns_unavailable(true)) GTEST_SKIP() << *why;
    for (const char* tool : {"ping", "dig", "nft"}) {
      if (!test_support::run_process({"sh", "-c", std::string("command -v ") + tool}).ok())
        GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
    }
    auto a = NetworkNamespace::create("vezpa");
    auto b = NetworkNamespace::create("vezpb");
    ASSERT_TRUE(a && b);
    a_.emplace(std::move(*a));
    b_.emplace(std::move(*b));
  }

  // Joins a and b by one veth pair: a at 198.18.0.1, b at 198.18.0.2.
  void direct_link() {
    auto linked = test_support::add_veth(*a_, "va", "198.18.0.1/24", *b_, "vb", "198.18.0.2/24");
    ASSERT_TRUE(linked) << linked.error();
    a_under_ = "198.18.0.1";
    b_under_ = "198.18.0.2";
  }

  // Joins a and b through a router r that runs the relay at 198.18.1.254:51821 and drops
  // everything between a and b themselves.
  void relayed_link() {
    auto r = test_support::Router::create("vezpr");
    ASSERT_TRUE(r) << r.error();
    r_.emplace(std::move(*r));
    for (const auto& [ns, link] : {std::pair{&*a_, test_support::RouterLink{"ra", "198.18.1.254/24", "va", "198.18.1.1/24"}},
                                   std::pair{&*b_, test_support::RouterLink{"rb", "198.18.2.254/24", "vb", "198.18.2.1/24"}}}) {
      const auto attached = r_->attach(*ns, link);
      ASSERT_TRUE(attached) << attached.error();
    }
    const auto dropped = r_->drop_between("198.18.1.0/24", "198.18.2.0/24");
    ASSERT_TRUE(dropped) << dropped.error();
    relay_ = fixtures::FixtureProcess::start(
        {"ip", "netns", "exec", r_->ns().name(), fixtures::udp_relay_path(), "198.18.1.254", "51821"});
    ASSERT_TRUE(relay_.has_value());
    ASSERT_EQ(relay_->read_line(kPatience), "51821");
    a_under_ = "198.18.1.1";
    b_under_ = "198.18.2.1";
  }

  // Starts both nodes (a is 10.77.0.1 "desk-a", b is 10.77.0.2 "laptop-b") and addresses their
  // adapters. b also knows a third member, 10.77.0.3, that never speaks.
  void start_nodes(const std::optional<std::string>& relay = std::nullopt) {
    std::vector<std::string> a_args = {"--tun", "vtun0", "--port", "51820", "--secret", a_id_.secret_hex(),
                                       "--peer", "10.77.0.2," + b_id_.public_hex() + "," + b_under_ + ":51820",
                                       "--hostname", "10.77.0.2,laptop-b", "--hostname", "10.77.0.1,desk-a"};
    std::vector<std::string> b_args = {"--tun", "vtun0", "--port", "51820", "--secret", b_id_.secret_hex(),
                                       "--peer", "10.77.0.1," + a_id_.public_hex() + "," + a_under_ + ":51820",
                                       "--peer", "10.77.0.3," + c_id_.public_hex() + ",-"};
    if (relay) {
      for (auto* args : {&a_args, &b_args}) args->insert(args->end(), {"--relay", *relay});
    }
    node_a_ = std::make_unique<Node>(*a_, a_args);
    node_b_ = std::make_unique<Node>(*b_, b_args);
    ASSERT_TRUE(node_a_->started() && node_b_->started());
    ASSERT_TRUE(node_a_->saw("ready")) << node_a_->output();
    ASSERT_TRUE(node_b_->saw("ready")) << node_b_->output();
    for (auto [ns, address] : {std::pair{&*a_, "10.77.0.1/24"}, std::pair{&*b_, "10.77.0.2/24"}}) {
      ASSERT_TRUE(ns->ip_ok({"addr", "add", address, "dev", "vtun0"}));
      ASSERT_TRUE(ns->ip_ok({"link", "set", "vtun0", "mtu", "1400", "up"}));
    }
  }

  void ping_b() {
    const auto pinged = test_support::ping(*a_, "10.77.0.2", 3, std::chrono::seconds(15));
    ASSERT_TRUE(pinged) << pinged.error() << "\nnode a:\n" << node_a_->output();
  }

  // 1 MiB over TCP from a to b, checked on arrival.
  void tcp_transfer() {
    const auto moved = test_support::tcp_transfer(*a_, *b_, "10.77.0.2", 5001, test_support::patterned_bytes(1 << 20),
                                                  kPatience);
    ASSERT_TRUE(moved) << moved.error();
  }

  Identity a_id_, b_id_, c_id_;
  std::optional<NetworkNamespace> a_, b_;
  std::optional<test_support::Router> r_;
  std::string a_under_, b_under_;
  std::optional<fixtures::FixtureProcess> relay_;
  std::unique_ptr<Node> node_a_, node_b_;
};

TEST_F(TwoNodeTest, PingAndTcpDirectly) {
  direct_link();
  if (HasFatalFailure()) return;
  start_nodes();
  if (HasFatalFailure()) return;
  ping_b();
  if (HasFatalFailure()) return;
  tcp_transfer();
  EXPECT_TRUE(eventually([&] {
    return node_a_->route_of("10.77.0.2") == "route 10.77.0.2 endpoint=198.18.0.2:51820 last_seen=yes direct=yes";
  })) << node_a_->route_of("10.77.0.2");
  EXPECT_GT(node_a_->count_prefix("[INFO] Sent VPN packet of len 84 to 10.77.0.2 directly via UDP 198.18.0.2:51820"), 0u);
}

TEST_F(TwoNodeTest, PingAndTcpThroughTheRelayWhenTheDirectPathIsDropped) {
  relayed_link();
  if (HasFatalFailure()) return;
  start_nodes("198.18.1.254:51821");
  if (HasFatalFailure()) return;
  ping_b();
  if (HasFatalFailure()) return;
  tcp_transfer();
  // Datagrams came only through the relay: the peer's endpoint is still the one set by hand, the
  // peer was heard, but not directly.
  EXPECT_EQ(node_a_->route_of("10.77.0.2"), "route 10.77.0.2 endpoint=198.18.2.1:51820 last_seen=yes direct=no");
  EXPECT_EQ(node_b_->route_of("10.77.0.1"), "route 10.77.0.1 endpoint=198.18.1.1:51820 last_seen=yes direct=no");
  EXPECT_GT(node_a_->count_prefix("[INFO] Sent VPN packet of len 84 to 10.77.0.2 via Relay UDP 198.18.1.254:51821"), 0u);
  EXPECT_EQ(node_a_->count_prefix("[INFO] Sent VPN packet of len 84 to 10.77.0.2 directly"), 0u);
}

TEST_F(TwoNodeTest, NameQueriesAreAnsweredLocally) {
  direct_link();
  if (HasFatalFailure()) return;
  start_nodes();
  if (HasFatalFailure()) return;
  struct Case {
    const char* port;
    const char* name;
  };
  for (const Case c : {Case{"5353", "laptop-b.local"}, Case{"5355", "LAPTOP-B"}}) {
    SCOPED_TRACE(c.port);
    const auto dig = a_->exec({"dig", "@10.77.0.2", "-p", c.port, "+short", "+tries=3", "+time=3", c.name});
    EXPECT_EQ(dig.output, "10.77.0.2\n");
  }
  EXPECT_TRUE(node_a_->saw("[INFO] Intercepted locally resolved name query for 'laptop-b' -> 10.77.0.2"));
  EXPECT_TRUE(node_a_->saw("[INFO] Intercepted locally resolved name query for 'LAPTOP-B' -> 10.77.0.2"));
  // Answered on a's side: nothing of it went to b.
  EXPECT_EQ(node_b_->count_prefix("[INFO] Received valid packet"), 0u);
}

TEST_F(TwoNodeTest, SpoofedSourcesStrangersAndLoopedBackDatagramsChangeNothing) {
  direct_link();
  if (HasFatalFailure()) return;
  start_nodes();
  if (HasFatalFailure()) return;
  const std::string untouched = "route 10.77.0.1 endpoint=198.18.0.1:51820 last_seen=no direct=no";
  ASSERT_EQ(node_b_->route_of("10.77.0.1"), untouched);

  // What b's adapter delivers to 10.77.0.2:6000 arrives here.
  const int inbox = b_->run([] { return udp_socket("10.77.0.2", 6000); });
  ASSERT_GE(inbox, 0);

  // Datagrams sealed with a's own key, as a member that lies about its address would send them.
  PacketEncryptor as_a(KeyStore(a_id_.keys.secret, a_id_.keys.public_key));
  const PeerId b_at_a = PeerId::generate();
  ASSERT_TRUE(as_a.perform_handshake(b_at_a, b_id_.keys.public_key));
  auto seal = [&](PacketEncryptor& e, const PeerId& to, const Bytes& payload) {
    Bytes out(payload.size() + 92);
    EXPECT_TRUE(e.encrypt(to, payload, out));
    return out;
  };
  Identity stranger;
  PacketEncryptor as_stranger(KeyStore(stranger.keys.secret, stranger.keys.public_key));
  ASSERT_TRUE(as_stranger.perform_handshake(b_at_a, b_id_.keys.public_key));
  Bytes looped = seal(as_a, b_at_a, udp_packet("10.77.0.1", "10.77.0.2", 6000, "looped"));
  std::copy(b_id_.keys.public_key.begin(), b_id_.keys.public_key.end(), looped.begin() + 32);

  const int sender = a_->run([] { return udp_socket("198.18.0.1", 40000); });
  ASSERT_GE(sender, 0);
  send_udp(sender, looped, "198.18.0.2", 51820);
  send_udp(sender, seal(as_stranger, b_at_a, udp_packet("10.77.0.1", "10.77.0.2", 6000, "stranger")), "198.18.0.2",
           51820);
  send_udp(sender, seal(as_a, b_at_a, udp_packet("10.77.0.3", "10.77.0.2", 6000, "spoofed")), "198.18.0.2", 51820);
  ASSERT_TRUE(node_b_->saw("[ERROR] Failed to process incoming packet from 198.18.0.1:40000: Failed to receive "
                           "packet: Failed to decrypt packet"))
      << node_b_->output();
  ASSERT_TRUE(node_b_->saw("[ERROR] Failed to process incoming packet from 198.18.0.1:40000: Failed to receive "
                           "packet: Packet source address is not a VPN address of its sender"))
      << node_b_->output();
  EXPECT_EQ(node_b_->route_of("10.77.0.1"), untouched) << "a refused datagram taught the routing table";
  EXPECT_EQ(node_b_->count_prefix("[ERROR] Failed to process incoming packet"), 2u) << node_b_->output();

  // The same member speaking with its own address gets through, and is learned.
  send_udp(sender, seal(as_a, b_at_a, udp_packet("10.77.0.1", "10.77.0.2", 6000, "genuine")), "198.18.0.2", 51820);
  char got[64] = {};
  const ssize_t n = recv(inbox, got, sizeof got, 0);
  EXPECT_EQ(std::string(got, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "genuine")
      << "the first packet b's adapter delivered was not the genuine one";
  // The routing table learns just after the packet has been written.
  const std::string learned = "route 10.77.0.1 endpoint=198.18.0.1:40000 last_seen=yes direct=yes";
  EXPECT_TRUE(eventually([&] { return node_b_->route_of("10.77.0.1") == learned; })) << node_b_->route_of("10.77.0.1");
  close(inbox);
  close(sender);
}

// Sends `count` sequence-numbered UDP datagrams of 1200 bytes (equal sizes: the tunnel's socket
// sends runs of them segmented, and receives them joined) from `from` to `to_address`:`port` in
// `to`, in bursts of `burst`, each burst once the one before has arrived (or after 2 s). Gives
// the numbers in the order they arrived; false in `sent` when a send failed.
std::vector<std::uint32_t> numbered_stream(const NetworkNamespace& from, const NetworkNamespace& to,
                                           const char* to_address, std::uint16_t port, std::uint32_t count,
                                           std::uint32_t burst, bool& sent) {
  const int inbox = to.run([&] {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int room = 32 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
    timeval tv{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    inet_pton(AF_INET, to_address, &at.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  });
  sent = false;
  if (inbox < 0) return {};
  std::vector<std::uint32_t> numbers;  // written by the reader only
  std::atomic<std::size_t> arrived{0};
  std::thread reader([&] {
    std::uint8_t buffer[2048];
    for (;;) {
      const ssize_t n = recv(inbox, buffer, sizeof buffer, 0);
      if (n < 4) break;  // a time-out: the stream is over
      std::uint32_t number = 0;
      std::memcpy(&number, buffer, sizeof number);
      numbers.push_back(number);
      arrived.store(numbers.size());
      if (number == count - 1) break;
    }
  });
  sent = from.run([&] {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(port);
    inet_pton(AF_INET, to_address, &destination.sin_addr);
    std::vector<std::uint8_t> payload(1200, 0x5A);
    bool ok = true;
    for (std::uint32_t i = 0; i < count && ok; ++i) {
      std::memcpy(payload.data(), &i, sizeof i);
      ok = sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&destination), sizeof destination) > 0;
      if (i % burst == burst - 1) {
        // The next burst once this one is through (or after a while), so no queue overflows.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (arrived.load() < i + 1 && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
    }
    close(fd);
    return ok;
  });
  reader.join();
  close(inbox);
  return numbers;
}

void expect_whole_and_in_order(const std::vector<std::uint32_t>& numbers, std::uint32_t count) {
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    ASSERT_LT(numbers[i - 1], numbers[i]) << "packet " << numbers[i] << " came after " << numbers[i - 1];
  }
  // Nothing in the tunnel drops a packet.
  EXPECT_EQ(numbers.size(), count) << numbers.size() << " of " << count << " arrived";
}

// A sequence-numbered stream through the tunnel, sent in bursts that the batches take apart,
// arrives whole and in order in each direction.
TEST_F(TwoNodeTest, SequenceNumberedStreamsArriveInOrderEachWay) {
  direct_link();
  if (HasFatalFailure()) return;
  start_nodes();
  if (HasFatalFailure()) return;
  ping_b();
  if (HasFatalFailure()) return;
  constexpr std::uint32_t kCount = 3000;
  struct Direction {
    const char* name;
    NetworkNamespace* from;
    NetworkNamespace* to;
    const char* to_address;
  };
  for (const Direction& way : {Direction{"a to b", &*a_, &*b_, "10.77.0.2"}, Direction{"b to a", &*b_, &*a_, "10.77.0.1"}}) {
    SCOPED_TRACE(way.name);
    bool sent = false;
    const auto numbers = numbered_stream(*way.from, *way.to, way.to_address, 6000, kCount, 50, sent);
    ASSERT_TRUE(sent);
    expect_whole_and_in_order(numbers, kCount);
  }
}

// Both directions at once, in bursts several batches long (they fill the adapter's queue and the
// tunnel sockets' buffers far beyond their defaults), with a TCP transfer beside them: each
// stream arrives whole and in order.
TEST_F(TwoNodeTest, StreamsBothWaysAtOnceUnderLoadKeepTheirOrder) {
  direct_link();
  if (HasFatalFailure()) return;
  start_nodes();
  if (HasFatalFailure()) return;
  ping_b();
  if (HasFatalFailure()) return;
  constexpr std::uint32_t kCount = 20000;
  constexpr std::uint32_t kBurst = 400;
  bool a_sent = false, b_sent = false;
  std::vector<std::uint32_t> to_b, to_a;
  std::thread a_to_b([&] { to_b = numbered_stream(*a_, *b_, "10.77.0.2", 6002, kCount, kBurst, a_sent); });
  std::thread b_to_a([&] { to_a = numbered_stream(*b_, *a_, "10.77.0.1", 6003, kCount, kBurst, b_sent); });
  tcp_transfer();
  a_to_b.join();
  b_to_a.join();
  ASSERT_TRUE(a_sent && b_sent);
  {
    SCOPED_TRACE("a to b");
    expect_whole_and_in_order(to_b, kCount);
  }
  {
    SCOPED_TRACE("b to a");
    expect_whole_and_in_order(to_a, kCount);
  }
}

// One counter of the namespace's TCP statistics (/proc/net/netstat or /proc/net/snmp, as
// `group` and `name`), read by a thread inside it.
std::uint64_t tcp_counter(const NetworkNamespace& ns, const char* file, const std::string& group, const std::string& name) {
  return ns.run([&]() -> std::uint64_t {
    std::ifstream in(std::string("/proc/thread-self/net/") + file);
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
      if (!names.starts_with(group + ":")) continue;
      std::istringstream n(names), v(values);
      std::string key, value;
      while (n >> key && v >> value) {
        if (key == name) return std::stoull(value);
      }
    }
    return 0;
  });
}

// Sends unnumbered MTU-sized UDP datagrams from several source ports to `to_address`:`port` (which
// drains them) until `stop`, in short bursts: other flows beside the ones a test watches.
void flood(const NetworkNamespace& from, const NetworkNamespace& to, const char* to_address, std::uint16_t port,
           const std::atomic<bool>& stop) {
  const int sink = to.run([&] { return udp_socket(to_address, port); });
  ASSERT_GE(sink, 0);
  timeval tv{0, 200000};
  setsockopt(sink, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::thread drain([&] {
    std::uint8_t buffer[2048];
    while (!stop.load()) (void)recv(sink, buffer, sizeof buffer, 0);
  });
  from.run([&] {
    constexpr int kSources = 4;
    int fds[kSources];
    for (int& fd : fds) fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(port);
    inet_pton(AF_INET, to_address, &destination.sin_addr);
    std::vector<std::uint8_t> payload(1372, 0xF1);
    while (!stop.load()) {
      for (int fd : fds) {
        for (int i = 0; i < 4; ++i) {
          (void)sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&destination), sizeof destination);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int fd : fds) close(fd);
  });
  drain.join();
  close(sink);
}

// Several flows each way at once, beside a flood from other flows each way: the node reads its
// adapter with several loops (where the machine has the cores), and every numbered flow still
// arrives in order, each way (the flood may cost some datagrams on a busy machine: UDP is let go
// where a queue is full, most must arrive); two TCP streams, one each way, arrive intact, and the
// receiving side queued none of their segments out of order unless one was lost and sent again.
TEST_F(TwoNodeTest, FlowsKeepTheirOrderAcrossTheLoopsBothWaysUnderAFloodFromOtherFlows) {
  direct_link();
  if (HasFatalFailure()) return;
  start_nodes();
  if (HasFatalFailure()) return;
  ping_b();
  if (HasFatalFailure()) return;
  if (std::thread::hardware_concurrency() >= 4) {
    for (Node* node : {node_a_.get(), node_b_.get()}) {
      const auto names = node->thread_names();
      EXPECT_EQ(std::count(names.begin(), names.end(), "vez egress 1"), 1) << "the node reads with one loop only";
    }
  }
  struct Counters {
    std::uint64_t out_of_order = 0;
    std::uint64_t resent = 0;
  };
  const auto counters = [&](const NetworkNamespace& ns) {
    return Counters{tcp_counter(ns, "netstat", "TcpExt", "TCPOFOQueue"), tcp_counter(ns, "snmp", "Tcp", "RetransSegs")};
  };
  const Counters a_before = counters(*a_), b_before = counters(*b_);

  std::atomic<bool> stop{false};
  std::thread flood_to_b([&] { flood(*a_, *b_, "10.77.0.2", 6900, stop); });
  std::thread flood_to_a([&] { flood(*b_, *a_, "10.77.0.1", 6901, stop); });

  constexpr std::uint32_t kCount = 4000;
  constexpr std::uint32_t kBurst = 200;
  constexpr int kFlows = 4;
  struct Flow {
    const NetworkNamespace* from;
    const NetworkNamespace* to;
    const char* to_address;
    std::uint16_t port;
    bool sent = false;
    std::vector<std::uint32_t> numbers;
  };
  std::vector<Flow> flows;
  for (int i = 0; i < kFlows; ++i) {
    flows.push_back(Flow{&*a_, &*b_, "10.77.0.2", static_cast<std::uint16_t>(6100 + i)});
    flows.push_back(Flow{&*b_, &*a_, "10.77.0.1", static_cast<std::uint16_t>(6200 + i)});
  }
  std::vector<std::thread> senders;
  for (Flow& flow : flows) {
    senders.emplace_back([&flow] {
      flow.numbers = numbered_stream(*flow.from, *flow.to, flow.to_address, flow.port, kCount, kBurst, flow.sent);
    });
  }
  std::expected<void, std::string> a_to_b, b_to_a;
  std::thread tcp_back([&] {
    b_to_a = test_support::tcp_transfer(*b_, *a_, "10.77.0.1", 5002, test_support::patterned_bytes(8 << 20), kPatience);
  });
  a_to_b = test_support::tcp_transfer(*a_, *b_, "10.77.0.2", 5001, test_support::patterned_bytes(8 << 20), kPatience);
  tcp_back.join();
  for (auto& sender : senders) sender.join();
  stop.store(true);
  flood_to_b.join();
  flood_to_a.join();

  EXPECT_TRUE(a_to_b) << a_to_b.error();
  EXPECT_TRUE(b_to_a) << b_to_a.error();
  for (const Flow& flow : flows) {
    SCOPED_TRACE(fmt::format("flow to {}:{}", flow.to_address, flow.port));
    ASSERT_TRUE(flow.sent);
    for (std::size_t i = 1; i < flow.numbers.size(); ++i) {
      ASSERT_LT(flow.numbers[i - 1], flow.numbers[i]) << "packet " << flow.numbers[i] << " came after " << flow.numbers[i - 1];
    }
    EXPECT_GE(flow.numbers.size(), kCount / 2) << flow.numbers.size() << " of " << kCount << " arrived";
  }
  const Counters a_after = counters(*a_), b_after = counters(*b_);
  // A segment sent again fills a hole, and the ones after it waited out of order: only then.
  if (a_after.resent == a_before.resent) {
    EXPECT_EQ(b_after.out_of_order, b_before.out_of_order) << "a to b: segments came out of order";
  }
  if (b_after.resent == b_before.resent) {
    EXPECT_EQ(a_after.out_of_order, a_before.out_of_order) << "b to a: segments came out of order";
  }
}

TEST_F(TwoNodeTest, StopEndsBothLoopsAndTheAdapterCanBeCreatedAgain) {
  direct_link();
  if (HasFatalFailure()) return;
  start_nodes();
  if (HasFatalFailure()) return;
  ping_b();
  if (HasFatalFailure()) return;
  // a's egress loop now waits in an adapter read that no packet will end.
  ASSERT_TRUE(node_a_->send("stop"));
  EXPECT_TRUE(node_a_->saw("[INFO] Egress loop shutting down"));
  EXPECT_TRUE(node_a_->saw("[INFO] Ingress loop shutting down"));
  EXPECT_TRUE(node_a_->saw("loops ended"));
  EXPECT_TRUE(node_a_->saw("adapter created again")) << node_a_->output();
  EXPECT_EQ(node_a_->wait_exit(), 0);
}

// The stop comes while a stream of packets goes through a's loops (batches in flight both ways):
// both loops end, and the adapter is created again at once (the node tries only once).
TEST_F(TwoNodeTest, StopWhileTrafficStreamsEndsTheLoopsAndTheAdapterIsCreatedAgainAtOnce) {
  direct_link();
  if (HasFatalFailure()) return;
  start_nodes();
  if (HasFatalFailure()) return;
  ping_b();
  if (HasFatalFailure()) return;
  std::atomic<bool> streaming{true};
  std::thread stream([&] {
    a_->run([&] {
      const int fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(6001);
      inet_pton(AF_INET, "10.77.0.2", &to.sin_addr);
      std::vector<std::uint8_t> payload(1200, 0x5A);
      while (streaming) {
        for (int i = 0; i < 50; ++i) (void)sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      close(fd);
      return 0;
    });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(node_a_->send("stop"));
  EXPECT_TRUE(node_a_->saw("[INFO] Egress loop shutting down"));
  EXPECT_TRUE(node_a_->saw("[INFO] Ingress loop shutting down"));
  EXPECT_TRUE(node_a_->saw("loops ended"));
  EXPECT_TRUE(node_a_->saw("adapter created again")) << node_a_->output();
  streaming = false;
  stream.join();
  EXPECT_EQ(node_a_->wait_exit(), 0);
}

}  // namespace
}  // namespace vez
