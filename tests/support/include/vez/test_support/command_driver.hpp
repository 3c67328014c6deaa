#pragma once
// A running vez_command_driver (the client without a window) and the test's side of its line
// protocol: one JSON command a line in, {"ready":true} and then one JSON answer a line out.
//
//   auto driver = CommandDriver::start({.folder = dir, .netns = ns.name(), .extra_args = {"--stun", stun}});
//   auto joined = (*driver)->call("join_network", {{"networkName", "testnet"}, {"password", "testpass"}});
//   // joined: the answer's "value", or its "error" text as the unexpected value
//
// Answers are read all the time on a thread of their own and kept, so a driver never blocks on a
// full pipe and answers that come out of order (the asynchronous commands) are found by their id.
// `send` numbers its commands 1, 2, ...; `send_line` writes any text, for malformed lines.
//
// The driver runs without the environment variables that would override its stored server and
// relay addresses. Its standard error (its log lines) goes to "driver.log" in its folder. `finish`
// closes its input, which makes it wait for the answers still due, run the exit stop and end;
// destroying the object does the same and terminates a driver that does not end in time.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vez/fixtures/fixture_process.hpp"

namespace vez::test_support {

using CommandAnswer = std::expected<nlohmann::ordered_json, std::string>;

class CommandDriver {
 public:
  struct Options {
    std::filesystem::path folder;
    // Network namespace to run in (through `ip netns exec`); empty: this one.
    std::string netns;
    std::vector<std::string> extra_args;
    // Variables set for the driver (NAME, value), beside those it inherits.
    std::vector<std::pair<std::string, std::string>> environment;
    std::chrono::milliseconds ready_timeout{20000};
  };

  static std::expected<std::unique_ptr<CommandDriver>, std::string> start(const Options& options);

  CommandDriver(const CommandDriver&) = delete;
  CommandDriver& operator=(const CommandDriver&) = delete;
  ~CommandDriver();

  // Writes {"id": n, "cmd": name, "args": args}; the id n, or none when the driver's input is
  // closed.
  std::optional<int> send(std::string_view name, const nlohmann::json& args = nlohmann::json::object());
  bool send_line(const std::string& line);

  // The whole answer line whose "id" equals `id`, the first one not taken yet; none after
  // `limit`. Each answer is handed out once.
  std::optional<nlohmann::ordered_json> answer_line(const nlohmann::json& id, std::chrono::milliseconds limit);
  // The answer to command `id` as a value: "value" when "ok" is true, else the "error" text; a
  // missing answer is the error "no answer to command <id> within <n> ms".
  CommandAnswer answer(int id, std::chrono::milliseconds limit = kDefaultLimit);
  // `send` and `answer` together.
  CommandAnswer call(std::string_view name, const nlohmann::json& args = nlohmann::json::object(),
                     std::chrono::milliseconds limit = kDefaultLimit);

  // Closes the input and waits for the driver to end: its exit code, or none when it still runs
  // after `limit`.
  std::optional<int> finish(std::chrono::milliseconds limit = std::chrono::seconds(60));

  // Every line read so far, {"ready":true} first.
  std::vector<nlohmann::ordered_json> lines();

  const std::filesystem::path& folder() const { return folder_; }
  // The driver's process id while it runs (`ip netns exec` runs it in its own process).
  int pid() const { return process_.pid(); }
  // The driver's log lines so far ("driver.log" in its folder), for failure messages.
  std::string log() const;

  static constexpr std::chrono::milliseconds kDefaultLimit{60000};

 private:
  CommandDriver(std::filesystem::path folder, fixtures::FixtureProcess process);
  void read_answers();

  std::filesystem::path folder_;
  fixtures::FixtureProcess process_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<nlohmann::ordered_json> lines_;  // every line read, in order
  std::vector<bool> taken_;
  bool ended_ = false;
  int next_id_ = 1;
};

// The path of the vez_command_driver program.
std::string command_driver_path();

}  // namespace vez::test_support
