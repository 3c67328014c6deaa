// Mesh formation and rest at scale: N real clients (vez_command_driver, each in a network
// namespace of its own) on one bridge with the test network server, the UDP relay and coturn as
// STUN server. No NAT: every pair can reach each other directly.
//
//   hub namespace: bridge br0 10.212.0.1/16 (network server, relay, STUN)
//     |-- member 0 10.212.1.1   |-- member 1 10.212.1.2   ...
//
// All members join within 2 s (evenly spread). The figures, on standard output:
//   join time p50/p95: from the join command to its answer;
//   pairs unable to reach each other 30 s after the last join: an unordered pair counts when
//     either member lacks a route with an endpoint to the other (list_peers, which changes
//     nothing), and a sample of pairs is pinged through the tunnel;
//   time until every entry is "Direct": sync_peers polled on every member (the peer list of the
//     window), counted from the last join;
//   at rest, per member: CPU, UDP datagrams sent per second, bytes of log lines per second
//     (standard error's copy of the log, never trimmed) and bytes written per second by write
//     calls besides that copy (the log file's appends and trims).
//
//   vez_mesh_bench N [--rest-seconds S] [--direct-limit S] [--pings K]
// Needs root. Every namespace and process it starts is ended when it ends.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "vez/config/config_json.hpp"
#include "vez/config/defaults.hpp"
#include "vez/base/base64.hpp"
#include "vez/domain/endpoint.hpp"
#include "vez/crypto/key_pair.hpp"
#include "vez/fixtures/fixture_process.hpp"
#include "vez/fixtures/network_server.hpp"
#include "vez/fixtures/stun_server.hpp"
#include "vez/test_support/command_driver.hpp"
#include "vez/test_support/network_namespace.hpp"
#include "vez/test_support/process.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vez::test_support::CommandDriver;
using vez::test_support::NetworkNamespace;

constexpr const char* kHubAddress = "10.212.0.1";
constexpr const char* kNetworkName = "testnet";
constexpr const char* kNetworkPassword = "testpass";

struct Settings {
  int members = 0;
  int rest_seconds = 30;
  int direct_limit_seconds = 120;
  int pings = 40;
};

