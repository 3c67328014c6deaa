/*
 * Reports changes of the IPv4 address table through a netlink socket. open() joins the kernel's
 * notification group, so changes made between open() and wait() queue up in the socket and are not
 * missed. The subscription owns the descriptor, with -1 standing for none, and moving it hands the
 * descriptor over.
 */
#include "vez/platform/address_change.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

namespace vez {
namespace {

// Must be called before anything else can overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::expected<AddressChangeSubscription, std::error_code> AddressChangeSubscription::open() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::unexpected(last_error());
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    // Taken before the close, which may set errno itself.
    const std::error_code error = last_error();
    ::close(fd);
    return std::unexpected(error);
  }
  return AddressChangeSubscription(fd);
}

AddressChangeSubscription::AddressChangeSubscription(AddressChangeSubscription&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

AddressChangeSubscription& AddressChangeSubscription::operator=(AddressChangeSubscription&& other) noexcept {
  // Without this check a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

AddressChangeSubscription::~AddressChangeSubscription() {
  if (fd_ >= 0) ::close(fd_);
}

// Blocks until an address is added or removed, and tells only that something changed, not what.
// Several changes may be covered by one return, so callers should read the whole table again.
std::error_code AddressChangeSubscription::wait() {
  alignas(nlmsghdr) std::array<char, 32768> buffer;
  for (;;) {
    sockaddr_nl sender{};
    socklen_t sender_length = sizeof sender;
    const ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&sender), &sender_length);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) return {};  // notifications were dropped: there were changes
      return last_error();
    }
    if (sender.nl_pid != 0) continue;  // only the kernel speaks for the address table

    auto length = static_cast<unsigned int>(got);
    for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(message, length);
         message = NLMSG_NEXT(message, length)) {
      // One datagram can hold several messages; if none concerns an address, the outer loop waits
      // on.
      if (message->nlmsg_type == RTM_NEWADDR || message->nlmsg_type == RTM_DELADDR) return {};
    }
  }
}

}  // namespace vez
