// A Wintun-compatible driver library over Linux TUN devices (/dev/net/tun, IFF_TUN | IFF_NO_PI).
//
// An adapter is a TUN interface held open by the adapter's descriptor: its kernel name is derived
// from the adapter's name (see tun_interface_name.hpp) and the full name is set as its alias. The
// device may have several queues (IFF_MULTI_QUEUE), so that several sessions of one adapter read
// at once, each the packets of its own flows (see queue_steering.hpp): the first session reads and
// writes IP packets on a non-blocking duplicate of the adapter's descriptor (the device's first
// queue), every session started while it runs attaches a queue of its own, and the first queue is
// detached while no session reads it, so that no flow is steered where nobody reads. A device the
// kernel gives one queue only has every session read it through a duplicate. A session's
// read-wait event is an epoll descriptor watching the TUN descriptor and the session's end event:
// it is readable (level-triggered) exactly while a packet waits or the session has ended, so a
// thread waiting on it wakes straight from the kernel, with no thread of our own in between.
// Ending a session signals the end event, so a thread waiting on the read-wait event wakes.
//
// The device takes the kernel's segmentation offload (virtio-net headers, TCP/IPv4 and, where the
// kernel has it, UDP segmentation, and checksums left to the device): one read may give a TCP
// super-packet, or a UDP one from a program that sends with UDP_SEGMENT, which the session cuts
// into the very packets the kernel would have sent without the offload (see tcp_segments.hpp and
// udp_segments.hpp) and hands out one by one, and a checksum left to the device is filled in
// before the packet is handed out. Packets handed out and taken in are therefore plain, complete
// IP packets, as without the offload; only fewer reads are needed for a stream.
//
// Packets sent go into the session's send ring, and the session's device writer (a thread of the
// session's own, as the kernel side of a ring-based driver) writes them to the device in the order
// they were sent. It takes every packet the ring holds at once and writes each run of consecutive
// segments of one TCP stream, and each run of datagrams of one UDP flow, as one super-packet (see
// tcp_coalesce.hpp and udp_coalesce.hpp), so the kernel's network stack takes the run in one
// write; every other packet is written as it is. A sender does not wait for the device: it only
// wakes the writer when that sleeps. While the ring holds kMostQueuedSends packets a sender waits
// for the writer to take them, as a write to the device would have taken its time. A packet that
// nothing is likely to join, sent while the ring is empty and the device idle, is written at once
// by the sender itself: a ping, an acknowledgement, the end of a request or a lone datagram costs
// no wake-up and no wait for the writer, and the order stays as sent because nothing was waiting
// before it. Likely to be joined are a TCP segment that more of its stream may follow, and a UDP
// datagram that comes within kUdpStreamGap of the one before it of the same flow (a stream: the
// datagrams of a burst go to the writer, which takes them in runs). Ending the session writes what
// the ring still holds and ends the writer.
//
// A device deleted under a session (`ip link del`, as an adapter disabled or removed) leaves the
// descriptor in a bad state: reads and writes fail with EBADFD. A receive passes that error on (the
// counterpart of Wintun's end of file); a write that meets it is not logged, and from then on
// allocating a send packet fails with EBADFD too.
#include <fcntl.h>
#include <net/if.h>
// After <net/if.h>: <linux/if_tun.h> only needs the ioctl numbers and flags.
#include <linux/if_tun.h>
#include <sys/uio.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>
#include <type_traits>

#include "link_settings.hpp"
#include "queue_steering.hpp"
#include "tcp_coalesce.hpp"
#include "tcp_segments.hpp"
#include "udp_coalesce.hpp"
#include "udp_segments.hpp"
#include "vez/wintun/tun_interface_name.hpp"
#include "vez/wintun/wide_text.hpp"
#include "vez/wintun/wintun_abi.h"

#define WINTUN_EXPORT extern "C" __attribute__((visibility("default")))

struct WintunAdapter {
  int fd = -1;
  bool offload = false;      // reads and writes carry a virtio-net header
  bool udp_offload = false;  // and the device takes UDP segmentation too
  bool multi_queue = false;  // sessions after the first attach queues of their own
  unsigned index = 0;
  // Whether a session reads the device's first queue (the adapter's descriptor), and whether that
  // queue is attached; under `queue_mutex`.
  std::mutex queue_mutex;
  bool first_queue_taken = false;
  bool first_queue_attached = true;
  std::string interface_name;
  std::string alias;
};

