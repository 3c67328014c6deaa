/*
 * Moves batches of UDP datagrams through recvmmsg and sendmmsg, with the message headers built in
 * fixed arrays on the stack. Sending works in rounds: it groups datagrams from the first unhandled
 * one into messages, hands them to the kernel, records outcomes and moves on past what was
 * handled. When the kernel refuses a grouped message, the same datagrams are built again with less
 * grouping. What was learned from such refusals is kept in two atomics shared by all sockets and
 * threads of the process.
 */
#include "vez/platform/udp_batch.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>

#ifndef UDP_SEGMENT
// For system headers that lack the name; whether the running kernel knows the option shows when
// sending.
#define UDP_SEGMENT 103
#endif

namespace vez::platform {
namespace {

// Sizes the arrays below, so it also bounds their stack use; longer batches to send take several
// rounds.
constexpr std::size_t kMessagesPerCall = 64;
constexpr std::size_t kSegmentsPerMessage = 64;
constexpr std::size_t kLargestMessage = 65000;  // below the largest UDP payload, headers included

// Segmentation offload is given up for good when the kernel lacks it; datagrams of at least
// `segmented_too_large` bytes are no longer grouped once the path refused such a segment size.
std::atomic<bool> segmentation_available{true};
std::atomic<std::size_t> segmented_too_large{std::numeric_limits<std::size_t>::max()};

// Errors taken to mean that segmentation does not work at all, unlike EINVAL and EMSGSIZE, which
// are laid to the segment size.
bool is_gone(int error) { return error == ENOPROTOOPT || error == EOPNOTSUPP || error == EIO; }

}  // namespace

ReceiveOutcome receive_datagrams(int fd, std::span<DatagramRoom> rooms) {
  // Rooms beyond the first 64 are left untouched; a caller with more calls again.
  const std::size_t count = std::min(rooms.size(), kMessagesPerCall);
  std::array<mmsghdr, kMessagesPerCall> messages{};
  std::array<iovec, kMessagesPerCall> vectors{};
  for (std::size_t i = 0; i < count; ++i) {
    vectors[i] = iovec{rooms[i].room.data(), rooms[i].room.size()};
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_name = rooms[i].source.data();
    // On input this is the room for the address; the kernel overwrites it with the address's real
    // length, which the resize below takes over.
    messages[i].msg_hdr.msg_namelen = static_cast<socklen_t>(rooms[i].source.capacity());
  }
  int n;
  do {
    n = ::recvmmsg(fd, messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return {0, std::error_code(errno, std::system_category())};
  }
  for (int i = 0; i < n; ++i) {
    // A datagram of 150 bytes in a room of 100 gives a length of 100; the rest of it is lost.
    rooms[static_cast<std::size_t>(i)].length = std::min<std::size_t>(messages[static_cast<std::size_t>(i)].msg_len,
                                                                      rooms[static_cast<std::size_t>(i)].room.size());
    rooms[static_cast<std::size_t>(i)].source.resize(messages[static_cast<std::size_t>(i)].msg_hdr.msg_namelen);
  }
  return {static_cast<std::size_t>(n), {}};
}

std::size_t send_datagrams(int fd, std::span<DatagramToSend> datagrams) {
  // Leads from a header's index back to the datagrams it carries, so that outcomes can be written
  // to them.
  struct Message {
    std::size_t first;
    std::size_t count;
    bool segmented;
  };
  alignas(cmsghdr) std::array<std::array<char, CMSG_SPACE(sizeof(std::uint16_t))>, kMessagesPerCall> controls{};
  std::array<mmsghdr, kMessagesPerCall> headers{};
  // Each datagram takes one vector, and a message holds at most 64, so 64 * 64 vectors cover the
  // fullest round.
  std::array<iovec, kMessagesPerCall * kSegmentsPerMessage> vectors{};
  std::array<Message, kMessagesPerCall> messages{};

  std::size_t next = 0;
  bool group = segmentation_available.load(std::memory_order_relaxed);
  // `next` moves only past handled datagrams. A `continue` that leaves it alone builds the same
  // datagrams again under the new grouping limits.
  while (next < datagrams.size()) {
    // Messages for the datagrams from `next` on: runs of equal size to one destination grouped.
    std::size_t count = 0;
    std::size_t vector_count = 0;
    std::size_t at = next;
    // Read anew each round, so a size refused in the last round already counts in this one.
    const std::size_t too_large = segmented_too_large.load(std::memory_order_relaxed);
    while (at < datagrams.size() && count < kMessagesPerCall) {
      const std::size_t size = datagrams[at].bytes.size();
      std::size_t run = 1;
      // Sizes 1200, 1200, 1200, 500, 1200 to one destination make a run of four and then a message
      // of its own for the fifth. With 1200 bytes each, a run ends at 54 datagrams (64800 bytes),
      // before the limit of 64 segments.
      if (group && size > 0 && size < too_large) {
        std::size_t total = size;
        while (at + run < datagrams.size() && run < kSegmentsPerMessage &&
               datagrams[at + run].destination == datagrams[at].destination &&
               datagrams[at + run].bytes.size() <= size && datagrams[at + run].bytes.size() > 0 &&
               total + datagrams[at + run].bytes.size() <= kLargestMessage) {
          total += datagrams[at + run].bytes.size();
          const bool shorter = datagrams[at + run].bytes.size() < size;
          ++run;
          if (shorter) break;  // only the last segment may be shorter
        }
      }
      Message& message = messages[count];
      message = Message{at, run, run > 1};
      msghdr& header = headers[count].msg_hdr;
      // Clears what an earlier round left, above all a control pointer that would make a single
      // datagram a segmented one.
      header = msghdr{};
      header.msg_name = const_cast<sockaddr*>(datagrams[at].destination.data());
      header.msg_namelen = static_cast<socklen_t>(datagrams[at].destination.size());
      header.msg_iov = &vectors[vector_count];
      header.msg_iovlen = run;
      for (std::size_t k = 0; k < run; ++k) {
        const auto& bytes = datagrams[at + k].bytes;
        vectors[vector_count++] = iovec{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
      }
      if (message.segmented) {
        header.msg_control = controls[count].data();
        // The length must be set before CMSG_FIRSTHDR, which gives null when the control area is
        // too short.
        header.msg_controllen = controls[count].size();
        cmsghdr* control = CMSG_FIRSTHDR(&header);
        control->cmsg_level = SOL_UDP;
        control->cmsg_type = UDP_SEGMENT;
        control->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        // Fits 16 bits, since a run of two or more stays within kLargestMessage in total.
        const auto segment = static_cast<std::uint16_t>(size);
        std::memcpy(CMSG_DATA(control), &segment, sizeof segment);
      }
      at += run;
      ++count;
    }

    int n;
    do {
      n = ::sendmmsg(fd, headers.data(), static_cast<unsigned>(count), 0);
    } while (n < 0 && errno == EINTR);
    // sendmmsg fails only when its first message does. A later failure shows as a smaller count,
    // and that message comes first in the next round, so the error belongs to messages[0].
    if (n < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) return next;
      const Message& failed = messages[0];
      if (failed.segmented) {
        // Send this run again without segmentation; stop grouping where the kernel or path refuses.
        if (is_gone(error)) {
          segmentation_available.store(false, std::memory_order_relaxed);
          group = false;
          continue;
        }
        if (error == EINVAL || error == EMSGSIZE) {
          // If a segment size of 1400 is refused, the limit becomes 1400: datagrams of 1400 bytes
          // then go singly while those of 1200 are still grouped. The exchange only lowers the
          // limit, and a failed one reloads `current`, so a smaller value from another thread
          // stays.
          std::size_t current = segmented_too_large.load(std::memory_order_relaxed);
          const std::size_t size = datagrams[failed.first].bytes.size();
          while (size < current && !segmented_too_large.compare_exchange_weak(current, size)) {
          }
          continue;
        }
      }
      // Any other error is final for this message: all its datagrams get it, and sending goes on
      // behind them, so one bad destination does not hold up the rest.
      for (std::size_t k = 0; k < failed.count; ++k) datagrams[failed.first + k].error = error;
      next = failed.first + failed.count;
      continue;
    }
    for (int i = 0; i < n; ++i) {
      const Message& sent = messages[static_cast<std::size_t>(i)];
      for (std::size_t k = 0; k < sent.count; ++k) datagrams[sent.first + k].error = 0;
    }
    // Each round builds at least one message, so n is at least 1 here. If 10 of 64 messages went
    // out, the next round starts after the tenth.
    const Message& last = messages[static_cast<std::size_t>(n) - 1];
    next = last.first + last.count;
  }
  return next;
}

int duplicate_descriptor(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

}  // namespace vez::platform
