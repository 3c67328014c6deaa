// Runs the client's STUN steps the way a join does, with the built-in STUN servers, and prints what
// they found, one "key=value" line each:
//   local=<address:port>     the transport's local endpoint
//   public=<address:port>    discover_public_endpoint (or the error's diagnostic form)
//   nat_type=<text>          the NAT detection's cells, once it has filled them
//   is_cgnat=<true|false>
// The namespace tests run it inside a client namespace (`ip netns exec`, which applies that
// namespace's hosts file, where the built-in names point at test servers).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "vez/state/app_state.hpp"
#include "vez/runtime/nat_detection_task.hpp"
#include "vez/transport/stun_client.hpp"
#include "vez/transport/udp_transport.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string text_of(const vez::Endpoint& e) { return e.address().to_string() + ":" + std::to_string(e.port()); }

vez::Task<int> probe() {
  auto executor = co_await asio::this_coro::executor;
  auto bound = co_await vez::UdpTransport::bind(0);
  if (!bound) {
    std::printf("bind=%s\n", fmt::format("{:?}", bound.error()).c_str());
    co_return 1;
  }
  auto transport = *bound;
  auto local = transport->local_endpoint();
  std::printf("local=%s\n", local ? text_of(*local).c_str() : fmt::format("{:?}", local.error()).c_str());

  auto discovered = co_await vez::discover_public_endpoint(transport);
  std::printf("public=%s\n", discovered ? text_of(*discovered).c_str() : fmt::format("{:?}", discovered.error()).c_str());

  const vez::AppState state = vez::AppState::in_folder(std::filesystem::temp_directory_path());
  vez::start_nat_detection(executor, transport, state);
  asio::steady_timer timer(executor);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!vez::copy_of(state.nat_type) && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(10ms);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  const auto nat_type = vez::copy_of(state.nat_type);
  const auto is_cgnat = vez::copy_of(state.is_cgnat);
  std::printf("nat_type=%s\n", nat_type ? nat_type->c_str() : "(empty)");
  std::printf("is_cgnat=%s\n", is_cgnat ? (*is_cgnat ? "true" : "false") : "(empty)");
  std::fflush(stdout);
  transport->close();
  co_return nat_type ? 0 : 1;
}

}  // namespace

int main() {
  asio::io_context context;
  auto result = asio::co_spawn(context, probe(), asio::use_future);
  std::vector<std::thread> runners;
  for (int i = 0; i < 2; ++i) runners.emplace_back([&] { context.run(); });
  const int code = result.get();
  context.stop();
  for (auto& r : runners) r.join();
  return code;
}
