#pragma once
// A network namespace of a test's own, as `ip netns` names it.
//
// - `create` makes a namespace with a name unique on the machine ("<prefix>-<pid>-<n>"), so tests
//   of several binaries may run in parallel, and brings its loopback up. Destroying the object
//   deletes the namespace (and every interface inside it).
// - `ip({...})` runs `ip -n <name> ...` with the arguments as given (no shell).
// - `run(fn)` runs fn on a new thread that has entered the namespace (setns) and waits for its
//   result. Sockets and TUN devices that fn opens belong to the namespace; files that fn reads
//   under /proc/thread-self/net describe it. Threads that fn starts inherit the namespace.
// - `start(fn)` does the same without waiting; the returned thread is joined on destruction.
// - `netns_unavailable()` says why namespaces cannot be used here (not root, no `ip`, no
//   /dev/net/tun when `need_tun`); `NetnsTest` is a fixture that skips with that reason and
//   otherwise gives each test a fresh namespace `ns()`.
// - `add_veth` joins two namespaces with a veth pair, addresses them and brings both ends up.
#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "vez/test_support/process.hpp"

namespace vez::test_support {

class NetworkNamespace {
 public:
  static std::expected<NetworkNamespace, std::string> create(std::string_view prefix = "vez");

  NetworkNamespace(NetworkNamespace&& other) noexcept;
  NetworkNamespace& operator=(NetworkNamespace&& other) noexcept;
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;
  ~NetworkNamespace();

  const std::string& name() const { return name_; }
  // The file that `setns` opens: /run/netns/<name>.
  std::string path() const;

  // `ip -n <name> <args...>`.
  ProcessResult ip(const std::vector<std::string>& args) const;
  // The same, recording a test failure (with the command and its output) when it does not exit 0.
  bool ip_ok(const std::vector<std::string>& args) const;
  // Any program inside the namespace: `ip netns exec <name> <argv...>`.
  ProcessResult exec(const std::vector<std::string>& argv,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // Enters the namespace on the calling thread (only for threads of one's own making).
  std::expected<void, std::string> enter_on_this_thread() const;

  template <typename F>
  std::invoke_result_t<F&> run(F fn) const {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      std::thread([&] {
        if (enter_or_fail()) fn();
      }).join();
    } else {
      std::optional<R> result;
      std::thread([&] {
        if (enter_or_fail()) result.emplace(fn());
      }).join();
      if (!result) return R{};
      return std::move(*result);
    }
  }

  std::jthread start(std::function<void()> fn) const;

 private:
  explicit NetworkNamespace(std::string name) : name_(std::move(name)) {}
  // Enters the namespace; on failure records a test failure and returns false.
  bool enter_or_fail() const;

  std::string name_;
};

std::optional<std::string> netns_unavailable(bool need_tun = false);

// The pair: `a_if` in `a` with `a_cidr`, `b_if` in `b` with `b_cidr` (e.g. "192.0.2.1/24").
std::expected<void, std::string> add_veth(const NetworkNamespace& a, const std::string& a_if,
                                          const std::string& a_cidr, const NetworkNamespace& b,
                                          const std::string& b_if, const std::string& b_cidr);

// A test with a fresh namespace of its own; skipped (with the reason) where namespaces are absent.
class NetnsTest : public ::testing::Test {
 protected:
  // Whether the tests of this fixture need /dev/net/tun as well.
  virtual bool needs_tun() const { return false; }
  void SetUp() override;
  void TearDown() override;

  const NetworkNamespace& ns() const { return *ns_; }

 private:
  std::optional<NetworkNamespace> ns_;
};

}  // namespace vez::test_support
