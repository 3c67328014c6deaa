// The relay registration task against the relay fixture over real UDP: the 64-byte datagram, one
// per pause from the session's own port, nothing while no relay is known, a Warn line for a failed
// send, and the end of the task with its session.
#include "vez/runtime/relay_registration_task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>

#include "captured_log.hpp"
#include "session_fixture.hpp"
#include "vez/async/spawn.hpp"
#include "vez/fixtures/fixture_process.hpp"
#include "vez/test_support/run_coroutine.hpp"

namespace vez {
namespace {

using namespace std::chrono_literals;
using test_support::run_coroutine;
using testing::Bytes;
using testing::Ended;
using testing::eventually;
using testing::sleep_for;
using testing::start_test_session;

// Checks the registration datagram byte by byte, then runs the registration task inside a live
// test session against a relay process. Each session test starts a session, spawns the task on a
// strand of its own, ends the session and waits for the task's end flag before the coroutine
// returns. What arrived is read from the relay's output, while failed sends are read from the
// captured log. The short pause lets several rounds fit into a fraction of a second.
constexpr RelayRegistrationTimings kFast{.pause = 100ms};

TEST(RelayRegistrationDatagram, TheOwnKeyTwiceInSixtyFourBytes) {
  struct Case {
    const char* name;
    std::size_t key_size;
  };
  for (const Case c : {Case{"a key of 32 bytes", 32}, Case{"a longer key is cut", 40}, Case{"a shorter key leaves zeros", 16}}) {
    SCOPED_TRACE(c.name);
    Bytes key(c.key_size);
    // No key byte is zero, so padding can be told from key. The 16-byte key gives 0xA0 to 0xAF and
    // then sixteen zeros, and the same 32 bytes once more.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
    Bytes half(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(c.key_size, 32)));
    half.resize(32, 0);
    Bytes expected = half;
    expected.insert(expected.end(), half.begin(), half.end());
    const auto datagram = relay_registration_datagram(key);
    EXPECT_EQ(Bytes(datagram.begin(), datagram.end()), expected);
  }
}

// Two lower-case digits for each byte, the form in which the relay prints a key.
std::string hex_of(const Bytes& bytes) {
  std::string out;
  for (const auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The relay fixture on 127.0.0.2, reporting each registration it receives.
class RelayRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_ = fixtures::FixtureProcess::start({fixtures::udp_relay_path(), "--report-registrations", "127.0.0.2"});
    ASSERT_TRUE(relay_);
    // The port is the first line the relay prints. It has to be read here, or next_registration()
    // would take it for a registration.
    const auto port = relay_->read_line(10s);
    ASSERT_TRUE(port) << "the relay printed no port";
    relay_endpoint_ = Endpoint(boost::asio::ip::make_address_v4("127.0.0.2"), static_cast<std::uint16_t>(std::stoi(*port)));
    state_ = AppState::in_folder("/nonexistent");
  }

  // The next registration line, split into key and port.
  std::optional<std::pair<std::string, std::uint16_t>> next_registration(std::chrono::milliseconds wait = 10s) {
    const auto line = relay_->read_line(wait);
    if (!line) return std::nullopt;
    // A line has four words: "registered", the key, the sender's address and its port. The address
    // is read only to get past it.
    std::istringstream words(*line);
    std::string word, key, address;
    unsigned port = 0;
    words >> word >> key >> address >> port;
    EXPECT_EQ(word, "registered") << *line;
    return std::pair{key, static_cast<std::uint16_t>(port)};
  }

  std::optional<fixtures::FixtureProcess> relay_;
  Endpoint relay_endpoint_;
  AppState state_;
};

TEST_F(RelayRegistrationTest, RegistersTheOwnKeyFromTheSessionPortEveryPauseUntilTheStop) {
  Ended ended;
  std::uint16_t port = 0;
  Bytes own_key;
  const bool done = run_coroutine([&](boost::asio::io_context& context) -> Task<void> {
    auto session = co_await start_test_session(state_);
    port = session.port();
    own_key = session.keys.public_key;
    session.routing_table.set_relay_endpoint(relay_endpoint_);
    auto own = OwnSession::current(state_.runtime);
    EXPECT_TRUE(own);
    auto task = relay_registration_task(own_key, *own, session.routing_table, session.udp, kFast);
    // The copy of ended given to then_mark shares its flag with the one here, so the wait below
    // sees the task finish.
    spawn_task(boost::asio::make_strand(context), testing::then_mark(std::move(task), ended), "test relay registration");
    co_await sleep_for(350ms);
    testing::end_test_session(state_);
    EXPECT_TRUE(co_await eventually(ended));
  });
  ASSERT_TRUE(done);

  // About one per 100 ms while the session ran, each from the session's port with its key.
  int registrations = 0;
  // Reads what has piled up in the relay's output and stops after 500 ms of silence. Since the
  // session is already over, this also shows that the sending has ended; a task still running
  // would keep the loop going.
  while (auto registration = next_registration(500ms)) {
    EXPECT_EQ(registration->first, hex_of(own_key));
    EXPECT_EQ(registration->second, port);
    ++registrations;
  }
  // With a pause of 100 ms, 350 ms have room for sends at 0, 100, 200 and 300 ms, so four at most.
  // The lower bound leaves slack for timers that fire late.
  EXPECT_GE(registrations, 2);
  EXPECT_LE(registrations, 4);
}

TEST_F(RelayRegistrationTest, SendsNothingWhileNoRelayIsKnownButKeepsRunning) {
  Ended ended;
  const bool done = run_coroutine([&](boost::asio::io_context& context) -> Task<void> {
    auto session = co_await start_test_session(state_);
    auto own = OwnSession::current(state_.runtime);
    auto task = relay_registration_task(session.keys.public_key, *own, session.routing_table, session.udp, kFast);
    spawn_task(boost::asio::make_strand(context), testing::then_mark(std::move(task), ended), "test relay registration");
    co_await sleep_for(350ms);
    // More than three pauses have gone by without a relay, and the task must have neither ended
    // nor sent anything.
    EXPECT_FALSE(ended());
    EXPECT_FALSE(next_registration(0ms));
    session.routing_table.set_relay_endpoint(relay_endpoint_);  // learned later: registered from then on
    // An ordinary call and not an awaited one: this coroutine holds its thread until the line
    // comes or 5 s are over.
    EXPECT_TRUE(next_registration(5s));
    testing::end_test_session(state_);
    EXPECT_TRUE(co_await eventually(ended));
  });
  ASSERT_TRUE(done);
}

TEST_F(RelayRegistrationTest, AFailedSendIsLoggedAndTriedAgain) {
  testing::CapturedLog log;
  const bool done = run_coroutine([&](boost::asio::io_context& context) -> Task<void> {
    auto session = co_await start_test_session(state_);
    // An IPv6 relay cannot be reached from the session's IPv4 socket.
    const Endpoint unreachable(boost::asio::ip::make_address("2001:db8::7"), 51821);
    session.routing_table.set_relay_endpoint(unreachable);
    auto own = OwnSession::current(state_.runtime);
    Ended ended;
    auto task = relay_registration_task(session.keys.public_key, *own, session.routing_table, session.udp, kFast);
    spawn_task(boost::asio::make_strand(context), testing::then_mark(std::move(task), ended), "test relay registration");
    const auto warnings = [&] {
      return std::ranges::count_if(log.lines(), [](const testing::LogLine& line) {
        // Only the start of the message is compared, because the rest is the error text of the
        // failed send.
        return line.level == log::Level::Warn &&
               line.message.starts_with("Failed to send registration ping to relay [2001:db8::7]:51821: Failed to send packet: ");
      });
    };
    // The second warning is the proof that the task went on after the first failure.
    EXPECT_TRUE(co_await eventually([&] { return warnings() >= 2; }));
    testing::end_test_session(state_);
    EXPECT_TRUE(co_await eventually(ended));
  });
  ASSERT_TRUE(done);
}

}  // namespace
}  // namespace vez
