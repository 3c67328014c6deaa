// The adapter manager on Windows, over our in-memory test driver (wintun.dll beside the test,
// whose sent packets come back as received ones): loading and its refusals, the session, packets
// both ways through the blocking pool, a packet longer than the read buffer, and a read that is
// waiting when its session is replaced.
#include "vez/wintun/adapter_manager.hpp"
#include "vez/wintun/adapter_guid.hpp"
#include "vez/wintun/wintun_abi.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <windows.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "vez/platform/autostart.hpp"
#include "vez/test_support/run_coroutine.hpp"

namespace vez {
namespace {

using test_support::run_coroutine;

std::vector<std::uint8_t> packet_of(std::size_t size, std::uint8_t fill) { return std::vector<std::uint8_t>(size, fill); }

TEST(AdapterManagerWindows, LoadsWintunDllAndRefusesWhatCannotBeLoaded) {
  EXPECT_EQ(wintun_driver_file(), "wintun.dll");
  auto created = AdapterManager::create_adapter("RizoDiruvar-test");
  ASSERT_TRUE(created.has_value()) << created.error().display();

  const auto missing = AdapterManager::create_adapter("RizoDiruvar-test", "wintun-not-here.dll");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), TunError::CreationError);
  EXPECT_EQ(missing.error().text().rfind("Failed to load wintun.dll: OpenFailed(\"", 0), 0u) << missing.error().text();

  const auto program = own_executable_path();
  ASSERT_TRUE(program.has_value());
  const auto partial = program->parent_path() / "wintun_without_send.dll";
  const auto lacking = AdapterManager::create_adapter("RizoDiruvar-test", reinterpret_cast<const char*>(partial.u8string().c_str()));
  ASSERT_FALSE(lacking.has_value());
  EXPECT_EQ(lacking.error().text().rfind("Failed to load wintun.dll: ExportMissing(\"WintunSendPacket", 0), 0u)
      << lacking.error().text();

  // The driver's own refusal comes back with the system's text for its error.
  const auto refused = AdapterManager::create_adapter("");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TunError::CreationError);
  EXPECT_FALSE(refused.error().text().empty());
}

TEST(AdapterManagerWindows, EachJoinAsksForTheSameAdapterGuidForTheSameName) {
  const auto program = own_executable_path();
  ASSERT_TRUE(program.has_value());
  HMODULE driver = LoadLibraryW((program->parent_path() / "wintun.dll").c_str());
  ASSERT_NE(driver, nullptr);
  using RequestedGuid = BOOL (*)(WINTUN_GUID*);
  const auto requested = reinterpret_cast<RequestedGuid>(GetProcAddress(driver, "VezTestRequestedGuid"));
  ASSERT_NE(requested, nullptr);
  const auto guid_of_creation = [&](const char* name) {
    auto created = AdapterManager::create_adapter(name);
    EXPECT_TRUE(created.has_value());
    WINTUN_GUID guid{};
    requested(&guid);
    return std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&guid),
                                     reinterpret_cast<const std::uint8_t*>(&guid) + sizeof guid);
  };
  const auto first = guid_of_creation("RizoDiruvar-office");
  EXPECT_NE(first, std::vector<std::uint8_t>(sizeof(WINTUN_GUID), 0));
  EXPECT_EQ(guid_of_creation("RizoDiruvar-office"), first);
  EXPECT_NE(guid_of_creation("RizoDiruvar-home"), first);
  // In the GUID's own layout: Data1 to Data3 little-endian in memory, Data4 as the UUID's bytes.
  const wintun::Uuid uuid = wintun::adapter_guid("RizoDiruvar-office");
  GUID expected{};
  std::memcpy(&expected, first.data(), sizeof expected);
  EXPECT_EQ(expected.Data1, (std::uint32_t{uuid[0]} << 24) | (std::uint32_t{uuid[1]} << 16) | (std::uint32_t{uuid[2]} << 8) | uuid[3]);
  EXPECT_EQ(expected.Data3 >> 12, 5);
  EXPECT_EQ(std::memcmp(expected.Data4, uuid.data() + 8, 8), 0);
  FreeLibrary(driver);
}

