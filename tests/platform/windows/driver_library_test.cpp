// The driver library's host layer on Windows, against our in-memory test driver: loading wintun.dll
// from beside the program and resolving the fourteen exports, the refusals of a missing library and
// a missing export, the last error of an empty ring, and the waits for the read-wait event or the
// shutdown event, blocking and asynchronous.
#include <gtest/gtest.h>

#include <windows.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "vez/platform/autostart.hpp"
#include "vez/platform/driver_library.hpp"
#include "vez/platform/driver_wait.hpp"
#include "vez/wintun/wintun_abi.h"

namespace vez::platform {
namespace {

using namespace std::chrono_literals;

// The size is written out, so a longer list does not compile, but a shorter one does and ends in
// null pointers that the load test would pass to symbol(). Change the number and the list
// together. Driver resolves nine of these names.
constexpr std::array<const char*, 14> kExports = {
    "WintunCreateAdapter",      "WintunCloseAdapter",     "WintunOpenAdapter",          "WintunGetAdapterLUID",
    "WintunGetRunningDriverVersion", "WintunDeleteDriver", "WintunSetLogger",           "WintunStartSession",
    "WintunEndSession",         "WintunGetReadWaitEvent", "WintunReceivePacket",        "WintunReleaseReceivePacket",
    "WintunAllocateSendPacket", "WintunSendPacket",
};

// The test driver's functions, resolved by name.
struct Driver {
  // The pointers below lead into this library's code, so they may be called only while it stays
  // loaded. Copies of Driver share its ownership.
  std::shared_ptr<DriverLibrary> library;
  WINTUN_CREATE_ADAPTER_FUNC create_adapter;
  WINTUN_CLOSE_ADAPTER_FUNC close_adapter;
  WINTUN_START_SESSION_FUNC start_session;
  WINTUN_END_SESSION_FUNC end_session;
  WINTUN_GET_READ_WAIT_EVENT_FUNC get_read_wait_event;
  WINTUN_RECEIVE_PACKET_FUNC receive_packet;
  WINTUN_RELEASE_RECEIVE_PACKET_FUNC release_receive_packet;
  WINTUN_ALLOCATE_SEND_PACKET_FUNC allocate_send_packet;
  WINTUN_SEND_PACKET_FUNC send_packet;

  template <typename Fn>
  Fn get(const char* name) const {
    // EXPECT, not ASSERT, because ASSERT returns without a value and so works only in void
    // functions. A missing export fails the test and yields a null pointer.
    auto address = library->symbol(name);
    EXPECT_TRUE(address.has_value()) << name;
    return address ? reinterpret_cast<Fn>(*address) : nullptr;
  }

  static Driver load() {
    auto opened = DriverLibrary::open("wintun.dll");
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().diagnostic());
    // Sets the library and leaves the function pointers null. It has to come before the get()
    // calls, which look up their names through d.library.
    Driver d{*opened};
    d.create_adapter = d.get<WINTUN_CREATE_ADAPTER_FUNC>("WintunCreateAdapter");
    d.close_adapter = d.get<WINTUN_CLOSE_ADAPTER_FUNC>("WintunCloseAdapter");
    d.start_session = d.get<WINTUN_START_SESSION_FUNC>("WintunStartSession");
    d.end_session = d.get<WINTUN_END_SESSION_FUNC>("WintunEndSession");
    d.get_read_wait_event = d.get<WINTUN_GET_READ_WAIT_EVENT_FUNC>("WintunGetReadWaitEvent");
    d.receive_packet = d.get<WINTUN_RECEIVE_PACKET_FUNC>("WintunReceivePacket");
    d.release_receive_packet = d.get<WINTUN_RELEASE_RECEIVE_PACKET_FUNC>("WintunReleaseReceivePacket");
    d.allocate_send_packet = d.get<WINTUN_ALLOCATE_SEND_PACKET_FUNC>("WintunAllocateSendPacket");
    d.send_packet = d.get<WINTUN_SEND_PACKET_FUNC>("WintunSendPacket");
    return d;
  }
};

// One adapter and one session of the test driver, ended and closed when the test is done.
class DriverSession : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test's body, but TearDown still runs, so each handle stays null
  // until its own call has succeeded.
  void SetUp() override {
    driver_ = Driver::load();
    ASSERT_NE(driver_.library, nullptr);
    adapter_ = driver_.create_adapter(reinterpret_cast<const WINTUN_CHAR*>(u"RizoDiruvar-test"),
                                      reinterpret_cast<const WINTUN_CHAR*>(u"VIZARA-VEZ"), nullptr);
    ASSERT_NE(adapter_, nullptr);
    session_ = driver_.start_session(adapter_, WINTUN_MIN_RING_CAPACITY);
    ASSERT_NE(session_, nullptr);
  }
  void TearDown() override {
    // The session goes first because it runs on the adapter. The null checks cover a SetUp that
    // stopped halfway.
    if (session_ != nullptr) driver_.end_session(session_);
    if (adapter_ != nullptr) driver_.close_adapter(adapter_);
  }

