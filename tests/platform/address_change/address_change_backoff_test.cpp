#include "vez/platform/address_change.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>

namespace vez {
namespace {

// With no descriptor left for the netlink socket every wait fails at once; each must still hold
// back before it reports, or a caller that loops on it would spin.
TEST(AddressChange, PersistentErrorHoldsBackBeforeEachReport) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const int lowest_free = ::dup(STDIN_FILENO);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit none_left = old;
  none_left.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none_left), 0);

  const auto opened = AddressChangeSubscription::open();
  const auto start = std::chrono::steady_clock::now();
  wait_for_address_change_blocking();
  wait_for_address_change_blocking();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);

  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), std::errc::too_many_files_open);
  EXPECT_GE(elapsed, 2 * kAddressChangeErrorBackoff);
}

}  // namespace
}  // namespace vez
