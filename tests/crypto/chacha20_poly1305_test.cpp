// The AEAD primitive on OpenSSL's EVP interface, against RFC 8439 and against libsodium.
#include "vez/crypto/chacha20_poly1305.hpp"

#include "vez/crypto/cipher_pool.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <numeric>
#include <string_view>
#include <thread>
#include <vector>

#include "hex.hpp"

namespace vez {
namespace {

using test::array_from_hex;
using test::from_hex;

// RFC 8439 section 2.8.2.
struct Rfc8439Vector {
  // Counts up from 0x80, so the 32 key bytes run 0x80, 0x81 and so on to 0x9f.
  std::array<std::uint8_t, 32> key = [] {
    std::array<std::uint8_t, 32> k{};
    std::iota(k.begin(), k.end(), std::uint8_t{0x80});
    return k;
  }();
  std::array<std::uint8_t, 12> nonce = array_from_hex<12>("07000000 40414243 44454647");
  std::vector<std::uint8_t> aad = from_hex("50515253 c0c1c2c3 c4c5c6c7");
  std::vector<std::uint8_t> plaintext = [] {
    constexpr std::string_view text =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
        "would be it.";
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }();
  // Ciphertext and tag lie in one buffer, the layout that seal writes and open reads: 114 bytes,
  // as long as the text, then the 16-byte tag, 130 in all.
  std::vector<std::uint8_t> sealed = from_hex(
      "d31a8d34648e60db7b86afbc53ef7ec2 a4aded51296e08fea9e2b5a736ee62d6 3dbea45e8ca9671282fafb69da92728b"
      "1a71de0a9e060b2905d6a5b67ecd3b36 92ddbd7f2d778b8c9803aee328091b58 fab324e4fad675945585808b4831d7bc"
      "3ff4def08e4b7a9de576d26586cec64b 6116"
      "1ae10b594f09e26a7e902ecbd0600691");  // tag
};

TEST(ChaCha20Poly1305Test, Rfc8439SealVector) {
  ChaCha20Poly1305 cipher;
  ASSERT_TRUE(cipher.valid());
  const Rfc8439Vector v;
  std::vector<std::uint8_t> out(v.plaintext.size() + kAeadTagSize);
  ASSERT_TRUE(cipher.seal(v.key, v.nonce, v.aad, v.plaintext, out));
  EXPECT_EQ(out, v.sealed);
}

TEST(ChaCha20Poly1305Test, Rfc8439OpenVectorAndEveryTamperedByteRefused) {
  ChaCha20Poly1305 cipher;
  ASSERT_TRUE(cipher.valid());
  const Rfc8439Vector v;
  // Sized for the text alone: open checks the tag but does not hand it out.
  std::vector<std::uint8_t> out(v.plaintext.size());
  ASSERT_TRUE(cipher.open(v.key, v.nonce, v.aad, v.sealed, out));
  EXPECT_EQ(out, v.plaintext);

  // The loop runs past the ciphertext into the tag: i from 0 to 113 changes a ciphertext byte, 114
  // to 129 a tag byte.
  for (std::size_t i = 0; i < v.sealed.size(); ++i) {
    auto tampered = v.sealed;
    tampered[i] ^= 0x01;
    // Filled with 0xEE so that the zeros expected below can only come from open clearing the
    // buffer, not from its initial state.
    std::vector<std::uint8_t> scratch(v.plaintext.size(), 0xEE);
    EXPECT_FALSE(cipher.open(v.key, v.nonce, v.aad, tampered, scratch)) << "byte " << i;
    // Nothing unauthenticated is left behind.
    EXPECT_EQ(scratch, std::vector<std::uint8_t>(scratch.size(), 0)) << "byte " << i;
  }
  // The additional data is not part of the sealed bytes, so the loop above never touches it; a
  // changed bit there must fail the tag check too.
  auto other_aad = v.aad;
  other_aad.back() ^= 0x80;
  EXPECT_FALSE(cipher.open(v.key, v.nonce, other_aad, v.sealed, out));
}

// A wrong size is refused before the output is touched, so the 0xEE filler must survive. This
// differs from a failed tag check, after which the output is all zero.
TEST(ChaCha20Poly1305Test, SizeMismatchesAreRefusedWithoutWriting) {
  ChaCha20Poly1305 cipher;
  ASSERT_TRUE(cipher.valid());
  const Rfc8439Vector v;
  // One byte short of text plus tag: 114 + 16 - 1 = 129.
  std::vector<std::uint8_t> out(v.plaintext.size() + kAeadTagSize - 1, 0xEE);
  EXPECT_FALSE(cipher.seal(v.key, v.nonce, v.aad, v.plaintext, out));
  EXPECT_EQ(out, std::vector<std::uint8_t>(out.size(), 0xEE));
  std::vector<std::uint8_t> opened(v.plaintext.size() - 1, 0xEE);
  EXPECT_FALSE(cipher.open(v.key, v.nonce, v.aad, v.sealed, opened));
  EXPECT_EQ(opened, std::vector<std::uint8_t>(opened.size(), 0xEE));
  // 15 bytes cannot even hold a tag. In unsigned arithmetic 15 - 16 wraps to a huge length, so
  // this input has to be refused before any text length is derived from it.
  EXPECT_FALSE(cipher.open(v.key, v.nonce, v.aad, std::span(v.sealed).first(kAeadTagSize - 1), {}));
}

// An independent implementation (libsodium) opens what ours seals and the other way round.
TEST(ChaCha20Poly1305Test, AgreesWithLibsodiumInBothDirections) {
  ChaCha20Poly1305 cipher;
  ASSERT_TRUE(cipher.valid());
  // sodium_init returns 0 the first time, 1 when the library is already set up and -1 on failure,
  // so a repeated call passes as well.
  ASSERT_GE(sodium_init(), 0);
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 12> nonce{};
  // ChaCha20 works in 64-byte blocks: 63, 64 and 65 lie around one block, 255 and 256 at the end
  // of the fourth, and 0 leaves nothing but the tag.
  for (std::size_t size : {0u, 1u, 63u, 64u, 65u, 255u, 256u, 1420u, 1500u, 9000u}) {
    randombytes_buf(key.data(), key.size());
    randombytes_buf(nonce.data(), nonce.size());
    std::vector<std::uint8_t> plaintext(size);
    if (size != 0) randombytes_buf(plaintext.data(), plaintext.size());

    std::vector<std::uint8_t> ours(size + kAeadTagSize);
    ASSERT_TRUE(cipher.seal(key, nonce, {}, plaintext, ours));
    std::vector<std::uint8_t> theirs(size + kAeadTagSize);
    unsigned long long theirs_length = 0;
    // The combined form appends the tag to the ciphertext as seal does, and the result depends
    // only on key, nonce, additional data and text, so the two outputs can be compared byte for
    // byte.
    ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_encrypt(theirs.data(), &theirs_length, plaintext.data(), size,
                                                        nullptr, 0, nullptr, nonce.data(), key.data()),
              0);
    EXPECT_EQ(ours, theirs) << size;

    std::vector<std::uint8_t> opened(size);
    unsigned long long opened_length = 0;
    // Returns 0 only when the tag verifies. The unused secret-nonce argument is the third one
    // here, while the encrypting call has it just before the nonce.
    EXPECT_EQ(crypto_aead_chacha20poly1305_ietf_decrypt(opened.data(), &opened_length, nullptr, ours.data(),
                                                        ours.size(), nullptr, 0, nonce.data(), key.data()),
              0)
        << size;
    EXPECT_EQ(opened, plaintext) << size;
    std::vector<std::uint8_t> ours_opened(size);
    EXPECT_TRUE(cipher.open(key, nonce, {}, theirs, ours_opened)) << size;
    EXPECT_EQ(ours_opened, plaintext) << size;
  }
}

TEST(ChaCha20Poly1305Test, SealsInPlace) {
  ChaCha20Poly1305 cipher;
  ASSERT_TRUE(cipher.valid());
  const Rfc8439Vector v;
  std::vector<std::uint8_t> buffer = v.plaintext;
  // Grown before the spans are taken, because resize may move the storage and leave an earlier
  // span dangling.
  buffer.resize(v.plaintext.size() + kAeadTagSize);
  // Input and output start at the same address: the first 114 bytes are read as text and
  // overwritten with ciphertext, and the tag goes into the 16 bytes added behind them.
  ASSERT_TRUE(cipher.seal(v.key, v.nonce, v.aad, std::span(buffer).first(v.plaintext.size()), buffer));
  EXPECT_EQ(buffer, v.sealed);
}

// More threads than the pool has slots seal and open through one pool at once; a context handed
// to two threads at a time would garble their messages.
TEST(CipherPoolTest, ThreadsShareThePoolWithoutSharingAContext) {
  const Rfc8439Vector v;
  CipherPool pool;
  constexpr std::size_t kThreads = CipherPool::kSlots + 4;
  std::vector<std::thread> threads;
  // One counter for each thread, so they need no lock; they are read only after the joins.
  std::array<int, kThreads> failures{};
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::array<std::uint8_t, 32> key = v.key;
      key[0] = static_cast<std::uint8_t>(t);  // each thread its own key
      std::vector<std::uint8_t> sealed(v.plaintext.size() + kAeadTagSize), opened(v.plaintext.size());
      std::vector<std::uint8_t> expected(sealed.size());
      // The reference comes from a cipher of the thread's own, outside the pool, so a mix-up in
      // the pool cannot spoil it as well.
      if (!ChaCha20Poly1305().seal(key, v.nonce, {}, v.plaintext, expected)) ++failures[t];
      for (int i = 0; i < 2000; ++i) {
        // The temporary from the first lease lives until the whole condition is evaluated, so a
        // thread still holds it while it leases again for open. That puts up to two leases per
        // thread on the pool at once.
        if (!pool.lease()->seal(key, v.nonce, {}, v.plaintext, sealed) || sealed != expected ||
            !pool.lease()->open(key, v.nonce, {}, sealed, opened) || opened != v.plaintext) {
          ++failures[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, (std::array<int, kThreads>{}));
}

}  // namespace
}  // namespace vez