  void send(std::string_view bytes) {
    std::uint8_t* room = driver_.allocate_send_packet(session_, static_cast<std::uint32_t>(bytes.size()));
    // This ASSERT leaves only send(). The calling test is marked as failed but goes on.
    ASSERT_NE(room, nullptr);
    // The bytes must be in place before send_packet, which hands the room over to the ring.
    std::memcpy(room, bytes.data(), bytes.size());
    driver_.send_packet(session_, room);
  }

  // An empty ring and a failed read both give nothing. The reason is left in the last error, which
  // a caller has to read before another system call replaces it.
  std::optional<std::string> receive() {
    std::uint32_t size = 0;
    std::uint8_t* packet = driver_.receive_packet(session_, &size);
    if (packet == nullptr) return std::nullopt;
    // Copied before the release, since the packet's memory belongs to the ring and may be reused
    // afterwards.
    std::string bytes(reinterpret_cast<const char*>(packet), size);
    driver_.release_receive_packet(session_, packet);
    return bytes;
  }

  void* read_wait_event() { return driver_.get_read_wait_event(session_); }

  Driver driver_{};
  WINTUN_ADAPTER_HANDLE adapter_ = nullptr;
  WINTUN_SESSION_HANDLE session_ = nullptr;
};

TEST(DriverLibraryWindows, LoadsWintunDllBesideTheProgramWithAllFourteenExports) {
  auto library = DriverLibrary::open("wintun.dll");
  ASSERT_TRUE(library.has_value()) << library.error().diagnostic();
  for (const char* name : kExports) EXPECT_TRUE((*library)->symbol(name).has_value()) << name;
}

TEST(DriverLibraryWindows, MissingLibraryAndMissingExportAreRefusedWithTheirNames) {
  const auto missing = DriverLibrary::open("wintun-not-here.dll");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, LibraryError::Kind::OpenFailed);
  EXPECT_NE(missing.error().text.find("wintun-not-here.dll"), std::string::npos) << missing.error().text;
  // rfind with position 0 can match only at the start, so 0 means that the text begins with this
  // prefix and npos that it does not.
  EXPECT_EQ(missing.error().diagnostic().rfind("OpenFailed(\"", 0), 0u) << missing.error().diagnostic();

  // A library given with its folder is loaded from exactly there.
  const auto program = own_executable_path();
  ASSERT_TRUE(program.has_value());
  const auto path = program->parent_path() / "wintun_without_send.dll";
  // The temporary string from u8string() lives until the end of this statement, so the pointer is
  // valid for the whole call.
  auto partial = DriverLibrary::open(reinterpret_cast<const char*>(path.u8string().c_str()));
  ASSERT_TRUE(partial.has_value()) << partial.error().diagnostic();
  // Opening does not look for exports. The gap shows only when the missing name is asked for, and
  // the other names still resolve.
  EXPECT_TRUE((*partial)->symbol("WintunAllocateSendPacket").has_value());
  const auto lacking = (*partial)->symbol("WintunSendPacket");
  ASSERT_FALSE(lacking.has_value());
  EXPECT_EQ(lacking.error().kind, LibraryError::Kind::ExportMissing);
  EXPECT_EQ(lacking.error().diagnostic().rfind("ExportMissing(\"WintunSendPacket: ", 0), 0u)
      << lacking.error().diagnostic();
}

