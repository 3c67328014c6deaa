// The command driver's line protocol, against the program itself: malformed lines are answered
// and the driver goes on, an unknown command is refused by name, and answers of the asynchronous
// commands are found by their ids whenever they come, also after the input has ended.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "config_test_support.hpp"
#include "vez/config/config_file.hpp"
#include "vez/config/defaults.hpp"
#include "vez/base/base64.hpp"
#include "vez/crypto/key_pair.hpp"
#include "vez/fixtures/network_server.hpp"
#include "vez/test_support/command_driver.hpp"

namespace vez {
namespace {

using json = nlohmann::ordered_json;
using test_support::CommandAnswer;
using test_support::CommandDriver;
using namespace std::chrono_literals;

class CommandDriverTest : public testing::ConfigFolderTest {
 protected:
  void start_driver(std::vector<std::string> extra_args = {}) {
    auto started = CommandDriver::start({.folder = dir_, .netns = {}, .extra_args = std::move(extra_args)});
    ASSERT_TRUE(started) << started.error();
    driver_ = std::move(*started);
  }

  std::unique_ptr<CommandDriver> driver_;
};

TEST_F(CommandDriverTest, MalformedLinesAreAnsweredAndTheDriverGoesOn) {
  start_driver();
  if (HasFatalFailure()) return;
  struct Case {
    const char* name;
    std::string line;
    json id;
    std::string error;  // the whole text, or its start when it ends in ": "
  };
  const std::vector<Case> cases{
      {"NotJson", "{\"id\": 1, \"cmd\": ", nullptr, "malformed command line: not JSON: "},
      {"NotAnObject", "[\"get_status\"]", nullptr, "malformed command line: not a JSON object"},
      {"NoCommand", R"({"id": 3})", 3, R"(malformed command line: "cmd" must be a command name)"},
      {"CommandNotAText", R"({"id": "four", "cmd": 4})", "four", R"(malformed command line: "cmd" must be a command name)"},
      {"ArgumentsNotAnObject", R"({"id": 5, "cmd": "update_mtu", "args": [1200]})", 5,
       R"(malformed command line: "args" must be an object)"},
      {"UnknownCommand", R"({"id": {"n": 6}, "cmd": "no_such_command"})", json{{"n", 6}},
       "Unknown command: no_such_command"},
      // The reader would stop at the NUL and run the command before it.
      {"TextAfterANul", std::string(R"({"id": 7, "cmd": "update_mtu", "args": {"mtu": 1200}})") + std::string("\0junk", 5),
       nullptr, "malformed command line: not JSON: unexpected NUL byte at byte 53"},
      // Copying or writing such a value would overflow the stack.
      {"NestedTooDeep",
       R"({"id": 8, "cmd": "update_mtu", "args": {"mtu": )" + std::string(100000, '[') + std::string(100000, ']') + "}}",
       nullptr, "malformed command line: not JSON: arrays and objects nest deeper than 64 levels at byte 109"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(driver_->send_line(row.line));
    const auto answer = driver_->answer_line(row.id, 10s);
    ASSERT_TRUE(answer) << "no answer";
    EXPECT_EQ((*answer)["id"], row.id);
    EXPECT_EQ((*answer)["ok"], false);
    const std::string error = answer->value("error", "");
    if (row.error.ends_with(": ")) {
      EXPECT_TRUE(error.starts_with(row.error)) << error;
    } else {
      EXPECT_EQ(error, row.error);
    }
    EXPECT_EQ(answer->size(), 3u) << answer->dump();
  }
  // Blank lines are skipped; the driver still answers, and a refused command changed nothing.
  ASSERT_TRUE(driver_->send_line("   "));
  EXPECT_EQ(driver_->call("get_mtu"), CommandAnswer(json(1100))) << driver_->log();
  EXPECT_EQ(driver_->finish(), 0);
  EXPECT_EQ(driver_->lines().size(), 1 + cases.size() + 1) << "one line for {\"ready\":true}, one per command";
}

TEST_F(CommandDriverTest, AsynchronousAnswersAreMatchedByTheirIdsAlsoAfterTheInputEnds) {
  fixtures::NetworkServer::Options server_options;
  auto server = fixtures::NetworkServer::start(server_options);
  ASSERT_TRUE(server) << server.error();
  (*server)->script_hang("/networks/join");
  const KeyPair keys = generate_keypair();
  NodeConfig config = new_node_config(encode_base64(keys.secret), keys.public_key);
  config.signaling_server_url = (*server)->base_url();
  config.udp_relay_server = "disabled";
  config.device_name = "driver-test";
  ASSERT_TRUE(save_config_file(config_path(), config));
  // No STUN server answers there; any free port instead of 51820.
  start_driver({"--stun", "127.0.0.2:9", "--listen-port", "0"});
  if (HasFatalFailure()) return;

  // The join waits for an answer that the server holds back; the commands after it answer first.
  ASSERT_TRUE(driver_->send_line(R"({"id": "join", "cmd": "join_network", "args": {"networkName": "testnet", "password": "testpass"}})"));
  ASSERT_TRUE((*server)->wait_for_entry([](const json& e) { return e.value("path", "") == "/networks/join"; }, 30s))
      << driver_->log();
  EXPECT_EQ(driver_->call("get_app_version"), CommandAnswer(json("1.0.28")));
  EXPECT_EQ(driver_->call("get_status"), CommandAnswer(json(false)));
  EXPECT_EQ(driver_->call("stop_vpn"), CommandAnswer(std::unexpected(std::string("Connection is not active!"))));
  EXPECT_EQ(driver_->call("join_network", {{"networkName", "testnet"}}),
            CommandAnswer(std::unexpected(std::string(
                "invalid args `password` for command `join_network`: command join_network missing required key password"))));

  // The input ends while the join is still due: the driver waits for it.
  driver_->finish(0ms);
  EXPECT_EQ((*server)->release_hangs(), 1);
  const auto joined = driver_->answer_line("join", 60s);
  ASSERT_TRUE(joined) << driver_->log();
  EXPECT_EQ(joined->value("ok", true), false) << joined->dump();
  EXPECT_FALSE(joined->value("error", "").empty()) << joined->dump();
  EXPECT_EQ(driver_->finish(), 0) << driver_->log();
  // The join's answer came last, after every answer of a later line.
  EXPECT_EQ(driver_->lines().back()["id"], json("join"));
}

}  // namespace
}  // namespace vez
