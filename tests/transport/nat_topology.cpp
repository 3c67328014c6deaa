#include "nat_topology.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace vez::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string join(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

}  // namespace

ProgramResult run_program(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  ProgramResult result;
  if (argv.empty()) return result;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    result.output = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return result;
  }

  const auto deadline = Clock::now() + timeout;
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;
    char chunk[4096];
    const ssize_t n = read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // every writer has closed: the program has ended
    result.output.append(chunk, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (timed_out) result.output += "\n[" + join(argv) + ": killed after the time-out]";
  return result;
}

NatTopology::NatTopology(Options options) : options_(std::move(options)) {
  static std::atomic<int> counter{0};
  const std::string suffix = std::to_string(getpid()) + "-" + std::to_string(++counter);
  client_ = "vez-natc-" + suffix;
  router_ = "vez-natr-" + suffix;
  public_ = "vez-natp-" + suffix;
  etc_folder_ = "/etc/netns/" + client_;
}

std::expected<std::unique_ptr<NatTopology>, std::string> NatTopology::create(Options options) {
  std::unique_ptr<NatTopology> topology(new NatTopology(std::move(options)));
  if (auto built = topology->build(); !built) return std::unexpected(built.error());
  return topology;
}

std::string NatTopology::client_address() const {
  return options_.lan_prefix + "." + std::to_string(options_.client_host);
}
std::string NatTopology::router_public_address() const { return options_.public_prefix + ".1"; }
std::string NatTopology::server_address(int i) const { return options_.public_prefix + "." + std::to_string(10 + i); }

std::expected<void, std::string> NatTopology::build() {
  // The client's name resolution files exist before the first `ip netns exec` of the client.
  std::error_code ec;
  std::filesystem::create_directories(etc_folder_, ec);
  if (ec) return std::unexpected("cannot create " + etc_folder_ + ": " + ec.message());
  {
    std::ofstream resolv(etc_folder_ + "/resolv.conf");
    resolv << "nameserver 127.0.0.1\noptions attempts:1 timeout:1\n";
  }
  if (auto hosts = write_hosts({}); !hosts) return hosts;

  const std::string lan_router = options_.lan_prefix + ".1";
  const std::string wan_router = router_public_address();
  std::vector<std::vector<std::string>> steps;
  for (const auto* ns : {&client_, &router_, &public_}) steps.push_back({"ip", "netns", "add", *ns});
  for (const auto* ns : {&client_, &router_, &public_}) steps.push_back({"ip", "-n", *ns, "link", "set", "lo", "up"});
  steps.push_back({"ip", "link", "add", "name", "lan0", "netns", client_, "type", "veth", "peer", "name", "lan0", "netns", router_});
  steps.push_back({"ip", "link", "add", "name", "wan0", "netns", router_, "type", "veth", "peer", "name", "wan0", "netns", public_});
  steps.push_back({"ip", "-n", client_, "addr", "add", client_address() + "/24", "dev", "lan0"});
  steps.push_back({"ip", "-n", client_, "link", "set", "lan0", "up"});
  steps.push_back({"ip", "-n", client_, "route", "add", "default", "via", lan_router});
  steps.push_back({"ip", "-n", router_, "addr", "add", lan_router + "/24", "dev", "lan0"});
  steps.push_back({"ip", "-n", router_, "addr", "add", wan_router + "/24", "dev", "wan0"});
  steps.push_back({"ip", "-n", router_, "link", "set", "lan0", "up"});
  steps.push_back({"ip", "-n", router_, "link", "set", "wan0", "up"});
  steps.push_back({"ip", "netns", "exec", router_, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
  for (int i = 0; i < 3; ++i) steps.push_back({"ip", "-n", public_, "addr", "add", server_address(i) + "/24", "dev", "wan0"});
  steps.push_back({"ip", "-n", public_, "link", "set", "wan0", "up"});

  for (std::size_t s = 0; s < steps.size(); ++s) {
    const ProgramResult r = run_program(steps[s]);
    if (r.exit_code != 0) return std::unexpected(join(steps[s]) + " failed: " + r.output);
    if (s < 3) created_.push_back(steps[s][3]);
  }

  // The router's translation of the client's datagrams on the public side.
  std::string rules =
      "table ip nat {\n"
      "  chain post {\n"
      "    type nat hook postrouting priority srcnat; policy accept;\n";
  if (options_.mapping == Mapping::PerDestination) {
    for (int i = 0; i < 3; ++i) {
      rules += "    oifname \"wan0\" ip daddr " + server_address(i) + " ip protocol udp snat to " + wan_router + ":" +
               std::to_string(mapped_port(i)) + "\n";
    }
  }
  rules += "    oifname \"wan0\" masquerade\n  }\n}\n";
  std::string rules_path = (std::filesystem::temp_directory_path() / "vez-nat-XXXXXX").string();
  const int fd = mkstemp(rules_path.data());
  if (fd < 0) return std::unexpected(std::string("mkstemp: ") + std::strerror(errno));
  const bool written = write(fd, rules.data(), rules.size()) == static_cast<ssize_t>(rules.size());
  close(fd);
  const ProgramResult r =
      written ? run_program({"ip", "netns", "exec", router_, "nft", "-f", rules_path}) : ProgramResult{};
  std::filesystem::remove(rules_path, ec);
  if (r.exit_code != 0) return std::unexpected("nft -f failed: " + r.output + "\n" + rules);
  return {};
}

std::expected<void, std::string> NatTopology::write_hosts(
    const std::vector<std::pair<std::string, std::string>>& lines) {
  const std::string path = etc_folder_ + "/hosts";
  std::ofstream hosts(path, std::ios::trunc);
  hosts << "127.0.0.1 localhost\n";
  for (const auto& [address, name] : lines) hosts << address << ' ' << name << '\n';
  hosts.close();
  if (!hosts) return std::unexpected("cannot write " + path);
  return {};
}

ProgramResult NatTopology::run_in_client(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) const {
  std::vector<std::string> full{"ip", "netns", "exec", client_};
  full.insert(full.end(), argv.begin(), argv.end());
  return run_program(full, timeout);
}

NatTopology::~NatTopology() {
  // Deleting a namespace deletes its veth ends, and with them their peers.
  for (const auto& ns : created_) run_program({"ip", "netns", "del", ns});
  std::error_code ec;
  std::filesystem::remove_all(etc_folder_, ec);
}

}  // namespace vez::testing
