#pragma once
// Waiting until an IPv4 address of any interface of this computer is added or removed, from the
// kernel's rtnetlink notifications (group RTMGRP_IPV4_IFADDR).
//
// The wait blocks its thread and cannot be cancelled: a wait still pending when the VPN stops
// holds its thread until the next change. The asynchronous form runs it on a blocking pool.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <system_error>

namespace vez {

// A wait that meets an error holds back this long before it reports, so that a persistent error
// (no netlink socket, say) cannot turn the caller's loop into a tight loop of "changes".
inline constexpr std::chrono::seconds kAddressChangeErrorBackoff{1};

// A subscription to the IPv4 address notifications; changes after open() are seen.
class AddressChangeSubscription {
 public:
  static std::expected<AddressChangeSubscription, std::error_code> open();

  AddressChangeSubscription(AddressChangeSubscription&& other) noexcept;
  AddressChangeSubscription& operator=(AddressChangeSubscription&& other) noexcept;
  AddressChangeSubscription(const AddressChangeSubscription&) = delete;
  AddressChangeSubscription& operator=(const AddressChangeSubscription&) = delete;
  ~AddressChangeSubscription();

  // Blocks until an IPv4 address is added or removed (or notifications were lost because too many
  // came at once, which also means changes). An error ends the wait with that error.
  std::error_code wait();

 private:
  explicit AddressChangeSubscription(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Subscribes and waits for the next change. An error counts as a change, but only after
// kAddressChangeErrorBackoff.
void wait_for_address_change_blocking();

// Runs wait_for_address_change_blocking on `blocking_pool` and completes when it has returned.
boost::asio::awaitable<void> wait_for_address_change(boost::asio::any_io_executor blocking_pool);

}  // namespace vez
