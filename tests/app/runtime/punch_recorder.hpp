#pragma once
// What the punch tests send through: the session tests' recording transport (it passes on only
// the sends to loopback destinations), and a peer with keys of its own that opens what we seal
// for it.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session_fixture.hpp"
#include "vez/base/base64.hpp"
#include "vez/crypto/key_pair.hpp"
#include "vez/crypto/key_store.hpp"
#include "vez/crypto/packet_encryptor.hpp"
#include "vez/transport/udp_transport.hpp"

namespace vez::punch_test {

// Records every send and passes on only those to loopback destinations.
using LoopbackOnlyTransport = testing::RecordingTransport;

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