// Starts a read on the empty ring, checks that it waits, runs `end_it` and gives the read's result
// once it has ended (nothing, and a failure recorded, when it still waits after 5 s).
template <typename EndIt>
Task<std::optional<TunResult<std::size_t>>> read_ended_by(boost::asio::io_context& context, AdapterManager& manager,
                                                          std::vector<std::uint8_t>& buffer, EndIt end_it) {
  auto ended = std::make_shared<std::optional<TunResult<std::size_t>>>();
  boost::asio::co_spawn(
      context, [&manager, &buffer]() -> Task<TunResult<std::size_t>> { co_return co_await manager.read_packet(buffer); },
      [ended](std::exception_ptr, TunResult<std::size_t> result) { *ended = std::move(result); });
  boost::asio::steady_timer pause(context);
  pause.expires_after(std::chrono::milliseconds(200));
  co_await pause.async_wait(boost::asio::use_awaitable);
  EXPECT_FALSE(ended->has_value());
  end_it();
  for (int i = 0; i < 100 && !*ended; ++i) {
    pause.expires_after(std::chrono::milliseconds(50));
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
  if (!*ended) ADD_FAILURE() << "the read still waits";
  co_return *ended;
}

TEST(AdapterManagerWindows, PacketsGoBothWaysThroughTheSession) {
  auto created = AdapterManager::create_adapter("RizoDiruvar-test");
  ASSERT_TRUE(created.has_value()) << created.error().display();
  auto manager = *created;
  EXPECT_TRUE(manager->prepare().has_value());

  run_coroutine([&]() -> Task<void> {
    std::vector<std::uint8_t> buffer(2048);
    // Before the session: both fail at once.
    auto early_read = co_await manager->read_packet(buffer);
    EXPECT_EQ(early_read.error().kind(), TunError::ReadError);
    auto early_write = co_await manager->write_packet(packet_of(20, 1));
    EXPECT_EQ(early_write.error().kind(), TunError::WriteError);

    EXPECT_TRUE(manager->start_session().has_value());
    EXPECT_TRUE((co_await manager->write_packet(packet_of(60, 0x45))).has_value());
    auto read = co_await manager->read_packet(buffer);
    EXPECT_EQ(read.value_or(0), 60u);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 60), packet_of(60, 0x45));

    // Too long for the buffer: lost with ReadError, and the next read takes the next packet.
    EXPECT_TRUE((co_await manager->write_packet(packet_of(1500, 2))).has_value());
    EXPECT_TRUE((co_await manager->write_packet(packet_of(40, 3))).has_value());
    std::vector<std::uint8_t> small(100);
    EXPECT_EQ((co_await manager->read_packet(small)).error().kind(), TunError::ReadError);
    EXPECT_EQ((co_await manager->read_packet(small)).value_or(0), 40u);

    EXPECT_EQ((co_await manager->write_packet(packet_of(65536, 4))).error().kind(), TunError::WriteError);
  });
}

TEST(AdapterManagerWindows, AReadWaitingOnAReplacedSessionEnds) {
  auto created = AdapterManager::create_adapter("RizoDiruvar-test");
  ASSERT_TRUE(created.has_value()) << created.error().display();
  auto manager = *created;
  ASSERT_TRUE(manager->start_session().has_value());

  run_coroutine([&](boost::asio::io_context& context) -> Task<void> {
    std::vector<std::uint8_t> buffer(2048);
    // The ring is empty, so the read waits on the session's events until the session is shut down.
    const auto ended = co_await read_ended_by(context, *manager, buffer, [&] {
      EXPECT_TRUE(manager->start_session().has_value());
    });
    if (!ended) co_return;
    EXPECT_EQ(ended->error().kind(), TunError::ReadError);

    // The new session carries packets.
    EXPECT_TRUE((co_await manager->write_packet(packet_of(30, 5))).has_value());
    EXPECT_EQ((co_await manager->read_packet(buffer)).value_or(0), 30u);
  });
}

// The driver's end of file (the adapter disabled or removed) is `AdapterGone` for a waiting read,
// later reads, a batch read and a write, so the pipeline can tell it from a passing failure.
TEST(AdapterManagerWindows, TheDriversEndOfFileIsTheAdapterGone) {
  auto created = AdapterManager::create_adapter("RizoDiruvar-test");
  ASSERT_TRUE(created.has_value()) << created.error().display();
  auto manager = *created;
  ASSERT_TRUE(manager->start_session().has_value());
  HMODULE driver = GetModuleHandleW(L"wintun.dll");
  ASSERT_NE(driver, nullptr);
  using RemoveAdapter = BOOL (*)();
  const auto remove_adapter = reinterpret_cast<RemoveAdapter>(GetProcAddress(driver, "VezTestRemoveAdapter"));
  ASSERT_NE(remove_adapter, nullptr);

  run_coroutine([&](boost::asio::io_context& context) -> Task<void> {
    std::vector<std::uint8_t> buffer(2048);
    const auto ended = co_await read_ended_by(context, *manager, buffer, [&] { remove_adapter(); });
    if (!ended) co_return;
    EXPECT_EQ(ended->error().kind(), TunError::AdapterGone);
    EXPECT_EQ((co_await manager->read_packet(buffer)).error().kind(), TunError::AdapterGone);
    EXPECT_EQ((co_await manager->write_packet(packet_of(40, 6))).error().kind(), TunError::AdapterGone);

    CancellationToken token;
    auto reader = manager->batch_reader(token);
    if (!reader) {
      ADD_FAILURE() << "no batch reader";
      co_return;
    }
    PacketBatch batch(4, 2048);
    const auto read = co_await reader->read(batch);
    EXPECT_FALSE(read.has_value());
    if (!read) EXPECT_EQ(read.error().kind(), TunError::AdapterGone);
    EXPECT_TRUE(batch.empty());
  });
}

}  // namespace
}  // namespace vez
