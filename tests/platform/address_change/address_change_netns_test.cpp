#include "vez/platform/address_change.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <future>
#include <string>
#include <thread>

namespace vez {
namespace {

using namespace std::chrono_literals;

// Gives the loopback interface of this process's namespace the address 10.77.0.<host>; the old
// address goes, the new one comes.
void set_loopback_address(int host) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ASSERT_EQ(::inet_pton(AF_INET, ("10.77.0." + std::to_string(host)).c_str(), &address.sin_addr), 1);
  std::memcpy(&request.ifr_addr, &address, sizeof address);
  const int result = ::ioctl(fd, SIOCSIFADDR, &request);
  const int error = errno;
  ::close(fd);
  ASSERT_EQ(result, 0) << std::strerror(error);
}

// The whole test process moves into a fresh network namespace before any thread is started, so
// every thread it starts later (the blocking pool's among them) lives there too, and nothing
// another test does to its interfaces reaches this one.
class AddressChangeNetns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      skip_reason_ = "needs root to create a network namespace";
    } else if (::unshare(CLONE_NEWNET) != 0) {
      skip_reason_ = std::string("cannot create a network namespace: ") + std::strerror(errno);
    }
  }
  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
  }

  static inline std::string skip_reason_;
};

TEST_F(AddressChangeNetns, AddingAnAddressEndsTheWait) {
  auto subscription = AddressChangeSubscription::open();
  ASSERT_TRUE(subscription.has_value()) << subscription.error().message();
  set_loopback_address(1);
  EXPECT_FALSE(subscription->wait());

  set_loopback_address(2);  // the second change is seen by the same subscription
  EXPECT_FALSE(subscription->wait());
}

// The asynchronous wait runs on the blocking pool: the coroutine's own thread stays free while it
// waits, and the wait completes after a change.
TEST_F(AddressChangeNetns, AsynchronousWaitRunsOnTheBlockingPoolAndEndsOnAChange) {
  boost::asio::io_context io;
  boost::asio::thread_pool blocking_pool(1);
  std::promise<void> ended;
  boost::asio::co_spawn(io, wait_for_address_change(blocking_pool.get_executor()),
                        [&](std::exception_ptr) { ended.set_value(); });
  std::thread runner([&] { io.run(); });

  std::promise<void> io_free;
  boost::asio::post(io, [&] { io_free.set_value(); });
  EXPECT_EQ(io_free.get_future().wait_for(10s), std::future_status::ready)
      << "the wait blocked the coroutine's thread";

  // The pool thread may not have subscribed yet; change the address until the wait sees a change.
  std::future<void> done = ended.get_future();
  bool seen = false;
  for (int attempt = 0; attempt < 200 && !seen; ++attempt) {
    set_loopback_address(10 + attempt % 2);
    seen = done.wait_for(50ms) == std::future_status::ready;
  }
  EXPECT_TRUE(seen);
  if (!seen) set_loopback_address(20);  // give a pending wait one more chance to end
  runner.join();
  blocking_pool.join();
}

}  // namespace
}  // namespace vez
