// The server and relay addresses as the user stores them (through their settings commands, or by
// editing the configuration file) and as the join and the stop's disconnect then use them: blanks
// around an address are ignored, the stored text stays as typed, and an address with control
// characters or with a user name and password is refused before anything is sent, with no log
// line or error-log entry carrying the password.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "captured_log.hpp"
#include "config_test_support.hpp"
#include "fake_stun_server.hpp"
#include "vez/commands/settings_commands.hpp"
#include "vez/config/config_file.hpp"
#include "vez/config/config_json.hpp"
#include "vez/config/defaults.hpp"
#include "vez/base/base64.hpp"
#include "vez/domain/endpoint.hpp"
#include "vez/crypto/key_pair.hpp"
#include "vez/fixtures/network_server.hpp"
#include "vez/runtime/join_network.hpp"
#include "vez/runtime/stop_vpn_runtime.hpp"
#include "vez/test_support/run_coroutine.hpp"

namespace vez {
namespace {

namespace asio = boost::asio;
using namespace std::string_literals;
using testing::FakeStunServer;

constexpr std::string_view kInternal = "An unexpected internal error occurred. Please refer to the log file for details.";
constexpr std::string_view kPassword = "hunter2";

// How the address reached the configuration file.
enum class Entry { Command, EditedFile };

struct AddressCase {
  const char* name;
  std::string address;  // "{server}" stands for the test server's "127.0.0.2:PORT", "{port}" for its port
  bool used;            // the join and the disconnect reach the server
  std::string refusal;  // otherwise: the end of the "join_network (request)" entry
};

// `text` with every `name` replaced by `value`.
std::string with_placeholder(std::string text, std::string_view name, std::string_view value) {
  for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
    text.replace(at, name.size(), value);
  }
  return text;
}

class ServerAddressTest : public testing::ConfigFolderTest {
 protected:
  static void SetUpTestSuite() { suite_server_.start(); }
  static void TearDownTestSuite() { suite_server_.stop(); }

  void SetUp() override {
    ConfigFolderTest::SetUp();
    server_ = suite_server_.fresh();
    ASSERT_TRUE(server_) << suite_server_.error();
    host_and_port_ = server_->base_url().substr(std::string_view("http://").size());
  }

  // The address stored as the user gave it, with the relay switched off.
  void store(Entry entry, const std::string& address) {
    std::filesystem::remove(config_path());
    if (entry == Entry::Command) {
      ASSERT_EQ(update_signaling_url(config_path(), address), SettingAnswer("Saved server address"));
      ASSERT_EQ(update_udp_relay_server(config_path(), "disabled"s), SettingAnswer("Saved relay server"));
      return;
    }
    // A plain JSON file, as a user would write it; it is read and sealed on the spot.
    const KeyPair keys = generate_keypair();
    NodeConfig config = new_node_config(encode_base64(keys.secret), keys.public_key);
    config.signaling_server_url = address;
    config.udp_relay_server = "disabled";
    const auto text = write_config_json(config);
    ASSERT_TRUE(text) << text.error();
    testing::write_file(config_path(), *text);
  }

  // The stored record with a network to disconnect from.
  void name_the_network() {
    auto loaded = load_config_file(config_path());
    ASSERT_TRUE(loaded && *loaded);
    NodeConfig config = **loaded;
    config.network_name = "testnet";
    config.network_password = "testpass";
    ASSERT_TRUE(save_config_file(config_path(), config));
  }

  std::string stored_address() const {
    auto loaded = load_config_file(config_path());
    return loaded && *loaded ? (**loaded).signaling_server_url : "(no record)";
  }