struct WintunSession {
  WintunAdapter* adapter = nullptr;
  bool on_first_queue = false;  // reads the adapter's own queue, which it gives back at its end
  int fd = -1;          // the session's queue of the device (or the adapter's descriptor, duplicated), non-blocking
  bool offload = false;  // as the adapter
  bool udp_offload = false;
  int read_event = -1;  // epoll over `fd` and `end_event`: readable while a receive may find a packet
  int end_event = -1;   // signalled when the session ends
  std::uint32_t capacity = 0;
  std::atomic<std::uint64_t> send_room_used{0};
  // One receive block kept for reuse, so that a steady stream of packets allocates nothing.
  // Null while a packet handed out lives in it; a receive that finds it taken allocates its own.
  std::atomic<std::uint8_t*> spare_block{nullptr};
  std::uint8_t* own_block = nullptr;  // the reused block itself, freed with the session
  // Send blocks that fit a packet of up to kPooledSendSize bytes, kept for reuse (at most
  // kMostSpareSendBlocks); larger packets get a block of their own.
  std::mutex spare_send_mutex;
  std::vector<std::uint8_t*> spare_send_blocks;
  // The send ring: packets sent and not yet taken by the device writer, in order.
  std::mutex send_mutex;
  std::condition_variable send_work;  // the writer waits on it for packets
  std::condition_variable send_room;  // senders wait on it while the ring is full
  std::vector<std::uint8_t*> queued_sends;
  bool writer_sleeping = false;  // a sender must wake it
  bool device_busy = false;      // the writer or a sender is writing to the device
  int senders_waiting = 0;
  bool ending = false;
  // The device has gone (a write failed with EBADFD): nothing can be sent through it again.
  std::atomic<bool> device_gone{false};
  // The flow and time of the last UDP datagram sent: the next one of the same flow soon after it
  // goes to the writer.
  vez::driver::UdpFlow last_udp_flow;
  std::chrono::steady_clock::time_point last_udp_sent;
  std::thread writer;
  // A TCP or UDP super-packet being handed out segment by segment; guarded by `receive_mutex`,
  // which every receive holds.
  std::mutex receive_mutex;
  std::vector<std::uint8_t> super;
  bool super_is_udp = false;
  std::size_t super_headers = 0;
  std::size_t super_segment_size = 0;
  std::size_t super_next = 0;   // the next segment to hand out
  std::size_t super_count = 0;  // 0: none pending
};

