#pragma once
// The three ports through which the packet pipeline reaches the outside world. The pipeline only
// knows these interfaces; the adapter (lib/wintun), the UDP transport (lib/transport) and the
// packet encryptor (lib/crypto) implement them.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <span>

#include "vez/domain/endpoint.hpp"
#include "vez/domain/errors.hpp"
#include "vez/domain/peer_id.hpp"

namespace vez {

template <typename T>
using Task = boost::asio::awaitable<T>;

// The virtual adapter: IP packets in and out.
class TunDevice {
 public:
  virtual ~TunDevice() = default;
  // No effect; nothing calls it.
  virtual TunResult<void> prepare() = 0;
  // Waits for the next IP packet and writes it at the start of `buffer`; its length.
  virtual Task<TunResult<std::size_t>> read_packet(std::span<std::uint8_t> buffer) = 0;
  // Hands one IP packet to the adapter.
  virtual Task<TunResult<void>> write_packet(std::span<const std::uint8_t> packet) = 0;
};

// One received datagram's size and where it came from.
struct Received {
  std::size_t size = 0;
  Endpoint source;
};

// Datagrams out and in.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Task<NetworkResult<void>> send_to(std::span<const std::uint8_t> data, Endpoint destination) = 0;
  // Waits for the next VPN datagram and copies it (truncated to the buffer) into `buffer`.
  virtual Task<NetworkResult<Received>> receive(std::span<std::uint8_t> buffer) = 0;
};

// The opened payload's length and the sender that sealed it.
struct Opened {
  std::size_t size = 0;
  PeerId sender;
};

// Sealing and opening of encrypted datagrams. Ordinary calls: they never wait.
class Encryptor {
 public:
  virtual ~Encryptor() = default;
  // Seals `payload` for `peer` into `out`; the datagram's length (payload + 92).
  virtual CryptoResult<std::size_t> encrypt(const PeerId& peer, std::span<const std::uint8_t> payload,
                                            std::span<std::uint8_t> out) = 0;
  // Opens `datagram` into `out`; the payload's length and its sender.
  virtual CryptoResult<Opened> decrypt(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out) = 0;
};

}  // namespace vez
