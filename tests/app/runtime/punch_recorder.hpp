#pragma once
// What the punch tests send through: a transport that records every send and passes on only
// those to loopback destinations, and a peer with keys of its own that opens what we seal for it.
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vez/config/text_forms.hpp"
#include "vez/crypto/key_pair.hpp"
#include "vez/crypto/key_store.hpp"
#include "vez/crypto/packet_encryptor.hpp"
#include "vez/transport/udp_transport.hpp"

namespace vez::punch_test {

// Passes sends to loopback destinations on to the real transport and records every send. Other
// destinations (the documentation addresses of the cases, the broadcast address) are recorded
// only, so that nothing leaves this machine.
class LoopbackOnlyTransport final : public Transport {
 public:
  struct Sent {
    Endpoint destination;
    std::vector<std::uint8_t> bytes;
  };

  explicit LoopbackOnlyTransport(std::shared_ptr<UdpTransport> real) : real_(std::move(real)) {}

  Task<NetworkResult<void>> send_to(std::span<const std::uint8_t> data, Endpoint destination) override {
    {
      std::lock_guard guard(mutex_);
      sent_.push_back({destination, std::vector<std::uint8_t>(data.begin(), data.end())});
    }
    if (!destination.address().is_loopback()) co_return NetworkResult<void>{};
    co_return co_await real_->send_to(data, destination);
  }
  Task<NetworkResult<Received>> receive(std::span<std::uint8_t> buffer) override {
    co_return co_await real_->receive(buffer);
  }

  std::vector<Sent> sent() const {
    std::lock_guard guard(mutex_);
    return sent_;
  }
  // Lets go of the real transport while its I/O context still exists; the record stays.
  void release() { real_.reset(); }

 private:
  std::shared_ptr<UdpTransport> real_;
  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
};

// A peer of the network with keys of its own, which opens what we seal for it.
struct Peer {
  KeyPair keys = generate_keypair();
  std::shared_ptr<PacketEncryptor> encryptor =
      std::make_shared<PacketEncryptor>(KeyStore(keys.secret, keys.public_key));
  std::string key_text = encode_base64(keys.public_key);

  std::optional<std::vector<std::uint8_t>> open(const std::vector<std::uint8_t>& datagram) {
    std::vector<std::uint8_t> out(datagram.size());
    auto opened = encryptor->decrypt(datagram, out);
    if (!opened) return std::nullopt;
    out.resize(opened->size);
    return out;
  }
};

}  // namespace vez::punch_test