  static inline fixtures::SuiteNetworkServer suite_server_;
  fixtures::NetworkServer* server_ = nullptr;
  std::string host_and_port_;
};

TEST_F(ServerAddressTest, IsUsedWithoutTheBlanksAroundItAndRefusedWithControlCharactersOrAPassword) {
  const testing::ScopedEnv no_override("SIGNALING_SERVER_URL", nullptr);
  const std::vector<AddressCase> cases{
      {"AsTyped", "http://{server}", true, ""},
      {"BlankBefore", " http://{server}", true, ""},
      {"BlankAfterThePort", "http://{server} ", true, ""},
      {"TabAndLineBreakAround", "\thttp://{server}\r\n", true, ""},
      {"UserAndPassword", "http://admin:hunter2@{server}", false,
       "invalid server address: the address must not carry a user name or password\n"},
      {"UserAndPasswordWithBlanksAround", "  http://admin:hunter2@{server} ", false,
       "invalid server address: the address must not carry a user name or password\n"},
      // The IPv4-mapped form of the test server's address: the IPv6 parse would stop at the NUL,
      // and the rest would become a header line of the request.
      {"NulAndAHeaderInsideIpv6Brackets",
       "http://[::ffff:127.0.0.2\0\r\nX-Injected: yes]:"s + "{port}", false,
       "invalid server address: the address holds control characters\n"},
      {"LineBreakInThePath", "http://{server}/api\r\nX-Injected: yes", false,
       "invalid server address: the address holds control characters\n"},
  };
  const std::string port = host_and_port_.substr(host_and_port_.rfind(':') + 1);

  for (const Entry entry : {Entry::Command, Entry::EditedFile}) {
    for (const AddressCase& c : cases) {
      SCOPED_TRACE(fmt::format("{} via {}", c.name, entry == Entry::Command ? "the command" : "an edited file"));
      const std::string address = with_placeholder(with_placeholder(c.address, "{server}", host_and_port_), "{port}", port);
      server_->clear_log();
      std::filesystem::remove(dir_ / "error_log");
      store(entry, address);
      if (HasFatalFailure()) return;

      const testing::CapturedLog log;
      AppState state = AppState::in_folder(dir_);
      const bool done = test_support::run_coroutine([&](asio::io_context& context) -> Task<void> {
        auto stun = FakeStunServer::start(context.get_executor(), "127.0.0.2",
                                          FakeStunServer::maps_to(testing::endpoint("198.51.100.20", 50000)));
        testing::StopOnExit stop_stun{{stun}};
        JoinOptions options;
        options.stun_servers = StunServers{.primary = format_socket_address(stun->endpoint()),
                                           .secondary = format_socket_address(stun->endpoint()),
                                           .fallback = format_socket_address(stun->endpoint())};
        options.driver_library = "/nonexistent/libwintun.so";  // the join ends at the adapter
        options.listen_port = 0;
        const auto joined = co_await join_network(state, "testnet", "testpass", options);
        EXPECT_FALSE(joined);
        if (joined) co_return;
        EXPECT_EQ(joined.error(), c.used ? kCreateAdapterFailedSentence : kInternal);

        name_the_network();
        co_await stop_vpn_runtime(state);
      });
      ASSERT_TRUE(done);

      EXPECT_EQ(stored_address(), address) << "the stored text stays as typed";
      EXPECT_EQ(server_->requests_to("/networks/join").size(), c.used ? 1u : 0u);
      // The join that fails at the adapter disconnects the device it had joined, and the stop
      // disconnects again: both reach the server at the address in use.
      EXPECT_EQ(server_->requests_to("/networks/disconnect").size(), c.used ? 2u : 0u);
      for (const auto& request : server_->requests()) {
        EXPECT_FALSE(request.value("raw_headers", nlohmann::json::array()).dump().contains("X-Injected"));
      }
      const std::string error_log = testing::read_file(dir_ / "error_log");
      if (!c.used) {
        EXPECT_TRUE(error_log.contains("] join_network (request): the request cannot be sent: " + c.refusal))
            << error_log;
      }
      EXPECT_FALSE(error_log.contains(kPassword)) << error_log;
      for (const auto& line : log.lines()) {
        EXPECT_FALSE(line.message.contains(kPassword)) << line.message;
        EXPECT_FALSE(line.message.contains('\n') || line.message.contains('\r')) << line.message;
      }
    }
  }
}

}  // namespace
}  // namespace vez
