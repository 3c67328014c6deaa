/*
 * Creates Linux network namespaces through the ip program and ties each one's life to an object
 * that deletes it when destroyed. Commands reach a namespace by its name, through ip's own
 * options, while code of the test enters it by switching a single thread with setns, which leaves
 * the process's other threads where they were. Pairs of namespaces are joined by veth links, and
 * the test fixture skips its test where the system lacks what this needs.
 */
#include "vez/test_support/network_namespace.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace vez::test_support {

std::expected<NetworkNamespace, std::string> NetworkNamespace::create(std::string_view prefix) {
  static std::atomic<unsigned> counter{0};
  // With the prefix "vez", process 4711 makes vez-4711-0, then vez-4711-1: the pid separates
  // processes running at once, the counter the namespaces within one.
  std::string name = std::string(prefix) + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  auto added = run_process({"ip", "netns", "add", name});
  if (!added.ok()) return std::unexpected("ip netns add " + name + ": " + added.output);
  // The object owns the namespace from here on, so a failure to bring lo up deletes it again on
  // return.
  NetworkNamespace ns(std::move(name));
  auto lo = ns.ip({"link", "set", "lo", "up"});
  if (!lo.ok()) return std::unexpected("ip link set lo up: " + lo.output);
  return ns;
}

// An empty name marks an object that owns nothing, so a namespace that was moved is still deleted
// only once.
NetworkNamespace::NetworkNamespace(NetworkNamespace&& other) noexcept : name_(std::exchange(other.name_, {})) {}

NetworkNamespace& NetworkNamespace::operator=(NetworkNamespace&& other) noexcept {
  if (this != &other) {
    if (!name_.empty()) run_process({"ip", "netns", "del", name_});
    name_ = std::exchange(other.name_, {});
  }
  return *this;
}

NetworkNamespace::~NetworkNamespace() {
  if (!name_.empty()) run_process({"ip", "netns", "del", name_});
}

std::string NetworkNamespace::path() const { return "/run/netns/" + name_; }

ProcessResult NetworkNamespace::ip(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"ip", "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv);
}

bool NetworkNamespace::ip_ok(const std::vector<std::string>& args) const {
  auto result = ip(args);
  if (!result.ok()) {
    ADD_FAILURE() << "ip -n " << name_ << " " << command_text(args) << " exited " << result.exit_code << ": "
                  << result.output;
  }
  return result.ok();
}

ProcessResult NetworkNamespace::exec(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) const {
  std::vector<std::string> full{"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return run_process(full, timeout);
}

std::expected<void, std::string> NetworkNamespace::enter_on_this_thread() const {
  const int fd = open(path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("open " + path() + ": " + std::strerror(errno));
  const int entered = setns(fd, CLONE_NEWNET);
  // Kept before close, which may overwrite errno.
  const int error = errno;
  close(fd);
  if (entered != 0) return std::unexpected("setns " + path() + ": " + std::strerror(error));
  return {};
}

bool NetworkNamespace::enter_or_fail() const {
  auto entered = enter_on_this_thread();
  if (!entered) ADD_FAILURE() << entered.error();
  return entered.has_value();
}

// The thread holds a pointer to this object, which must stay alive and unmoved until the thread
// has entered. If entering fails, the test records a failure and fn is not run.
std::jthread NetworkNamespace::start(std::function<void()> fn) const {
  return std::jthread([this, fn = std::move(fn)] {
    if (enter_or_fail()) fn();
  });
}

std::optional<std::string> netns_unavailable(bool need_tun) {
  if (geteuid() != 0) return "network namespaces need root";
  if (need_tun && access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun is not usable here";
  auto ip = run_process({"ip", "-V"});
  if (!ip.ok()) return "the ip program (iproute2) is missing";
  return std::nullopt;
}

// Both ends are created directly inside their namespaces, so neither name appears in the caller's
// own. The first failing step ends the work, and what earlier steps made stays in place.
std::expected<void, std::string> add_veth(const NetworkNamespace& a, const std::string& a_if,
                                          const std::string& a_cidr, const NetworkNamespace& b,
                                          const std::string& b_if, const std::string& b_cidr) {
  const std::vector<std::vector<std::string>> steps{
      {"ip", "link", "add", "name", a_if, "netns", a.name(), "type", "veth", "peer", "name", b_if, "netns", b.name()},
      {"ip", "-n", a.name(), "addr", "add", a_cidr, "dev", a_if},
      {"ip", "-n", b.name(), "addr", "add", b_cidr, "dev", b_if},
      {"ip", "-n", a.name(), "link", "set", a_if, "up"},
      {"ip", "-n", b.name(), "link", "set", b_if, "up"},
  };
  for (const auto& step : steps) {
    auto r = run_process(step);
    if (!r.ok()) return std::unexpected(command_text(step) + ": " + r.output);
  }
  return {};
}

void NetnsTest::SetUp() {
  if (auto why = netns_unavailable(needs_tun())) GTEST_SKIP() << *why;
  auto created = NetworkNamespace::create();
  ASSERT_TRUE(created.has_value()) << created.error();
  ns_.emplace(std::move(*created));
}

// After a SetUp that skipped or failed, ns_ is empty and this does nothing.
void NetnsTest::TearDown() { ns_.reset(); }

}  // namespace vez::test_support
