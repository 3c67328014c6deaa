/*
 * Makes X25519 key pairs with libsodium, aborting the process on failure instead of returning an
 * error.
 */
#include "vez/crypto/key_pair.hpp"

#include <sodium.h>

#include <cstdlib>

namespace vez {

KeyPair generate_keypair() {
  if (sodium_init() < 0) std::abort();  // no random source: fatal to the caller
  KeyPair pair;
  // Any random bytes will do as a secret, since the scalar multiplication clamps them itself.
  randombytes_buf(pair.secret.data(), pair.secret.size());
  pair.public_key = public_key_of(pair.secret);
  return pair;
}

std::vector<std::uint8_t> public_key_of(const SecretKey& secret) {
  if (sodium_init() < 0) std::abort();
  std::vector<std::uint8_t> pub(crypto_scalarmult_BYTES);
  if (crypto_scalarmult_base(pub.data(), secret.data()) != 0) std::abort();
  return pub;
}

}  // namespace vez