namespace {

std::atomic<WINTUN_LOGGER_CALLBACK> logger{nullptr};

// The kernel's virtio-net header in front of every packet read or written with IFF_VNET_HDR (as in
// <linux/virtio_net.h>, which does not compile as C++), in the machine's byte order.
struct VirtioNetHeader {
  std::uint8_t flags;
  std::uint8_t gso_type;
  std::uint16_t hdr_len;
  std::uint16_t gso_size;
  std::uint16_t csum_start;
  std::uint16_t csum_offset;
};
static_assert(sizeof(VirtioNetHeader) == 10);
constexpr std::uint8_t kNeedsChecksum = 1;
constexpr std::uint8_t kGsoNone = 0;
constexpr std::uint8_t kGsoTcpV4 = 1;
constexpr std::uint8_t kGsoUdpL4 = 5;
constexpr std::uint8_t kGsoEcn = 0x80;
// UDP segmentation for TUN devices (Linux 6.2), in case <linux/if_tun.h> is older than that.
constexpr unsigned long kTunUdpSegmentation4 = 0x20;  // TUN_F_USO4
constexpr unsigned long kTunUdpSegmentation6 = 0x40;  // TUN_F_USO6

// Every packet handed out carries its size in front of it.
struct PacketHeader {
  std::uint32_t size;
  std::uint32_t reserved;
};

constexpr std::size_t kPooledSendSize = 4096 - sizeof(PacketHeader);
constexpr std::size_t kMostSpareSendBlocks = 1024;
// The send ring's packets at most before a sender waits: enough for several joined runs, few
// enough that the queue in front of the device stays a few milliseconds long under a TCP stream
// (1024 let a stream keep about 1.4 MB waiting here, and every ping behind it).
constexpr std::size_t kMostQueuedSends = 256;
// A UDP datagram sent within this time of the one before it of the same flow is taken for part of
// a stream (1000 datagrams a second or more) and goes to the writer, to be joined with the next.
constexpr std::chrono::microseconds kUdpStreamGap{1000};

std::uint64_t windows_time_now() {
  // 100 ns intervals since 1601-01-01.
  constexpr std::uint64_t kUnixEpochIn1601 = 116444736000000000ull;
  auto since_unix = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return kUnixEpochIn1601 + static_cast<std::uint64_t>(since_unix.count()) / 100;
}

void log(WINTUN_LOGGER_LEVEL level, const std::string& message) {
  auto callback = logger.load();
  if (callback == nullptr) return;
  const int saved = errno;
  auto wide = vez::wide_text::from_utf8(message);
  callback(level, windows_time_now(), reinterpret_cast<const WINTUN_CHAR*>(wide.c_str()));
  errno = saved;
}

void signal(int event) {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = write(event, &one, sizeof one);
}

// A receive block goes back to the session's spare place when it came from there.
void give_back_block(WintunSession* session, std::uint8_t* block) {
  if (block == session->own_block) {
    session->spare_block.store(block);
  } else {
    std::free(block);
  }
}

// The packets the kernel queues on the device for our reads (its transmit queue). The kernel's
// default of 500 overflows during the bursts a TCP sender makes while the session is busy, and a
// packet that finds the queue full is lost.
constexpr std::uint32_t kDeviceQueueLength = 1000;

// How long a name still being torn down is waited for: 150 x 20 ms.
constexpr int kBusyNameAttempts = 150;
constexpr std::chrono::milliseconds kBusyNamePause{20};

void close_if_open(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Makes `fd` a queue of the interface (creating the interface when there is none); 0 or errno.
int set_interface(int fd, const std::string& interface_name, bool multi_queue) {
  ifreq request{};
  request.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | IFF_VNET_HDR | (multi_queue ? IFF_MULTI_QUEUE : 0));
  std::strncpy(request.ifr_name, interface_name.c_str(), IFNAMSIZ - 1);
  return ioctl(fd, TUNSETIFF, &request) == 0 ? 0 : errno;
}

// The identity of a network namespace descriptor.
ino_t namespace_of(int fd) {
  struct stat about{};
  return fstat(fd, &about) == 0 ? about.st_ino : 0;
}

// Opens /dev/net/tun in the device's network namespace (a TUN descriptor looks its device up in
// the namespace it was opened in), entering it for the moment of the open when the calling thread
// is in another one.
int open_in_device_namespace(const WintunAdapter& adapter) {
  const int device_namespace = ioctl(adapter.fd, TUNGETDEVNETNS);
  const int own_namespace = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const bool elsewhere = device_namespace >= 0 && own_namespace >= 0 &&
                         namespace_of(device_namespace) != namespace_of(own_namespace);
  int fd = -1;
  int error = 0;
  if (!elsewhere || setns(device_namespace, CLONE_NEWNET) == 0) {
    fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    error = fd < 0 ? errno : 0;
    if (elsewhere) (void)setns(own_namespace, CLONE_NEWNET);
  } else {
    error = errno;
  }
  if (device_namespace >= 0) close(device_namespace);
  if (own_namespace >= 0) close(own_namespace);
  errno = error;
  return fd;
}

// A queue of its own for a session of a multi-queue adapter: a non-blocking descriptor, or -1 with
// errno set.
int open_queue(const WintunAdapter& adapter) {
  const int fd = open_in_device_namespace(adapter);
  if (fd < 0) return -1;
  if (const int error = set_interface(fd, adapter.interface_name, true); error != 0) {
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Attaches or detaches the adapter's own queue; 0 or errno.
int set_first_queue(const WintunAdapter& adapter, bool attached) {
  ifreq request{};
  request.ifr_flags = attached ? IFF_ATTACH_QUEUE : IFF_DETACH_QUEUE;
  return ioctl(adapter.fd, TUNSETQUEUE, &request) == 0 ? 0 : errno;
}

// Detaches the adapter's own queue until a session reads it, and has the device keep each flow on
// one queue. Where the kernel refuses, the adapter stays with its one queue.
void attach_queues_per_session(WintunAdapter& adapter) {
  // Only a multi-queue device lets its queue go; the adapter's descriptor still holds the device.
  if (set_first_queue(adapter, false) != 0) return;
  adapter.first_queue_attached = false;
  adapter.multi_queue = true;
  if (const int error = vez::driver::steer_queues_by_flow(adapter.fd); error != 0) {
    log(WINTUN_LOG_WARN, "Interface " + adapter.interface_name +
                             " keeps the kernel's own choice of queue per flow: " + std::strerror(error));
  }
}

WintunAdapter* attach(const WINTUN_CHAR* name, bool create) {
  if (name == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  const std::string full_name = vez::wide_text::to_utf8(vez::wide_text::from_wintun(name));
  auto adapter = new WintunAdapter();
  adapter->interface_name = vez::wintun::tun_interface_name(full_name);
  adapter->alias = vez::wintun::tun_interface_alias(full_name);

  if (!create && if_nametoindex(adapter->interface_name.c_str()) == 0) {
    delete adapter;
    errno = ENOENT;
    return nullptr;
  }
  adapter->fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (adapter->fd < 0) {
    const int error = errno;
    log(WINTUN_LOG_ERR, "Failed to open /dev/net/tun: " + std::string(std::strerror(error)));
    delete adapter;
    errno = error;
    return nullptr;
  }
  int error = 0;
  // The kernel frees a device's name only when its own teardown has ended, some time after the last
  // descriptor was closed: a name that is still going away answers EBUSY. Wait for it, bounded.
  // A multi-queue device of that name would take this descriptor as one more queue: a name in use
  // is refused as the kernel refuses it for a single-queue device.
  const auto set = [&] {
    if (create && if_nametoindex(adapter->interface_name.c_str()) != 0) return EBUSY;
    return set_interface(adapter->fd, adapter->interface_name, true);
  };
  for (int attempt = 0; (error = set()) != 0; ++attempt) {
    if (error == EINVAL) {
      // A device of that name with a single queue (made by another program): opened as it is.
      error = set_interface(adapter->fd, adapter->interface_name, false);
      if (error == 0) break;
    }
    if (error != EBUSY || attempt >= kBusyNameAttempts) break;
    std::this_thread::sleep_for(kBusyNamePause);
  }
  if (error == 0) {
    // TCP/IPv4 and UDP segmentation and checksums left to us; a kernel without UDP segmentation
    // for TUN devices refuses the set, and takes the TCP one; without both the header just stays
    // empty.
    adapter->offload = true;
    adapter->udp_offload = ioctl(adapter->fd, TUNSETOFFLOAD,
                                 static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4 | kTunUdpSegmentation4 | kTunUdpSegmentation6)) == 0;
    if (!adapter->udp_offload) {
      ioctl(adapter->fd, TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4));
    }
    adapter->index = if_nametoindex(adapter->interface_name.c_str());
    if (adapter->index == 0) error = errno;
  }
  if (error == 0) attach_queues_per_session(*adapter);
  if (error == 0 && create) {
    error = vez::platform::set_link_settings(adapter->index, adapter->alias, kDeviceQueueLength);
  }
  if (error != 0) {
    log(WINTUN_LOG_ERR, "Failed to set up interface " + adapter->interface_name + ": " + std::strerror(error));
    close(adapter->fd);
    delete adapter;
    errno = error;
    return nullptr;
  }
  log(WINTUN_LOG_INFO, (create ? "Created adapter " : "Opened adapter ") + adapter->alias + " as interface " +
                           adapter->interface_name);
  return adapter;
}

}  // namespace

WINTUN_EXPORT WINTUN_ADAPTER_HANDLE WintunCreateAdapter(const WINTUN_CHAR* name, const WINTUN_CHAR* tunnel_type,
                                                        const WINTUN_GUID* requested_guid) {
  // A TUN device has no type or GUID to keep.
  (void)tunnel_type;
  (void)requested_guid;
  return attach(name, true);
}

WINTUN_EXPORT WINTUN_ADAPTER_HANDLE WintunOpenAdapter(const WINTUN_CHAR* name) { return attach(name, false); }

WINTUN_EXPORT void WintunCloseAdapter(WINTUN_ADAPTER_HANDLE adapter) {
  if (adapter == nullptr) return;
  close_if_open(adapter->fd);
  log(WINTUN_LOG_INFO, "Closed adapter " + adapter->alias);
  delete adapter;
}

WINTUN_EXPORT void WintunGetAdapterLUID(WINTUN_ADAPTER_HANDLE adapter, WINTUN_LUID* luid) {
  if (adapter == nullptr || luid == nullptr) return;
  constexpr std::uint64_t kVirtualInterfaceType = 53;
  *luid = (kVirtualInterfaceType << 48) | ((static_cast<std::uint64_t>(adapter->index) & 0xFFFFFF) << 24);
}

WINTUN_EXPORT uint32_t WintunGetRunningDriverVersion(void) {
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return 0;
  return 0x00010000u;  // 1.0
}

WINTUN_EXPORT WINTUN_BOOL WintunDeleteDriver(void) { return 1; }  // the kernel's TUN driver stays

WINTUN_EXPORT void WintunSetLogger(WINTUN_LOGGER_CALLBACK callback) { logger.store(callback); }

namespace {

void free_send_block(WintunSession* session, std::uint8_t* block) {
  const std::uint32_t size = reinterpret_cast<PacketHeader*>(block)->size;
  if (size <= kPooledSendSize) {
    std::lock_guard lock(session->spare_send_mutex);
    if (session->spare_send_blocks.size() < kMostSpareSendBlocks) {
      session->spare_send_blocks.push_back(block);
      return;
    }
  }
  std::free(block);
}

std::span<const std::uint8_t> sent_packet(std::uint8_t* block) {
  return {block + sizeof(PacketHeader), reinterpret_cast<PacketHeader*>(block)->size};
}

// One write to the device; what a failed write carried is lost. A failure is logged, unless the
// device has gone: the session's receive reports that, once.
void write_parts(WintunSession* session, const iovec* parts, int count) {
  ssize_t n;
  do {
    n = writev(session->fd, parts, count);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return;
  const int error = errno;
  if (error == EBADFD) {
    session->device_gone.store(true);
    return;
  }
  log(WINTUN_LOG_WARN, "Failed to send packet: " + std::string(std::strerror(error)));
}

// One packet, as it is: nothing left to the kernel.
void write_single(WintunSession* session, std::span<const std::uint8_t> packet) {
  VirtioNetHeader header{};
  const iovec parts[2] = {{&header, sizeof header}, {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
  if (session->offload) {
    write_parts(session, parts, 2);
  } else {
    write_parts(session, parts + 1, 1);
  }
}

// The run `packets[first, first + count)` of one TCP stream's segments, or of one UDP flow's
// datagrams, as one super-packet: its headers, then the segments' payloads as they are.
void write_joined(WintunSession* session, std::span<const std::span<const std::uint8_t>> packets,
                  std::size_t first, std::size_t count, bool udp, std::vector<iovec>& parts) {
  std::uint8_t headers[128];
  const auto super = udp ? vez::driver::udp_super_packet_headers(packets, first, count, headers)
                         : vez::driver::super_packet_headers(packets, first, count, headers);
  VirtioNetHeader header{};
  header.flags = kNeedsChecksum;
  header.gso_type = udp ? kGsoUdpL4 : kGsoTcpV4;
  header.hdr_len = static_cast<std::uint16_t>(super.length);
  header.gso_size = super.segment_size;
  header.csum_start = super.checksum_start;
  header.csum_offset = super.checksum_offset;
  parts.clear();
  parts.push_back({&header, sizeof header});
  parts.push_back({headers, super.length});
  for (std::size_t k = first; k < first + count; ++k) {
    parts.push_back({const_cast<std::uint8_t*>(packets[k].data()) + super.length, packets[k].size() - super.length});
  }
  write_parts(session, parts.data(), static_cast<int>(parts.size()));
}

// Sent packets that have been written give back their blocks and their room in the ring.
void release_sent(WintunSession* session, std::span<std::uint8_t* const> blocks) {
  std::uint64_t written = 0;
  for (std::uint8_t* block : blocks) {
    written += reinterpret_cast<PacketHeader*>(block)->size;
    free_send_block(session, block);
  }
  session->send_room_used.fetch_sub(written);
}

// Writes the packets to the device in order, each run of one TCP stream's segments or of one UDP
// flow's datagrams as one super-packet, and releases them.
void write_to_device(WintunSession* session, std::span<std::uint8_t* const> blocks,
                     std::vector<std::span<const std::uint8_t>>& packets, std::vector<iovec>& parts) {
  packets.clear();
  for (std::uint8_t* block : blocks) packets.push_back(sent_packet(block));
  for (std::size_t i = 0; i < packets.size();) {
    const bool more = i + 1 < packets.size();
    std::size_t count = session->offload && more ? vez::driver::coalescible_run(packets, i) : 1;
    bool udp = false;
    if (count == 1 && session->udp_offload && more) {
      count = vez::driver::coalescible_udp_run(packets, i);
      udp = true;
    }
    if (count == 1) {
      write_single(session, packets[i]);
    } else {
      write_joined(session, packets, i, count, udp, parts);
    }
    i += count;
  }
  release_sent(session, blocks);
}

// The session's device writer: takes what the ring holds, writes it, and sleeps while the ring is
// empty. At the session's end it writes what is left and returns.
void device_writer(WintunSession* session) {
  pthread_setname_np(pthread_self(), "vez tun write");
  std::vector<std::uint8_t*> taken;
  std::vector<std::span<const std::uint8_t>> packets;
  std::vector<iovec> parts;
  std::unique_lock lock(session->send_mutex);
  for (;;) {
    if (session->queued_sends.empty() || session->device_busy) {
      if (session->ending && session->queued_sends.empty()) break;
      session->writer_sleeping = true;
      session->send_work.wait(lock, [&] {
        return (!session->queued_sends.empty() && !session->device_busy) || (session->ending && !session->device_busy);
      });
      session->writer_sleeping = false;
      continue;
    }
    taken.swap(session->queued_sends);
    session->device_busy = true;
    if (session->senders_waiting > 0) session->send_room.notify_all();
    lock.unlock();
    write_to_device(session, taken, packets, parts);
    taken.clear();
    lock.lock();
    session->device_busy = false;
  }
}

void free_session(WintunSession* session) {
  close_if_open(session->fd);
  if (session->on_first_queue) {
    // Nobody reads the adapter's own queue now: the device steers no flow there until a session
    // takes it again (the adapter's descriptor keeps the device).
    WintunAdapter& adapter = *session->adapter;
    std::lock_guard lock(adapter.queue_mutex);
    adapter.first_queue_taken = false;
    if (adapter.multi_queue && adapter.first_queue_attached) {
      adapter.first_queue_attached = set_first_queue(adapter, false) != 0;
    }
  }
  close_if_open(session->read_event);
  close_if_open(session->end_event);
  std::free(session->own_block);
  for (std::uint8_t* block : session->spare_send_blocks) std::free(block);
  delete session;
}

}  // namespace

WINTUN_EXPORT WINTUN_SESSION_HANDLE WintunStartSession(WINTUN_ADAPTER_HANDLE adapter, uint32_t capacity) {
  if (adapter == nullptr || capacity < WINTUN_MIN_RING_CAPACITY || capacity > WINTUN_MAX_RING_CAPACITY ||
      (capacity & (capacity - 1)) != 0) {
    errno = EINVAL;
    return nullptr;
  }
  auto session = new WintunSession();
  session->capacity = capacity;
  session->offload = adapter->offload;
  session->udp_offload = adapter->udp_offload;
  session->adapter = adapter;
  int error = 0;
  {
    std::lock_guard lock(adapter->queue_mutex);
    if (adapter->multi_queue && adapter->first_queue_taken) {
      session->fd = open_queue(*adapter);
      if (session->fd < 0) error = errno;
    } else {
      if (!adapter->first_queue_attached) {
        error = set_first_queue(*adapter, true);
        adapter->first_queue_attached = error == 0;
      }
      if (error == 0) {
        session->fd = fcntl(adapter->fd, F_DUPFD_CLOEXEC, 0);
        error = session->fd < 0 ? errno : 0;
      }
      if (error == 0 && fcntl(session->fd, F_SETFL, fcntl(session->fd, F_GETFL) | O_NONBLOCK) != 0) error = errno;
      if (error == 0) {
        adapter->first_queue_taken = true;
        session->on_first_queue = true;
      }
    }
  }
  if (error == 0) {
    session->read_event = epoll_create1(EPOLL_CLOEXEC);
    session->end_event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (session->read_event < 0 || session->end_event < 0) error = errno;
  }
  if (error == 0) {
    for (int watched : {session->fd, session->end_event}) {
      epoll_event interest{};
      interest.events = EPOLLIN;
      interest.data.fd = watched;
      if (epoll_ctl(session->read_event, EPOLL_CTL_ADD, watched, &interest) != 0) {
        error = errno;
        break;
      }
    }
  }
  if (error == 0) {
    session->own_block = static_cast<std::uint8_t*>(std::malloc(sizeof(PacketHeader) + WINTUN_MAX_IP_PACKET_SIZE));
    if (session->own_block == nullptr) error = ENOMEM;
    session->spare_block.store(session->own_block);
  }
  if (error == 0) {
    try {
      session->writer = std::thread(device_writer, session);
    } catch (const std::system_error& failure) {
      error = failure.code().value();
    }
  }
  if (error != 0) {
    free_session(session);
    log(WINTUN_LOG_ERR, "Failed to start session: " + std::string(std::strerror(error)));
    errno = error;
    return nullptr;
  }
  return session;
}

WINTUN_EXPORT void WintunEndSession(WINTUN_SESSION_HANDLE session) {
  if (session == nullptr) return;
  // A thread still waiting on the read-wait event wakes (it holds the event until it does).
  signal(session->end_event);
  {
    std::lock_guard lock(session->send_mutex);
    session->ending = true;
    session->send_work.notify_all();
    session->send_room.notify_all();
  }
  session->writer.join();  // what the ring still holds is written first
  free_session(session);
}

WINTUN_EXPORT WINTUN_EVENT WintunGetReadWaitEvent(WINTUN_SESSION_HANDLE session) {
  if (session == nullptr) return nullptr;
  return reinterpret_cast<WINTUN_EVENT>(static_cast<std::intptr_t>(session->read_event));
}

namespace {

// Writes segment `index` of the session's super-packet into `out`; its length.
std::size_t write_super_segment(const WintunSession* session, std::size_t index, std::span<std::uint8_t> out) {
  return session->super_is_udp ? vez::driver::write_udp_segment(session->super, session->super_headers,
                                                                session->super_segment_size, index, out)
                               : vez::driver::write_segment(session->super, session->super_headers,
                                                            session->super_segment_size, index, out);
}

// Reads the next packet from the device into `packet` (room for the largest one); its length, or
// -1 with errno set. With the offload on, a TCP or UDP super-packet is kept in the session and its
// first segment written into `packet`; a packet whose checksum was left to us gets it.
ssize_t read_packet(WintunSession* session, std::uint8_t* packet) {
  if (!session->offload) {
    ssize_t n;
    do {
      n = read(session->fd, packet, WINTUN_MAX_IP_PACKET_SIZE);
    } while (n < 0 && errno == EINTR);
    if (n == 0) errno = EIO;
    return n > 0 ? n : -1;
  }
  for (;;) {
    VirtioNetHeader header{};
    iovec parts[2] = {{&header, sizeof header}, {packet, WINTUN_MAX_IP_PACKET_SIZE}};
    ssize_t n;
    do {
      n = readv(session->fd, parts, 2);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    if (n <= static_cast<ssize_t>(sizeof header)) {
      errno = EIO;
      return -1;
    }
    const std::size_t length = static_cast<std::size_t>(n) - sizeof header;
    if (length > WINTUN_MAX_IP_PACKET_SIZE) continue;  // cut short by our buffer: dropped
    const std::span<std::uint8_t> bytes(packet, length);
    const std::uint8_t kind = header.gso_type & static_cast<std::uint8_t>(~kGsoEcn);
    if (kind == kGsoNone) {
      if ((header.flags & kNeedsChecksum) != 0 &&
          !vez::driver::complete_checksum(bytes, header.csum_start, header.csum_offset)) {
        continue;  // a checksum we cannot place: the packet is dropped
      }
      return static_cast<ssize_t>(length);
    }
    const bool udp = kind == kGsoUdpL4;
    const std::size_t headers = kind == kGsoTcpV4 ? vez::driver::tcp_headers_length(bytes)
                                : udp             ? vez::driver::udp_headers_length(bytes)
                                                  : 0;
    const std::size_t count = headers == 0 ? 0 : vez::driver::segment_count(bytes, headers, header.gso_size);
    if (count == 0) continue;  // nothing we can cut: dropped
    session->super.assign(bytes.begin(), bytes.end());
    session->super_is_udp = udp;
    session->super_headers = headers;
    session->super_segment_size = header.gso_size;
    session->super_count = count;
    session->super_next = 1;
    const std::size_t first = write_super_segment(session, 0, std::span(packet, WINTUN_MAX_IP_PACKET_SIZE));
    if (count == 1) session->super_count = 0;
    return static_cast<ssize_t>(first);
  }
}

}  // namespace

WINTUN_EXPORT uint8_t* WintunReceivePacket(WINTUN_SESSION_HANDLE session, uint32_t* packet_size) {
  if (session == nullptr || packet_size == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  std::lock_guard lock(session->receive_mutex);
  std::uint8_t* block = session->spare_block.exchange(nullptr);
  if (block == nullptr) block = static_cast<std::uint8_t*>(std::malloc(sizeof(PacketHeader) + WINTUN_MAX_IP_PACKET_SIZE));
  if (block == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  std::uint8_t* packet = block + sizeof(PacketHeader);
  ssize_t n;
  if (session->super_count != 0) {
    // The next segment of the super-packet read before.
    n = static_cast<ssize_t>(
        write_super_segment(session, session->super_next, std::span(packet, WINTUN_MAX_IP_PACKET_SIZE)));
    if (++session->super_next == session->super_count) session->super_count = 0;
  } else {
    n = read_packet(session, packet);
  }
  if (n <= 0) {
    const int error = errno;
    give_back_block(session, block);
    errno = error;
    return nullptr;
  }
  reinterpret_cast<PacketHeader*>(block)->size = static_cast<std::uint32_t>(n);
  *packet_size = static_cast<std::uint32_t>(n);
  return packet;
}

WINTUN_EXPORT void WintunReleaseReceivePacket(WINTUN_SESSION_HANDLE session, const uint8_t* packet) {
  if (session == nullptr || packet == nullptr) return;
  give_back_block(session, const_cast<std::uint8_t*>(packet) - sizeof(PacketHeader));
}

WINTUN_EXPORT uint8_t* WintunAllocateSendPacket(WINTUN_SESSION_HANDLE session, uint32_t packet_size) {
  if (session == nullptr || packet_size == 0 || packet_size > WINTUN_MAX_IP_PACKET_SIZE) {
    errno = EINVAL;
    return nullptr;
  }
  if (session->device_gone.load()) {
    errno = EBADFD;
    return nullptr;
  }
  // Packets allocated and not yet written take room in the send ring.
  auto used = session->send_room_used.fetch_add(packet_size) + packet_size;
  if (used > session->capacity) {
    session->send_room_used.fetch_sub(packet_size);
    errno = ENOBUFS;
    return nullptr;
  }
  std::uint8_t* block = nullptr;
  if (packet_size <= kPooledSendSize) {
    {
      std::lock_guard lock(session->spare_send_mutex);
      if (!session->spare_send_blocks.empty()) {
        block = session->spare_send_blocks.back();
        session->spare_send_blocks.pop_back();
      }
    }
    if (block == nullptr) block = static_cast<std::uint8_t*>(std::malloc(sizeof(PacketHeader) + kPooledSendSize));
  } else {
    block = static_cast<std::uint8_t*>(std::malloc(sizeof(PacketHeader) + packet_size));
  }
  if (block == nullptr) {
    session->send_room_used.fetch_sub(packet_size);
    errno = ENOMEM;
    return nullptr;
  }
  reinterpret_cast<PacketHeader*>(block)->size = packet_size;
  return block + sizeof(PacketHeader);
}

WINTUN_EXPORT void WintunSendPacket(WINTUN_SESSION_HANDLE session, const uint8_t* packet) {
  if (session == nullptr || packet == nullptr) return;
  auto* block = const_cast<std::uint8_t*>(packet) - sizeof(PacketHeader);
  const auto bytes = sent_packet(block);
  bool joinable = session->offload && vez::driver::may_be_joined_by_next(bytes);
  const bool udp = !joinable && session->udp_offload && vez::driver::is_joinable_udp(bytes);
  const auto now = udp ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  std::unique_lock lock(session->send_mutex);
  if (udp) {
    const auto flow = vez::driver::udp_flow(bytes);
    joinable = flow == session->last_udp_flow && now - session->last_udp_sent < kUdpStreamGap;
    session->last_udp_flow = flow;
    session->last_udp_sent = now;
  }
  if (!joinable && !session->device_busy && session->queued_sends.empty()) {
    session->device_busy = true;
    lock.unlock();
    write_single(session, sent_packet(block));
    release_sent(session, std::span(&block, 1));
    lock.lock();
    session->device_busy = false;
    // Packets sent meanwhile wait for the writer.
    const bool wake = session->writer_sleeping && (!session->queued_sends.empty() || session->ending);
    lock.unlock();
    if (wake) session->send_work.notify_one();
    return;
  }
  if (session->queued_sends.size() >= kMostQueuedSends && !session->ending) {
    ++session->senders_waiting;
    session->send_room.wait(lock, [&] { return session->queued_sends.size() < kMostQueuedSends || session->ending; });
    --session->senders_waiting;
  }
  session->queued_sends.push_back(block);
  const bool wake = session->writer_sleeping && !session->device_busy;
  if (wake) session->writer_sleeping = false;
  lock.unlock();
  if (wake) session->send_work.notify_one();
}

// The exports have exactly the types the adapter manager expects.
static_assert(std::is_same_v<decltype(&WintunCreateAdapter), WINTUN_CREATE_ADAPTER_FUNC>);
static_assert(std::is_same_v<decltype(&WintunCloseAdapter), WINTUN_CLOSE_ADAPTER_FUNC>);
static_assert(std::is_same_v<decltype(&WintunOpenAdapter), WINTUN_OPEN_ADAPTER_FUNC>);
static_assert(std::is_same_v<decltype(&WintunGetAdapterLUID), WINTUN_GET_ADAPTER_LUID_FUNC>);
static_assert(std::is_same_v<decltype(&WintunGetRunningDriverVersion), WINTUN_GET_RUNNING_DRIVER_VERSION_FUNC>);
static_assert(std::is_same_v<decltype(&WintunDeleteDriver), WINTUN_DELETE_DRIVER_FUNC>);
static_assert(std::is_same_v<decltype(&WintunSetLogger), WINTUN_SET_LOGGER_FUNC>);
static_assert(std::is_same_v<decltype(&WintunStartSession), WINTUN_START_SESSION_FUNC>);
static_assert(std::is_same_v<decltype(&WintunEndSession), WINTUN_END_SESSION_FUNC>);
static_assert(std::is_same_v<decltype(&WintunGetReadWaitEvent), WINTUN_GET_READ_WAIT_EVENT_FUNC>);
static_assert(std::is_same_v<decltype(&WintunReceivePacket), WINTUN_RECEIVE_PACKET_FUNC>);
static_assert(std::is_same_v<decltype(&WintunReleaseReceivePacket), WINTUN_RELEASE_RECEIVE_PACKET_FUNC>);
static_assert(std::is_same_v<decltype(&WintunAllocateSendPacket), WINTUN_ALLOCATE_SEND_PACKET_FUNC>);
static_assert(std::is_same_v<decltype(&WintunSendPacket), WINTUN_SEND_PACKET_FUNC>);
