// Linux: recvmmsg and sendmmsg, UDP_GRO on receive and UDP_SEGMENT on send; buffers forced with
// SO_RCVBUFFORCE / SO_SNDBUFFORCE where the process may (CAP_NET_ADMIN), else SO_RCVBUF /
// SO_SNDBUF, which the system caps at net.core.rmem_max / wmem_max.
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

#include "datagram_runs.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace vez::platform {
namespace {

// Sizes the stack arrays of both directions: a receive fills at most this many rooms, while a send
// loops until its datagrams are done.
constexpr std::size_t kMessagesPerCall = 64;
constexpr std::size_t kSegmentsPerMessage = 64;
// With 1200-byte datagrams this limit ends a run at 54 segments (64800 bytes), before the limit of
// 64 segments does.
constexpr std::size_t kLargestMessage = 65000;  // below the largest UDP payload, headers included

// Errors taken to mean that segmentation does not work at all here, unlike EINVAL and EMSGSIZE,
// which count against one size only.
bool is_gone(int error) { return error == ENOPROTOOPT || error == EOPNOTSUPP || error == EIO; }

// One buffer size: forced where the process may, else as far as the system lets it grow. True
// when forced.
bool set_buffer(int fd, int forced_option, int option, int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, forced_option, &bytes, sizeof bytes) == 0) return true;
  (void)::setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes);
  return false;
}

// Linux reports twice the size that was set, as it counts its own bookkeeping; 0 means the size
// could not be read.
int buffer_size(int fd, int option) {
  int bytes = 0;
  socklen_t length = sizeof bytes;
  if (::getsockopt(fd, SOL_SOCKET, option, &bytes, &length) != 0) return 0;
  return bytes;
}

}  // namespace

// No step here fails the call: a refused option only shows in the returned values, and `forced`
// needs both directions to have been forced.
SocketTuning tune_socket(NativeSocket fd, int buffer_bytes) {
  SocketTuning tuning;
  const bool receive_forced = set_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, buffer_bytes);
  const bool send_forced = set_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, buffer_bytes);
  tuning.forced = receive_forced && send_forced;
  tuning.receive_buffer = buffer_size(fd, SO_RCVBUF);
  tuning.send_buffer = buffer_size(fd, SO_SNDBUF);
  const int on = 1;
  // Once this is on, one receive may return several datagrams of a sender joined in one buffer, to
  // be split by `segment_size`.
  tuning.coalescing = ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  return tuning;
}

// A count of 0 without an error means that nothing was waiting. Only the first `n` rooms are
// written; the others keep their old contents.
ReceiveOutcome receive_datagrams(NativeSocket fd, std::span<DatagramRoom> rooms) {
  const std::size_t count = std::min(rooms.size(), kMessagesPerCall);
  std::array<mmsghdr, kMessagesPerCall> messages{};
  std::array<iovec, kMessagesPerCall> vectors{};
  // Room for the segment size of a joined run (UDP_GRO), per message.
  alignas(cmsghdr) std::array<std::array<char, CMSG_SPACE(sizeof(int))>, kMessagesPerCall> controls;
  for (std::size_t i = 0; i < count; ++i) {
    vectors[i] = iovec{rooms[i].room.data(), rooms[i].room.size()};
    msghdr& header = messages[i].msg_hdr;
    header.msg_iov = &vectors[i];
    header.msg_iovlen = 1;
    header.msg_name = rooms[i].source.data();
    // The capacity goes in; the kernel replaces it with the address's real length, which the
    // resize after the call uses.
    header.msg_namelen = static_cast<socklen_t>(rooms[i].source.capacity());
    header.msg_control = controls[i].data();
    header.msg_controllen = controls[i].size();
  }
  int n;
  do {
    // MSG_DONTWAIT keeps the call from blocking even on a blocking socket.
    n = ::recvmmsg(fd, messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return {0, std::error_code(errno, std::system_category())};
  }
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    DatagramRoom& room = rooms[i];
    msghdr& header = messages[i].msg_hdr;
    room.length = std::min<std::size_t>(messages[i].msg_len, room.room.size());
    // A datagram that was not joined is its own single segment. For a joined run the control
    // message below replaces this: length 3000 with segment size 1200 means datagrams of 1200,
    // 1200 and 600 bytes.
    room.segment_size = room.length;
    room.source.resize(header.msg_namelen);
    for (cmsghdr* control = CMSG_FIRSTHDR(&header); control != nullptr; control = CMSG_NXTHDR(&header, control)) {
      if (control->cmsg_level != SOL_UDP || control->cmsg_type != UDP_GRO) continue;
      int segment = 0;
      std::memcpy(&segment, CMSG_DATA(control), sizeof segment);
      if (segment > 0) room.segment_size = static_cast<std::size_t>(segment);
    }
  }
  return {static_cast<std::size_t>(n), {}};
}

