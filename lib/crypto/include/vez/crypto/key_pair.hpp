#pragma once
// The node's long-lived X25519 identity.
#include <cstdint>
#include <vector>

#include "vez/crypto/secret_bytes.hpp"

namespace vez {

struct KeyPair {
  // 32 bytes from the operating system's random source, stored as drawn (X25519 clamps on use).
  SecretKey secret{};
  // X25519(secret, 9): 32 bytes.
  std::vector<std::uint8_t> public_key;
};

// A new identity. Keeps no copy; `secret` wipes itself.
KeyPair generate_keypair();

// X25519 of the secret and the standard base point.
std::vector<std::uint8_t> public_key_of(const SecretKey& secret);

}  // namespace vez