TEST_F(DriverSession, EmptyRingIsNoMoreItemsAndPacketsComeBackInOrder) {
  EXPECT_FALSE(receive().has_value());
  EXPECT_TRUE(is_no_more_items(last_error())) << error_text(last_error());
  EXPECT_FALSE(is_no_more_items(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(error_text(ERROR_NO_MORE_ITEMS).empty());

  send("first");
  // A second packet of another length shows that packet boundaries are kept as well as the order.
  send(std::string(1500, 'x'));
  EXPECT_EQ(receive(), "first");
  EXPECT_EQ(receive(), std::string(1500, 'x'));
  EXPECT_FALSE(receive().has_value());
}

TEST_F(DriverSession, BlockingWaitSeesTheEventAndShutdownWins) {
  ShutdownEvent shutdown;
  EXPECT_FALSE(shutdown.is_set());
  std::thread sender([this] {
    std::this_thread::sleep_for(50ms);
    send("wake");
  });
  // The sender's 50 ms pause lets this wait normally begin on an empty ring, so that it really
  // blocks.
  EXPECT_EQ(wait_for_event_or_shutdown(read_wait_event(), shutdown), WaitOutcome::EventSignalled);
  // Joined before the ring is read, so that send() has returned. A thread still joinable when
  // destroyed would end the program.
  sender.join();
  EXPECT_EQ(receive(), "wake");

  // Both signalled: the shutdown wins, every time.
  send("pending");
  shutdown.set();
  EXPECT_TRUE(shutdown.is_set());
  EXPECT_EQ(wait_for_event_or_shutdown(read_wait_event(), shutdown), WaitOutcome::Shutdown);
  // Asked twice because a wait must not use up the shutdown: it stays set for later waits.
  EXPECT_EQ(wait_for_event_or_shutdown(read_wait_event(), shutdown), WaitOutcome::Shutdown);
  // A null event is reported as Failed even though the shutdown is set.
  EXPECT_EQ(wait_for_event_or_shutdown(nullptr, shutdown), WaitOutcome::Failed);
}

// Runs `body` as a coroutine on a one-thread io_context until it ends (or 5 s pass).
template <typename Body>
void run_on_io(Body body) {
  boost::asio::io_context io;
  bool done = false;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    co_await body(io);
    // Reached only if the body ran to its end. With detached, an exception from the body is
    // dropped, so this flag is what turns it, or a timeout, into a failure.
    done = true;
  }, boost::asio::detached);
  io.run_for(5s);
  EXPECT_TRUE(done);
}

TEST_F(DriverSession, AsyncWaitEndsOnTheEventOnCancelAndOnShutdown) {
  ShutdownEvent shutdown;
  run_on_io([&](boost::asio::io_context& io) -> boost::asio::awaitable<void> {
    AsyncReadWait wait(io.get_executor());
    EXPECT_FALSE(wait.watching());
    // Without a watched event the wait ends at once instead of hanging.
    EXPECT_EQ(co_await wait.wait(), WaitOutcome::Failed);
    EXPECT_TRUE(wait.watch(read_wait_event(), shutdown));
    EXPECT_TRUE(wait.watching());

    std::thread sender([this] {
      std::this_thread::sleep_for(50ms);
      send("wake");
    });
    EXPECT_EQ(co_await wait.wait(), WaitOutcome::EventSignalled);
    sender.join();
    EXPECT_EQ(receive(), "wake");
    EXPECT_FALSE(receive().has_value());  // the ring is empty again and the event reset

    boost::asio::steady_timer later(io, 50ms);
    // Runs on the same io_context thread while the coroutine is suspended in the wait below.
    // Cancelling ends that one wait and not the watching: the last wait works without another
    // watch().
    later.async_wait([&](const boost::system::error_code&) { wait.cancel(); });
    EXPECT_EQ(co_await wait.wait(), WaitOutcome::Cancelled);

    // A shutdown set while nobody waits is seen by the next wait, even with a packet waiting.
    shutdown.set();
    boost::asio::steady_timer settle(io, 50ms);
    // Suspending here gives the io_context time to handle the shutdown while no wait is pending.
    co_await settle.async_wait(boost::asio::use_awaitable);
    send("late");
    EXPECT_EQ(co_await wait.wait(), WaitOutcome::Shutdown);
  });
}

TEST_F(DriverSession, RefusalsLeaveTheirReasonInTheLastError) {
  EXPECT_EQ(driver_.allocate_send_packet(session_, WINTUN_MAX_IP_PACKET_SIZE + 1), nullptr);
  EXPECT_EQ(last_error(), ERROR_INVALID_PARAMETER);
  // The send ring holds at most its capacity of packets allocated and not yet sent.
  std::uint32_t allocated = 0;
  while (driver_.allocate_send_packet(session_, WINTUN_MAX_IP_PACKET_SIZE) != nullptr) allocated += WINTUN_MAX_IP_PACKET_SIZE;
  // Read right after the loop, whose last call was the refused one.
  EXPECT_EQ(last_error(), ERROR_BUFFER_OVERFLOW);
  // With a capacity of 131072 and packets of 65535 bytes, two packets make 131070 and pass, while
  // a third would make 196605 and fail.
  EXPECT_LE(allocated, WINTUN_MIN_RING_CAPACITY);
  // SetUp started a session with the minimum itself, so the one extra byte is what gets refused
  // here.
  EXPECT_EQ(driver_.start_session(adapter_, WINTUN_MIN_RING_CAPACITY + 1), nullptr);
  EXPECT_EQ(last_error(), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace vez::platform
