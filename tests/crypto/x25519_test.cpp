// X25519 as this node uses it: key pairs and the shared key that perform_handshake agrees.
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string_view>

#include "hex.hpp"
#include "vez/crypto/key_pair.hpp"
#include "vez/crypto/key_store.hpp"
#include "vez/crypto/packet_encryptor.hpp"

namespace vez {
namespace {

using test::array_from_hex;
using test::from_hex;

// The X25519 function of the library we seal with, on one scalar and one u-coordinate.
std::array<std::uint8_t, 32> x25519(const std::array<std::uint8_t, 32>& scalar, const std::array<std::uint8_t, 32>& u) {
  std::array<std::uint8_t, 32> out{};
  // libsodium returns nonzero when the result is all zeros, as it is for low-order points, so 0
  // also says that the agreement produced a usable value.
  EXPECT_EQ(crypto_scalarmult(out.data(), scalar.data(), u.data()), 0);
  return out;
}

TEST(X25519Test, Rfc7748Section52Vectors) {
  struct Case {
    std::string_view scalar, u, out;
  };
  // The inputs are not in clamped form, so they also test the masking inside X25519: the first
  // scalar starts with a5, used as a0, and ends with c4, used as 44. The second u ends with 93,
  // whose top bit is ignored, giving 13.
  constexpr std::array cases{
      Case{"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
           "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
           "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      Case{"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
           "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
           "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(x25519(array_from_hex<32>(c.scalar), array_from_hex<32>(c.u)), array_from_hex<32>(c.out)) << c.scalar;
  }
}

TEST(X25519Test, Rfc7748Section52Iterations) {
  // k = u = 9; each round: k, u = X25519(k, u), k.
  std::array<std::uint8_t, 32> k{9};
  // Sets byte 0 to 9 and the remaining 31 bytes to zero, which is the number 9 in X25519's
  // little-endian form.
  std::array<std::uint8_t, 32> u{9};
  for (int round = 1; round <= 1000; ++round) {
    const auto next = x25519(k, u);
    // u must take the old k before k is replaced, and next is computed before both, since it needs
    // the old values of the two.
    u = k;
    k = next;
    if (round == 1) {
      // Checking after one round tells a wrong single step from an error that only shows up over
      // the 1000 rounds.
      EXPECT_EQ(k, array_from_hex<32>("422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"));
    }
  }
  EXPECT_EQ(k, array_from_hex<32>("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"));
}

// RFC 7748 section 6.1.
constexpr std::string_view kAliceSecret = "7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb";
constexpr std::string_view kAlicePublic = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr std::string_view kBobSecret = "5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6";
constexpr std::string_view kBobPublic = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
constexpr std::string_view kSharedSecret = "4a5a2c0d4eaf78d3bb62920725a17ba97daac1fa1ee86fda5540968d09d91c47";

TEST(X25519Test, Rfc7748Section61KeyAgreementThroughTheHandshake) {
  const SecretKey alice_secret = array_from_hex<32>(kAliceSecret);
  const SecretKey bob_secret = array_from_hex<32>(kBobSecret);
  // The stores below are given the public keys as text, so this first makes sure that each one
  // really belongs to its secret.
  ASSERT_EQ(public_key_of(alice_secret), from_hex(kAlicePublic));
  ASSERT_EQ(public_key_of(bob_secret), from_hex(kBobPublic));

  KeyStore alice(alice_secret, from_hex(kAlicePublic));
  KeyStore bob(bob_secret, from_hex(kBobPublic));
  const PeerId alice_id = PeerId::generate();
  const PeerId bob_id = PeerId::generate();
  // The encryptor is a temporary, yet the key it agrees can be read from alice afterwards, because
  // an encryptor acts on the store it was given and not on a separate one.
  ASSERT_TRUE(PacketEncryptor(alice).perform_handshake(bob_id, from_hex(kBobPublic)));
  ASSERT_TRUE(PacketEncryptor(bob).perform_handshake(alice_id, from_hex(kAlicePublic)));

  const auto at_alice = alice.get_shared_key(bob_id);
  const auto at_bob = bob.get_shared_key(alice_id);
  ASSERT_TRUE(at_alice && at_bob);
  const auto expected = array_from_hex<32>(kSharedSecret);
  EXPECT_TRUE(std::ranges::equal(at_alice->bytes(), expected));  // the raw result, not hashed
  EXPECT_TRUE(std::ranges::equal(at_bob->bytes(), expected));
}

TEST(KeyPairTest, NewIdentitiesDifferAndClampingDoesNotChangeThePublicKey) {
  const KeyPair first = generate_keypair();
  const KeyPair second = generate_keypair();
  EXPECT_NE(first.secret, second.secret);
  EXPECT_EQ(first.public_key.size(), 32u);
  EXPECT_NE(first.public_key, second.public_key);

  // Clamping clears the low three bits of byte 0, clears the top bit of byte 31 and sets the bit
  // below it: a last byte of 0x85 becomes 0x05, then 0x45. X25519 does the same to its scalar
  // internally, so both forms of the secret must give one public key.
  SecretKey clamped = first.secret;
  clamped[0] &= 248;
  clamped[31] &= 127;
  clamped[31] |= 64;
  EXPECT_EQ(public_key_of(clamped), first.public_key);
}

}  // namespace
}  // namespace vez