// Returns how many datagrams from the front are dealt with, sent or failed; each of those has
// `error` set to 0 or to its errno. A smaller count than given means the socket would block, and
// the caller still holds the rest from that index on.
std::size_t send_datagrams(NativeSocket fd, std::span<DatagramToSend> datagrams, SendOffload& offload) {
  struct Message {
    std::size_t first;
    std::size_t count;
    bool segmented;
  };
  alignas(cmsghdr) std::array<std::array<char, CMSG_SPACE(sizeof(std::uint16_t))>, kMessagesPerCall> controls{};
  std::array<mmsghdr, kMessagesPerCall> headers{};
  std::array<iovec, kMessagesPerCall * kSegmentsPerMessage> vectors{};
  std::array<Message, kMessagesPerCall> messages{};

  std::size_t next = 0;
  bool group = offload.available();
  // Each pass builds its messages afresh from `next`, so a partial send, a refused size or the end
  // of grouping needs no repair of the arrays.
  while (next < datagrams.size()) {
    // Messages for the datagrams from `next` on: runs of equal size to one destination grouped.
    std::size_t count = 0;
    std::size_t vector_count = 0;
    std::size_t at = next;
    // Read again on each pass, because a refusal in the previous one may have changed it.
    const std::size_t too_large = offload.refused_size();
    while (at < datagrams.size() && count < kMessagesPerCall) {
      const std::size_t size = datagrams[at].bytes.size();
      const std::size_t run =
          group ? segment_run(datagrams, at, too_large, kSegmentsPerMessage, kLargestMessage) : 1;
      Message& message = messages[count];
      message = Message{at, run, run > 1};
      msghdr& header = headers[count].msg_hdr;
      // Clears control data that a segmented message of an earlier pass may have left in this
      // slot.
      header = msghdr{};
      header.msg_name = const_cast<sockaddr*>(datagrams[at].destination.data());
      header.msg_namelen = static_cast<socklen_t>(datagrams[at].destination.size());
      // The vectors of all messages lie end to end; 64 messages of at most 64 segments cannot
      // overrun the array.
      header.msg_iov = &vectors[vector_count];
      header.msg_iovlen = run;
      for (std::size_t k = 0; k < run; ++k) {
        const auto& bytes = datagrams[at + k].bytes;
        vectors[vector_count++] = iovec{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
      }
      if (message.segmented) {
        header.msg_control = controls[count].data();
        header.msg_controllen = controls[count].size();
        cmsghdr* control = CMSG_FIRSTHDR(&header);
        control->cmsg_level = SOL_UDP;
        control->cmsg_type = UDP_SEGMENT;
        control->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        // Fits 16 bits: a run of two or more holds at most kLargestMessage bytes in all.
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
    if (n < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) return next;
      // sendmmsg fails only when its first message does. A failure further on shows as a short
      // count, and that message comes first in the next pass.
      const Message& failed = messages[0];
      if (failed.segmented) {
        // Send this run again without segmentation; stop grouping where the kernel or path refuses.
        if (is_gone(error)) {
          offload.give_up();
          group = false;
          continue;
        }
        if (error == EINVAL || error == EMSGSIZE) {
          // `next` stays put, so the same datagrams are grouped again. The loop moves on only
          // because segment_run returns 1 for sizes from the refused one up.
          offload.refuse_size(datagrams[failed.first].bytes.size());
          continue;
        }
      }
      // Marks the failed message's datagrams and steps over them, so that one bad destination does
      // not hold up those behind it.
      for (std::size_t k = 0; k < failed.count; ++k) datagrams[failed.first + k].error = error;
      next = failed.first + failed.count;
      continue;
    }
    for (int i = 0; i < n; ++i) {
      const Message& sent = messages[static_cast<std::size_t>(i)];
      for (std::size_t k = 0; k < sent.count; ++k) datagrams[sent.first + k].error = 0;
    }
    const Message& last = messages[static_cast<std::size_t>(n) - 1];
    // `count` was at least 1, so `n` is too. If messages of 54, 1 and 10 datagrams were built and
    // `n` is 2, `next` moves on by 55.
    next = last.first + last.count;
  }
  return next;
}

// The copy refers to the same open socket, so options and shutdown act on both, but each
// descriptor must be closed on its own. It is not inherited across exec.
std::optional<NativeSocket> duplicate_socket(NativeSocket fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::nullopt;
  return copy;
}

void close_socket(NativeSocket fd) { ::close(fd); }

}  // namespace vez::platform