std::optional<Settings> parse_settings(int argc, char** argv) {
  Settings settings;
  const auto number = [](const char* text) -> std::optional<int> {
    int value = 0;
    const auto end = text + std::char_traits<char>::length(text);
    const auto parsed = std::from_chars(text, end, value);
    if (parsed.ec != std::errc() || parsed.ptr != end || value < 0) return std::nullopt;
    return value;
  };
  if (argc < 2) return std::nullopt;
  const auto members = number(argv[1]);
  if (!members || *members < 2 || *members > 250) return std::nullopt;
  settings.members = *members;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const auto value = number(argv[i + 1]);
    if (!value) return std::nullopt;
    if (flag == "--rest-seconds") {
      settings.rest_seconds = std::max(1, *value);
    } else if (flag == "--direct-limit") {
      settings.direct_limit_seconds = *value;
    } else if (flag == "--pings") {
      settings.pings = *value;
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 != 0) return std::nullopt;
  return settings;
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

double mean(const std::vector<double>& values) {
  if (values.empty()) return 0;
  double sum = 0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

std::string member_address(int i) {
  return "10.212." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
}

// Runs fn(i) for every member on a thread of its own and waits for all.
template <typename F>
void for_each_member(int count, F fn) {
  std::vector<std::jthread> threads;
  threads.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) threads.emplace_back([&fn, i] { fn(i); });
}

// What the process has used and sent so far, read from /proc.
struct ProcessSample {
  double cpu_seconds = 0;
  double udp_out = 0;
  double written_bytes = 0;  // wchar: every write call's bytes
  double stderr_bytes = 0;   // the size of driver.log
};

std::optional<ProcessSample> sample_process(int pid, const std::filesystem::path& folder) {
  ProcessSample sample;
  const std::string proc = "/proc/" + std::to_string(pid);
  {
    std::ifstream stat(proc + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> values;
    for (std::string field; fields >> field;) values.push_back(field);
    // After the name: state is field 3, utime 14 and stime 15 of the whole line.
    if (values.size() < 13) return std::nullopt;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    sample.cpu_seconds = (std::stod(values[11]) + std::stod(values[12])) / ticks;
  }
  {
    std::ifstream snmp(proc + "/net/snmp");
    std::vector<std::string> udp_lines;
    for (std::string line; std::getline(snmp, line);) {
      if (line.starts_with("Udp: ")) udp_lines.push_back(line);
    }
    if (udp_lines.size() < 2) return std::nullopt;
    std::istringstream names(udp_lines[0]);
    std::istringstream values(udp_lines[1]);
    std::string name;
    std::string value;
    while (names >> name && values >> value) {
      if (name == "OutDatagrams") sample.udp_out = std::stod(value);
    }
  }
  {
    std::ifstream io(proc + "/io");
    for (std::string line; std::getline(io, line);) {
      if (line.starts_with("wchar: ")) sample.written_bytes = std::stod(line.substr(7));
    }
  }
  std::error_code ignored;
  sample.stderr_bytes = static_cast<double>(std::filesystem::file_size(folder / "driver.log", ignored));
  return sample;
}

struct Member {
  std::optional<NetworkNamespace> ns;
  std::filesystem::path folder;
  std::string public_key;
  std::unique_ptr<CommandDriver> driver;
  std::string vpn_ip;
  double join_seconds = -1;
  Clock::time_point joined_at;
  std::string join_error;
};

std::string vpn_ip_in(const std::string& answer) {
  const std::string prefix = std::string("Connected to network ") + kNetworkName + " (Network IP: ";
  if (!answer.starts_with(prefix) || !answer.ends_with(")")) return {};
  return answer.substr(prefix.size(), answer.size() - prefix.size() - 1);
}

class MeshBench {
 public:
  explicit MeshBench(Settings settings) : settings_(settings), members_(static_cast<std::size_t>(settings.members)) {}

  ~MeshBench() {
    // Drivers first (each runs its exit stop while the server still answers), all at once.
    for_each_member(settings_.members, [this](int i) { members_[i].driver.reset(); });
    stun_.reset();
    relay_.reset();
    server_.reset();
    for (Member& member : members_) member.ns.reset();
    hub_.reset();
    if (!root_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(root_, ignored);
    }
  }

  bool run() {
    if (!build()) return false;
    join_all();
    if (!report_joins()) return false;
    report_reachability();
    report_direct();
    report_rest();
    return true;
  }

 private:
  bool fail(const std::string& why) {
    std::fprintf(stderr, "bench-mesh: %s\n", why.c_str());
    return false;
  }

  bool build() {
    std::string folder = (std::filesystem::temp_directory_path() / "vez-mesh-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) return fail("mkdtemp failed");
    root_ = folder;

    auto hub = NetworkNamespace::create("vezmeshhub");
    if (!hub) return fail(hub.error());
    hub_.emplace(std::move(*hub));
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"link", "add", "br0", "type", "bridge"},
             {"addr", "add", std::string(kHubAddress) + "/16", "dev", "br0"},
             {"link", "set", "br0", "up"}}) {
      if (auto done = hub_->ip(args); !done.ok()) return fail("ip " + vez::test_support::command_text(args) + ": " + done.output);
    }
    // Neighbour tables big enough for every member and its broadcasts.
    for (const char* key : {"net.ipv4.neigh.default.gc_thresh1=1024", "net.ipv4.neigh.default.gc_thresh2=2048",
                            "net.ipv4.neigh.default.gc_thresh3=4096"}) {
      hub_->exec({"sysctl", "-q", "-w", key});
    }

    std::atomic<bool> linked_all{true};
    std::mutex failure_lock;
    std::string failure;
    // Namespaces are made one at a time (`ip netns add` takes a lock of its own anyway).
    for (int i = 0; i < settings_.members; ++i) {
      auto ns = NetworkNamespace::create("vezmesh");
      if (!ns) return fail(ns.error());
      members_[i].ns.emplace(std::move(*ns));
    }
    for_each_member(settings_.members, [&](int i) {
      Member& member = members_[i];
      const std::string port = "m" + std::to_string(i);
      const std::vector<std::vector<std::string>> hub_steps = {
          {"link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", member.ns->name()},
          {"link", "set", port, "master", "br0", "up"}};
      const std::vector<std::vector<std::string>> member_steps = {
          {"addr", "add", member_address(i) + "/16", "dev", "eth0"},
          {"link", "set", "eth0", "up"},
          {"route", "add", "default", "via", kHubAddress}};
      for (const auto& args : hub_steps) {
        if (auto done = hub_->ip(args); !done.ok()) {
          std::lock_guard guard(failure_lock);
          failure = "ip " + vez::test_support::command_text(args) + ": " + done.output;
          linked_all = false;
          return;
        }
      }
      for (const auto& args : member_steps) {
        if (auto done = member.ns->ip(args); !done.ok()) {
          std::lock_guard guard(failure_lock);
          failure = "ip " + vez::test_support::command_text(args) + ": " + done.output;
          linked_all = false;
          return;
        }
      }
    });
    if (!linked_all) return fail(failure);

    vez::fixtures::NetworkServer::Options server_options;
    server_options.address = kHubAddress;
    server_options.netns = hub_->name();
    server_options.networks = {{kNetworkName, kNetworkPassword}};
    auto server = vez::fixtures::NetworkServer::start(server_options);
    if (!server) return fail("network server: " + server.error());
    server_ = std::move(*server);

    relay_ = vez::fixtures::FixtureProcess::start(
        {"ip", "netns", "exec", hub_->name(), vez::fixtures::udp_relay_path(), kHubAddress, "0"});
    if (!relay_) return fail("cannot start the relay");
    const auto port_line = relay_->read_line(20s);
    if (!port_line) return fail("the relay did not print its port");
    relay_endpoint_ = std::string(kHubAddress) + ":" + *port_line;

    auto stun = vez::fixtures::StunServer::start(
        {.addresses = {kHubAddress}, .port = 0, .netns = hub_->name(), .ready_timeout = 20s});
    if (!stun) return fail("STUN server: " + stun.error());
    stun_ = std::move(*stun);

    for (int i = 0; i < settings_.members; ++i) {
      Member& member = members_[i];
      member.folder = root_ / ("m" + std::to_string(i));
      std::filesystem::create_directories(member.folder);
      const vez::KeyPair keys = vez::generate_keypair();
      member.public_key = vez::encode_base64(keys.public_key);
      vez::NodeConfig config = vez::new_node_config(vez::encode_base64(keys.secret), keys.public_key);
      config.signaling_server_url = server_->base_url();
      config.udp_relay_server = relay_endpoint_;
      config.device_name = "mesh-" + std::to_string(i);
      const auto text = vez::write_config_json(config);
      if (!text) return fail("configuration: " + text.error());
      std::ofstream(member.folder / "vizara-vez-config.json", std::ios::binary) << *text;
    }
    std::atomic<int> started{0};
    for_each_member(settings_.members, [&](int i) {
      Member& member = members_[i];
      auto driver = CommandDriver::start({.folder = member.folder,
                                          .netns = member.ns->name(),
                                          .extra_args = {"--stun", stun_->endpoint_text()},
                                          .environment = {{"XDG_CONFIG_HOME", (member.folder / "xdg").string()}},
                                          .ready_timeout = 60s});
      if (!driver) {
        std::lock_guard guard(failure_lock);
        failure = "member " + std::to_string(i) + ": " + driver.error();
        return;
      }
      member.driver = std::move(*driver);
      ++started;
    });
    if (started != settings_.members) return fail(failure);
    std::printf("members: %d (one bridge, no NAT; server, relay and STUN on the bridge)\n", settings_.members);
    std::fflush(stdout);
    return true;
  }

  void join_all() {
    const auto start = Clock::now() + 500ms;
    const auto spread = std::chrono::duration<double>(2.0);
    for_each_member(settings_.members, [&](int i) {
      Member& member = members_[i];
      const auto at = start + std::chrono::duration_cast<Clock::duration>(spread * i / settings_.members);
      std::this_thread::sleep_until(at);
      const auto sent = Clock::now();
      const auto answer = member.driver->call(
          "join_network", {{"networkName", kNetworkName}, {"password", kNetworkPassword}}, 180s);
      member.joined_at = Clock::now();
      if (!answer || !answer->is_string()) {
        member.join_error = answer ? answer->dump() : answer.error();
        return;
      }
      member.vpn_ip = vpn_ip_in(answer->get<std::string>());
      if (member.vpn_ip.empty()) {
        member.join_error = answer->get<std::string>();
        return;
      }
      member.join_seconds = seconds_between(sent, member.joined_at);
    });
  }

  bool report_joins() {
    std::vector<double> times;
    int failed = 0;
    for (const Member& member : members_) {
      if (member.join_seconds >= 0) {
        times.push_back(member.join_seconds);
        last_join_ = std::max(last_join_, member.joined_at);
      } else {
        if (failed++ == 0) std::fprintf(stderr, "bench-mesh: a join failed: %s\n", member.join_error.c_str());
      }
    }
    std::printf("join time: p50 %.2f s, p95 %.2f s, max %.2f s (%d of %d joined)\n", quantile(times, 0.5),
                quantile(times, 0.95), quantile(times, 1.0), static_cast<int>(times.size()), settings_.members);
    std::fflush(stdout);
    return !times.empty();
  }

  bool joined(int i) const { return members_[i].join_seconds >= 0; }

  void report_reachability() {
    std::this_thread::sleep_until(last_join_ + 30s);
    int sockets = 0;
    try {
      sockets = static_cast<int>(server_->control("ws_connections").at("connections").size());
    } catch (const std::exception&) {
    }
    // Each member's routes: VPN address -> has an endpoint.
    std::vector<std::map<std::string, bool>> routes(members_.size());
    for_each_member(settings_.members, [&](int i) {
      if (!joined(i)) return;
      const auto list = members_[i].driver->call("list_peers", nlohmann::json::object(), 60s);
      if (!list || !list->is_array()) return;
      for (const auto& entry : *list) {
        routes[i][entry.value("vpnIp", "")] = entry.value("endpoint", "Unknown") != "Unknown";
      }
    });
    const auto has_route = [&](int from, int to) {
      const auto found = routes[from].find(members_[to].vpn_ip);
      return found != routes[from].end() && found->second;
    };
    int pairs = 0;
    int unable = 0;
    int missing_directions = 0;
    for (int a = 0; a < settings_.members; ++a) {
      if (!joined(a)) continue;
      for (int b = a + 1; b < settings_.members; ++b) {
        if (!joined(b)) continue;
        ++pairs;
        const bool ab = has_route(a, b);
        const bool ba = has_route(b, a);
        missing_directions += (ab ? 0 : 1) + (ba ? 0 : 1);
        if (!ab || !ba) ++unable;
      }
    }
    std::printf("signaling WebSockets open at the server 30 s after the last join: %d of %d\n", sockets,
                settings_.members);
    std::printf("pairs unable to reach each other 30 s after the last join: %d of %d (routes missing: %d of %d)\n",
                unable, pairs, missing_directions, 2 * pairs);
    std::fflush(stdout);

    // A sample of pairs pinged through the tunnel, both ways at once.
    std::vector<std::pair<int, int>> sample;
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> pick(0, settings_.members - 1);
    for (int tries = 0; static_cast<int>(sample.size()) < settings_.pings && tries < 100 * settings_.pings; ++tries) {
      const int a = pick(random);
      const int b = pick(random);
      if (a == b || !joined(a) || !joined(b)) continue;
      sample.emplace_back(a, b);
    }
    std::atomic<int> answered{0};
    for_each_member(static_cast<int>(sample.size()), [&](int k) {
      const auto [a, b] = sample[k];
      const auto ping = members_[a].ns->exec({"ping", "-c", "3", "-i", "0.3", "-W", "2", "-q", members_[b].vpn_ip}, 20s);
      if (ping.ok()) ++answered;
    });
    std::printf("sampled pairs answering a ping through the tunnel: %d of %d\n", answered.load(),
                static_cast<int>(sample.size()));
    std::fflush(stdout);
  }

  void report_direct() {
    if (settings_.direct_limit_seconds == 0) return;
    const auto deadline = Clock::now() + std::chrono::seconds(settings_.direct_limit_seconds);
    int expected = 0;
    for (int i = 0; i < settings_.members; ++i) expected += joined(i) ? 1 : 0;
    std::vector<std::optional<Clock::time_point>> all_direct(members_.size());
    for_each_member(settings_.members, [&](int i) {
      if (!joined(i)) return;
      while (Clock::now() < deadline) {
        const auto polled = Clock::now();
        const auto list = members_[i].driver->call("sync_peers", nlohmann::json::object(), 60s);
        if (list && list->is_array()) {
          int direct = 0;
          int others = 0;
          for (const auto& entry : *list) {
            if (entry.value("isSelf", false)) continue;
            ++others;
            if (entry.value("connectionType", "") == "Direct") ++direct;
          }
          if (others == expected - 1 && direct == others) {
            all_direct[i] = Clock::now();
            return;
          }
        }
        std::this_thread::sleep_until(polled + 5s);
      }
    });
    int done = 0;
    Clock::time_point latest = last_join_;
    for (int i = 0; i < settings_.members; ++i) {
      if (!all_direct[i]) continue;
      ++done;
      latest = std::max(latest, *all_direct[i]);
    }
    if (done == expected) {
      std::printf("time until every entry is \"Direct\" (sync_peers polled every 5 s): %.1f s after the last join\n",
                  seconds_between(last_join_, latest));
    } else {
      std::printf("time until every entry is \"Direct\" (sync_peers polled every 5 s): not within %d s (%d of %d "
                  "members saw every entry Direct)\n",
                  settings_.direct_limit_seconds, done, expected);
    }
    std::fflush(stdout);
  }

  void report_rest() {
    // The last polls' punches settle first.
    std::this_thread::sleep_for(15s);
    std::vector<std::optional<ProcessSample>> before(members_.size());
    std::vector<std::optional<ProcessSample>> after(members_.size());
    for (int i = 0; i < settings_.members; ++i) before[i] = sample_process(members_[i].driver->pid(), members_[i].folder);
    const auto from = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(settings_.rest_seconds));
    for (int i = 0; i < settings_.members; ++i) after[i] = sample_process(members_[i].driver->pid(), members_[i].folder);
    const double span = seconds_between(from, Clock::now());
    std::vector<double> cpu;
    std::vector<double> datagrams;
    std::vector<double> logged;
    std::vector<double> file_written;
    for (int i = 0; i < settings_.members; ++i) {
      if (!before[i] || !after[i]) continue;
      cpu.push_back(100.0 * (after[i]->cpu_seconds - before[i]->cpu_seconds) / span);
      datagrams.push_back((after[i]->udp_out - before[i]->udp_out) / span);
      const double stderr_growth = after[i]->stderr_bytes - before[i]->stderr_bytes;
      logged.push_back(stderr_growth / span);
      file_written.push_back(std::max(0.0, after[i]->written_bytes - before[i]->written_bytes - stderr_growth) / span);
    }
    std::printf("at rest (%.0f s, per member): CPU mean %.2f %% p95 %.2f %% max %.2f %% of one core\n", span, mean(cpu),
                quantile(cpu, 0.95), quantile(cpu, 1.0));
    std::printf("at rest, per member: UDP datagrams sent mean %.1f/s max %.1f/s\n", mean(datagrams),
                quantile(datagrams, 1.0));
    std::printf("at rest, per member: log lines mean %.0f bytes/s max %.0f; log file written mean %.0f bytes/s max %.0f\n",
                mean(logged), quantile(logged, 1.0), mean(file_written), quantile(file_written, 1.0));
    std::fflush(stdout);
  }

  Settings settings_;
  std::filesystem::path root_;
  std::optional<NetworkNamespace> hub_;
  std::unique_ptr<vez::fixtures::NetworkServer> server_;
  std::optional<vez::fixtures::FixtureProcess> relay_;
  std::string relay_endpoint_;
  std::unique_ptr<vez::fixtures::StunServer> stun_;
  std::vector<Member> members_;
  Clock::time_point last_join_{};
};

}  // namespace

int main(int argc, char** argv) {
  const auto settings = parse_settings(argc, argv);
  if (!settings) {
    std::fprintf(stderr, "usage: vez_mesh_bench N [--rest-seconds S] [--direct-limit S] [--pings K]  (2 <= N <= 250)\n");
    return 2;
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "bench-mesh: needs root (network namespaces, TUN devices)\n");
    return 2;
  }
  // A broken pipe to a driver that ended is an error value, not the end of the bench.
  ::signal(SIGPIPE, SIG_IGN);
  bool ok = false;
  {
    MeshBench bench(*settings);
    ok = bench.run();
  }
  return ok ? 0 : 1;
}
