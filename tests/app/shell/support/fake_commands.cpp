/*
 * Answers the shell's command calls by name with fixed data and a small connected or disconnected
 * state. Each call is recorded first, then answered on the calling thread, or handed to later(),
 * which replies from a worker thread after a pause. One mutex guards the record, the workers and
 * the connection flag, and it must be free when later() is called, because later() locks it
 * itself. The destructor waits for the workers, so it lasts until the pending replies have been
 * given.
 */
#include "fake_commands.hpp"

#include <chrono>
#include <stdexcept>

namespace vez::testing {
namespace {

using nlohmann::json;

// The entry with isSelf true is this machine. Its name, key and endpoint match stored_config() and
// the get_public_endpoint answer, and its vpnIp matches the join_network text, so change them
// together.
json connected_peers() {
  return json::array({
      json{{"connectionType", "Direct"}, {"deviceName", "build-server"}, {"endpoint", "198.51.100.20:51820"},
           {"id", "5b0f3c1e-1d7e-4c38-9a57-3f1f0a6f5c11"}, {"isSelf", false}, {"publicKey", "cGVlci0x"},
           {"status", "Connected"}, {"vpnIp", "10.10.0.2"}},
      json{{"connectionType", "Relay"}, {"deviceName", "laptop-anna"}, {"endpoint", "203.0.113.9:40112"},
           {"id", "9c2d4b7a-2f51-4e0a-8a64-7d8b1c2e3f40"}, {"isSelf", false}, {"publicKey", "cGVlci0y"},
           {"status", "Connected"}, {"vpnIp", "10.10.0.3"}},
      json{{"connectionType", "Self"}, {"deviceName", "test-desktop"}, {"endpoint", "203.0.113.7:40000"},
           {"id", "self"}, {"isSelf", true}, {"publicKey", "cHVibGlj"}, {"status", "Connected"},
           {"vpnIp", "10.10.0.1"}},
  });
}

json stored_config() {
  return json{{"public_key", "cHVibGlj"},
              {"network_name", "lab"},
              {"network_password", "pw"},
              {"signaling_server_url", "https://my.vizara-vez.net"},
              {"routes", json::array()},
              {"device_name", "test-desktop"},
              {"udp_relay_server", "edge.vizara-vez.net:51821"},
              {"mtu", 1420},
              {"auto_start", false},
              {"auto_connect", false}};
}

}  // namespace

// A std::thread destroyed while still joinable ends the program, so the workers are joined here.
FakeCommands::~FakeCommands() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // The list is taken out under the lock but joined without it: a reply that calls back into
    // calls() or invoke() needs the mutex, and joining while holding it would never end.
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.join();
}

std::vector<RecordedCall> FakeCommands::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeCommands::later(InvokeReply reply, InvokeResult result, int delay_ms) {
  std::lock_guard lock(mutex_);
  // The lambda is mutable so that the stored result can be moved into the reply.
  workers_.emplace_back([reply = std::move(reply), result = std::move(result), delay_ms]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    reply(std::move(result));
  });
}

void FakeCommands::invoke(std::string_view name, const json& args, InvokeReply reply) {
  {
    // Recorded before the dispatch, so calls that throw, drop the reply or are unknown appear as
    // well. The block ends the lock before later() takes it again.
    std::lock_guard lock(mutex_);
    calls_.push_back({std::string(name), args, std::this_thread::get_id()});
  }
  const auto text = [&] { return args.value("text", std::string()); };
  // Read for every command, so args must be a JSON object even where a command takes no arguments:
  // value() throws on other kinds.
  const int delay_ms = args.value("delayMs", 20);

  if (name == "echo") return reply(args);
  if (name == "echo_later") return later(std::move(reply), args, delay_ms);
  if (name == "refuse") return reply(std::unexpected(text()));
  if (name == "refuse_later") return later(std::move(reply), std::unexpected(text()), delay_ms);
  // The reply is destroyed uncalled when invoke() returns.
  if (name == "drop_reply") return;
  if (name == "answer_twice") {
    reply(json("first"));
    reply(json("second"));
    return;
  }
  if (name == "throw") throw std::runtime_error("the fake command threw");

  // What the web UI asks.
  if (name == "get_app_version") return reply(json("1.0.28"));
  if (name == "get_status") {
    std::lock_guard lock(mutex_);
    return reply(json(running_));
  }
  if (name == "load_config") return reply(stored_config());
  if (name == "get_auto_start_setting" || name == "get_auto_connect_setting") return reply(json(false));
  if (name == "get_my_device_name") return reply(json("test-desktop"));
  if (name == "get_public_endpoint") return reply(json("203.0.113.7:40000"));
  if (name == "get_nat_info") return reply(json{{"natType", "Cone"}, {"isCgnat", false}});
  // The outcome and the new state are settled now, and only the answer waits 10 ms. From the
  // initial running state, stop_vpn succeeds, a second stop_vpn is rejected, and join_network then
  // connects again.
  if (name == "sync_peers" || name == "stop_vpn" || name == "join_network") {
    InvokeResult result;
    {
      std::lock_guard lock(mutex_);
      if (name == "join_network") {
        // The answer is chosen from the old state before the flag is set; a join while connected
        // is rejected and leaves the connection on.
        result = running_ ? InvokeResult(std::unexpected(std::string("Connection is already active!")))
                          : InvokeResult(json("Connected to network " + args.value("networkName", std::string()) +
                                              " (Network IP: 10.10.0.1)"));
        running_ = true;
      } else if (!running_) {
        result = std::unexpected(std::string("Connection is not active!"));
      } else if (name == "sync_peers") {
        result = connected_peers();
      } else {
        running_ = false;
        result = json("Disconnected successfully");
      }
    }
    return later(std::move(reply), std::move(result), 10);
  }
  reply(std::unexpected("Unknown command: " + std::string(name)));
}

}  // namespace vez::testing
