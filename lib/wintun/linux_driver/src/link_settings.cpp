/*
 * Builds one RTM_SETLINK message on the stack, sends it over a netlink socket opened for this call
 * alone, and turns the kernel's answer into the returned errno value.
 */
#include "link_settings.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vez::platform {

int set_link_settings(unsigned interface_index, const std::string& alias, std::uint32_t queue_length) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return errno;

  struct {
    nlmsghdr header;
    ifinfomsg info;
    char attributes[512];
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  request.header.nlmsg_type = RTM_SETLINK;
  // NLM_F_ACK asks for an answer on success too; without it the recv below would keep waiting
  // after a change that worked.
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  request.header.nlmsg_seq = 1;
  request.info.ifi_family = AF_UNSPEC;
  request.info.ifi_index = static_cast<int>(interface_index);

  // nlmsg_len doubles as the write position: it starts at 32, a 5-byte alias (rta_len 9, padded to
  // 12) moves it to 44, and the queue length's 8 bytes to 52. Nothing here checks the room, so
  // both attributes must fit in the 512 bytes.
  const auto add_attribute = [&](unsigned short type, const void* data, std::size_t size) {
    auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
    attribute->rta_type = type;
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    std::memcpy(RTA_DATA(attribute), data, size);
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
  };
  add_attribute(IFLA_IFALIAS, alias.data(), alias.size());
  add_attribute(IFLA_TXQLEN, &queue_length, sizeof queue_length);

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  int result = 0;
  if (sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    // Kept at once, since close may overwrite errno.
    result = errno;
  } else {
    char answer[1024];
    const ssize_t n = recv(fd, answer, sizeof answer, 0);
    if (n < 0) {
      result = errno;
    } else {
      const auto* reply = reinterpret_cast<const nlmsghdr*>(answer);
      if (NLMSG_OK(reply, static_cast<unsigned>(n)) && reply->nlmsg_type == NLMSG_ERROR) {
        // An acknowledgement is an NLMSG_ERROR message with error 0; a refusal carries a negative
        // errno, so -ENODEV comes back as ENODEV.
        result = -reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(reply))->error;
      } else {
        result = EPROTO;
      }
    }
  }
  close(fd);
  return result;
}

}  // namespace vez::platform
