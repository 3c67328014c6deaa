/*
 * Drives PacketEncryptor between two in-process nodes, Alice and Bob, and checks each field of a
 * datagram by its offset. The layout the tests count on is the recipient key at 0, the sender key
 * at 32, a 12-byte nonce at 64, ciphertext from 76 and a 16-byte tag at the end, 92 bytes more
 * than the payload. Each side runs perform_handshake first, because sealing finds the shared key
 * by PeerId and opening finds it by the sender key in the datagram. Opening also changes state: a
 * datagram that has opened once is refused from then on, so the tests seal a new one whenever they
 * need another success.
 */
#include "vez/crypto/packet_encryptor.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "hex.hpp"
#include "vez/crypto/key_pair.hpp"

namespace vez {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One node: its identity, its store and its encryptor.
struct Node {
  // Members are initialised in declaration order: the store is built from the identity and the
  // encryptor from the store, so moving one up would read a member that is not yet constructed.
  KeyPair identity = generate_keypair();
  KeyStore store{identity.secret, identity.public_key};
  PacketEncryptor encryptor{store};
};

Bytes random_bytes(std::size_t size) {
  Bytes out(size);
  // An empty vector may hand out a null data(), so libsodium is not called for size 0.
  if (!out.empty()) randombytes_buf(out.data(), out.size());
  return out;
}

CryptoError::Kind kind_of(const CryptoError& e) { return e.kind(); }

// GoogleTest builds a new fixture for each test, so keys, PeerIds, stores and the memory of opened
// datagrams do not carry over from one test to the next.
class PacketEncryptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each node files the other under an id that means something only in its own store; the 92
    // bytes of overhead have no room for a PeerId. A fatal failure here makes GoogleTest skip the
    // test body.
    ASSERT_TRUE(alice.encryptor.perform_handshake(bob_at_alice, bob.identity.public_key));
    ASSERT_TRUE(bob.encryptor.perform_handshake(alice_at_bob, alice.identity.public_key));
  }

  // Alice seals for Bob.
  Bytes seal(const Bytes& payload) {
    Bytes datagram(payload.size() + kDatagramOverhead);
    auto written = alice.encryptor.encrypt(bob_at_alice, payload, datagram);
    // EXPECT is used because ASSERT cannot be used in a function that returns a value. The
    // conditional keeps error() from being called on a result that holds a value.
    EXPECT_TRUE(written) << (written ? "" : written.error().display());
    // A failed seal counts as 0, which cannot equal datagram.size() because that is at least 92.
    EXPECT_EQ(written.value_or(0), datagram.size());
    return datagram;
  }

  Node alice, bob;
  PeerId bob_at_alice = PeerId::generate();  // how Alice files Bob
  PeerId alice_at_bob = PeerId::generate();  // how Bob files Alice
};

TEST_F(PacketEncryptorTest, TwoNodesOpenEachOthersDatagramsInTheWireLayout) {
  // Size 0 is a real case: the datagram is then 92 bytes of header and tag with no ciphertext, and
  // it still has to open.
  for (std::size_t size : {0u, 1u, 64u, 1420u, 1500u}) {
    const Bytes payload = random_bytes(size);
    const Bytes datagram = seal(payload);
    // 92 is 32 + 32 for the two keys, 12 for the nonce and 16 for the tag.
    ASSERT_EQ(datagram.size(), size + 92);
    EXPECT_TRUE(std::equal(bob.identity.public_key.begin(), bob.identity.public_key.end(), datagram.begin()));
    EXPECT_TRUE(std::equal(alice.identity.public_key.begin(), alice.identity.public_key.end(), datagram.begin() + 32));

    // The buffer is larger than the plaintext, so the length must be read from opened->size: for
    // 1420 bytes of payload, out holds 1512 and size says 1420.
    Bytes out(datagram.size());
    const auto opened = bob.encryptor.decrypt(datagram, out);
    ASSERT_TRUE(opened) << size;
    EXPECT_EQ(opened->size, size);
    EXPECT_EQ(opened->sender, alice_at_bob);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.begin()));
  }
  // And the other way.
  Bytes back(1 + 92), out(back.size());
  ASSERT_TRUE(bob.encryptor.encrypt(alice_at_bob, Bytes{0x01}, back));
  const auto opened = alice.encryptor.decrypt(back, out);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->sender, bob_at_alice);
  EXPECT_EQ(out[0], 0x01);
}

// Opening where the datagram lies gives what opening into another buffer gives; a tampered one
// is refused and leaves no plaintext in the datagram.
TEST_F(PacketEncryptorTest, OpeningInPlaceMatchesOpeningElsewhere) {
  for (std::size_t size : {0u, 1u, 20u, 1380u, 65000u}) {
    const Bytes payload = random_bytes(size);
    Bytes datagram = seal(payload);
    const auto opened = bob.encryptor.decrypt_in_place(datagram);
    ASSERT_TRUE(opened) << size;
    EXPECT_EQ(opened->size, size);
    // The plaintext takes the place of the ciphertext, which starts after 32 + 32 + 12 = 76 bytes
    // of header; callers read it from offset, not from the start of the buffer.
    EXPECT_EQ(opened->offset, 76u);
    EXPECT_EQ(opened->sender, alice_at_bob);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), datagram.begin() + 76)) << size;
  }
  const Bytes payload = random_bytes(64);
  Bytes tampered = seal(payload);
  // The last byte belongs to the tag, so the ciphertext itself is intact and would decrypt to the
  // real payload if the tag were not checked.
  tampered.back() ^= 0x01;
  const auto refused = bob.encryptor.decrypt_in_place(tampered);
  ASSERT_FALSE(refused);
  EXPECT_EQ(kind_of(refused.error()), CryptoError::DecryptionError);
  // Sixteen random bytes will not turn up by chance, so finding the first 16 of the payload would
  // mean that plaintext was left in the buffer.
  EXPECT_FALSE(std::search(tampered.begin(), tampered.end(), payload.begin(), payload.begin() + 16) != tampered.end());
  // One byte less than the 76-byte header.
  Bytes short_one(75, 0);
  EXPECT_FALSE(bob.encryptor.decrypt_in_place(short_one));
  Bytes own(100, 0);  // this node's own key as the sender
  // The body is zeros with no valid tag, so getting LoopbackPacket rather than DecryptionError
  // shows that the sender is compared with the node's own key before anything is opened.
  std::copy(bob.identity.public_key.begin(), bob.identity.public_key.end(), own.begin() + 32);
  const auto looped = bob.encryptor.decrypt_in_place(own);
  ASSERT_FALSE(looped);
  EXPECT_EQ(kind_of(looped.error()), CryptoError::LoopbackPacket);
}

// Bob's side worked out with libsodium alone: X25519 agreement and its AEAD open what we sealed,
// and a datagram libsodium built in the same layout opens with ours.
TEST_F(PacketEncryptorTest, IndependentImplementationOpensWhatWeSealedAndTheOtherWay) {
  // Bob's secret with Alice's public key gives the same 32 bytes as Alice's secret with Bob's
  // public key. They serve as the AEAD key as they are, without a hash or derivation step.
  std::array<std::uint8_t, 32> shared{};
  ASSERT_EQ(crypto_scalarmult(shared.data(), bob.identity.secret.data(), alice.identity.public_key.data()), 0);

  const Bytes payload = random_bytes(1420);
  const Bytes datagram = seal(payload);
  Bytes opened(payload.size());
  unsigned long long opened_length = 0;
  // The nonce is read at 64, and ciphertext with tag from 76 to the end. No additional data is
  // passed, so the tag does not cover the two key fields; passing the header here would make this
  // call fail.
  ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_decrypt(opened.data(), &opened_length, nullptr, datagram.data() + 76,
                                                      datagram.size() - 76, nullptr, 0, datagram.data() + 64,
                                                      shared.data()),
            0);
  EXPECT_EQ(opened, payload);

  Bytes theirs(payload.size() + 92);
  // The roles are swapped here, with Alice as recipient and Bob as sender, while the shared key
  // stays the same because one key serves both directions.
  std::copy(alice.identity.public_key.begin(), alice.identity.public_key.end(), theirs.begin());
  std::copy(bob.identity.public_key.begin(), bob.identity.public_key.end(), theirs.begin() + 32);
  randombytes_buf(theirs.data() + 64, 12);
  unsigned long long sealed_length = 0;
  ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_encrypt(theirs.data() + 76, &sealed_length, payload.data(),
                                                      payload.size(), nullptr, 0, nullptr, theirs.data() + 64,
                                                      shared.data()),
            0);
  Bytes out(theirs.size());
  const auto ours = alice.encryptor.decrypt(theirs, out);
  ASSERT_TRUE(ours);
  EXPECT_EQ(ours->sender, bob_at_alice);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.begin()));
}

TEST_F(PacketEncryptorTest, ShortAndLoopedBackDatagrams) {
  const Bytes& own = bob.identity.public_key;
  // Builds random bytes with the given key in the sender field. That field ends at 64, so the size
  // check keeps the copy inside the buffer.
  auto with_sender = [](std::size_t size, const Bytes& sender) {
    Bytes datagram = random_bytes(size);
    if (size >= 64) std::copy(sender.begin(), sender.end(), datagram.begin() + 32);
    return datagram;
  };
  struct Case {
    const char* what;
    std::size_t size;
    bool own_sender;
    CryptoError::Kind expected;
  };
  // The expected kinds fix the order of the checks: length first, then own key, then the tag.
  // Bob's own key in 75 bytes is a DecryptionError, but one byte more makes it a LoopbackPacket.
  // At 91 bytes, 91 - 76 = 15 are left for a 16-byte tag.
  constexpr std::array cases{
      Case{"75 bytes fail before any lookup", 75, true, CryptoError::DecryptionError},
      Case{"76 bytes from a known sender leave no room for the tag", 76, false, CryptoError::DecryptionError},
      Case{"91 bytes from a known sender have a partial tag", 91, false, CryptoError::DecryptionError},
      Case{"own key at 76 bytes", 76, true, CryptoError::LoopbackPacket},
      Case{"own key at 92 bytes", 92, true, CryptoError::LoopbackPacket},
      Case{"own key with a long body", 1500, true, CryptoError::LoopbackPacket},
  };
  for (const auto& c : cases) {
    const Bytes datagram = with_sender(c.size, c.own_sender ? own : alice.identity.public_key);
    Bytes out(datagram.size());
    const auto result = bob.encryptor.decrypt(datagram, out);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(kind_of(result.error()), c.expected) << c.what;
  }
}

TEST_F(PacketEncryptorTest, RecipientFieldIsNotExamined) {
  const Bytes payload = random_bytes(100);
  Bytes datagram = seal(payload);
  // Overwrites the recipient key alone. Opening needs the sender key, the nonce and the sealed
  // body, so the datagram still opens; a node does not check that it is the one addressed.
  randombytes_buf(datagram.data(), 32);
  Bytes out(datagram.size());
  const auto opened = bob.encryptor.decrypt(datagram, out);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->sender, alice_at_bob);
}

TEST_F(PacketEncryptorTest, UnknownSenderIsRefusedAndLearnsNothing) {
  Node stranger;
  const PeerId bob_at_stranger = PeerId::generate();
  // The stranger knows Bob's public key and seals correctly, so the refusal comes from Bob having
  // no entry for the sender, not from a damaged datagram.
  ASSERT_TRUE(stranger.encryptor.perform_handshake(bob_at_stranger, bob.identity.public_key));
  Bytes datagram(10 + 92), out(datagram.size());
  ASSERT_TRUE(stranger.encryptor.encrypt(bob_at_stranger, random_bytes(10), datagram));

  const auto result = bob.encryptor.decrypt(datagram, out);
  ASSERT_FALSE(result);
  EXPECT_EQ(kind_of(result.error()), CryptoError::DecryptionError);
  // A refused datagram must not file its sender's key, otherwise the second attempt below could
  // turn out differently from the first.
  EXPECT_FALSE(bob.store.find_by_public_key(stranger.identity.public_key));
  EXPECT_FALSE(bob.encryptor.decrypt(datagram, out));
}

TEST_F(PacketEncryptorTest, AnyChangedByteFromTheNonceOnIsRefused) {
  const Bytes payload = random_bytes(64);
  const Bytes datagram = seal(payload);
  // Starts at 32 because the recipient field is not examined. With 64 bytes of payload the
  // datagram has 156: the sender key is 32 to 63, the nonce 64 to 75, the ciphertext 76 to 139 and
  // the tag 140 to 155.
  for (std::size_t i = 32; i < datagram.size(); ++i) {  // sender key, nonce, ciphertext, tag
    Bytes tampered = datagram;
    // At i = 63 this flips the one bit of a public key that X25519 ignores, so the refusal there
    // depends on the sender key being matched byte for byte.
    tampered[i] ^= 0x80;
    Bytes out(tampered.size(), 0xEE);
    const auto result = bob.encryptor.decrypt(tampered, out);
    ASSERT_FALSE(result) << "byte " << i;
    EXPECT_EQ(kind_of(result.error()), CryptoError::DecryptionError) << "byte " << i;
    EXPECT_FALSE(std::search(out.begin(), out.end(), payload.begin(), payload.begin() + 16) != out.end())
        << "plaintext left behind, byte " << i;
  }
}

// A datagram opened once is refused when it comes again, copied or in place, and leaves no
// plaintext behind; the sender's next datagram opens as ever.
TEST_F(PacketEncryptorTest, AReplayedDatagramIsRefused) {
  const Bytes payload = random_bytes(64);
  const Bytes datagram = seal(payload);
  Bytes out(datagram.size());
  ASSERT_TRUE(bob.encryptor.decrypt(datagram, out));
  // The second round shows that a refused replay does not clear the memory of the nonce.
  for (int again = 0; again < 2; ++again) {
    Bytes replay_out(datagram.size(), 0xEE);
    const auto replayed = bob.encryptor.decrypt(datagram, replay_out);
    ASSERT_FALSE(replayed);
    EXPECT_EQ(kind_of(replayed.error()), CryptoError::DecryptionError);
    EXPECT_FALSE(std::search(replay_out.begin(), replay_out.end(), payload.begin(), payload.begin() + 16) !=
                 replay_out.end());
    // Works on a copy because opening in place may change the buffer, and datagram is needed
    // again.
    Bytes in_place = datagram;
    const auto replayed_in_place = bob.encryptor.decrypt_in_place(in_place);
    ASSERT_FALSE(replayed_in_place);
    EXPECT_FALSE(std::search(in_place.begin(), in_place.end(), payload.begin(), payload.begin() + 16) != in_place.end());
  }
  // The payload is the same, but seal gives it a new nonce, so it does not count as a replay.
  EXPECT_TRUE(bob.encryptor.decrypt(seal(payload), out));
  // Copies of the encryptor share the filter.
  PacketEncryptor copy = bob.encryptor;
  EXPECT_FALSE(copy.decrypt(datagram, out));
  // A forgery is never remembered: the authentic datagram with that nonce still opens once.
  Bytes fresh = seal(payload);
  Bytes forged = fresh;
  forged.back() ^= 0x01;
  // The nonce may be recorded only after the tag has been verified; recorded earlier, this forgery
  // would use it up and the authentic datagram below would be refused.
  EXPECT_FALSE(bob.encryptor.decrypt(forged, out));
  EXPECT_TRUE(bob.encryptor.decrypt(fresh, out));
}

TEST_F(PacketEncryptorTest, SealingTwiceGivesNewNonceAndCiphertext) {
  const Bytes payload(200, 0x42);
  const Bytes first = seal(payload);
  const Bytes second = seal(payload);
  // Compares the 12 nonce bytes, then everything from 76 on. An equal nonce under the same key
  // would produce the same ciphertext for this payload.
  EXPECT_FALSE(std::equal(first.begin() + 64, first.begin() + 76, second.begin() + 64));
  EXPECT_FALSE(std::equal(first.begin() + 76, first.end(), second.begin() + 76));
}

TEST_F(PacketEncryptorTest, BufferSizes) {
  const Bytes payload = random_bytes(300);
  // 391 bytes, one less than the 392 that 300 bytes of payload need.
  Bytes short_out(payload.size() + 91, 0xEE);
  const auto refused = alice.encryptor.encrypt(bob_at_alice, payload, short_out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(kind_of(refused.error()), CryptoError::EncryptionError);
  EXPECT_EQ(short_out, Bytes(short_out.size(), 0xEE));  // untouched

  Bytes roomy(payload.size() + 200, 0xEE);
  const auto written = alice.encryptor.encrypt(bob_at_alice, payload, roomy);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, payload.size() + 92);
  // Sealing may write only the bytes it reports, so the filler from 392 to the end has to survive.
  EXPECT_TRUE(std::all_of(roomy.begin() + 392, roomy.end(), [](std::uint8_t b) { return b == 0xEE; }));

  // The tag is taken from the end of what is passed in, so the span must stop at the written
  // length; with all 500 bytes, filler would be read as the tag.
  const std::span datagram(roomy.data(), *written);
  Bytes exact(payload.size()), one_short(payload.size() - 1);
  // Being refused for lack of room must not record the nonce, because the same datagram has to
  // open into the 300-byte buffer next.
  const auto too_small = bob.encryptor.decrypt(datagram, one_short);
  ASSERT_FALSE(too_small);
  EXPECT_EQ(kind_of(too_small.error()), CryptoError::DecryptionError);
  const auto opened = bob.encryptor.decrypt(datagram, exact);
  ASSERT_TRUE(opened);
  EXPECT_EQ(exact, payload);
}

TEST_F(PacketEncryptorTest, UnknownPeerHasNoKey) {
  Bytes out(10 + 92, 0xEE);
  // A newly generated PeerId has not been through a handshake, so there is no shared key to find
  // for it.
  const auto result = alice.encryptor.encrypt(PeerId::generate(), random_bytes(10), out);
  ASSERT_FALSE(result);
  EXPECT_EQ(kind_of(result.error()), CryptoError::KeyNotFound);
  EXPECT_EQ(out, Bytes(out.size(), 0xEE));
  // KeyNotFound comes before the buffer check.
  Bytes tiny(1);
  EXPECT_EQ(kind_of(alice.encryptor.encrypt(PeerId::generate(), random_bytes(10), tiny).error()),
            CryptoError::KeyNotFound);
}

TEST_F(PacketEncryptorTest, HandshakeRefusesBadKeysAndStoresNothing) {
  struct Case {
    const char* what;
    Bytes key;
  };
  // The first three keys fail on length. The other three are 32 bytes long but are points of low
  // order, which agree on an all-zero secret whatever the other side's secret is, so a length
  // check alone would let them in.
  const std::array cases{
      Case{"31 bytes", Bytes(31, 0x09)},
      Case{"33 bytes", Bytes(33, 0x09)},
      Case{"empty", Bytes{}},
      Case{"32 zero bytes", Bytes(32, 0)},
      Case{"u = 1, a low-order point", test::from_hex("01000000000000000000000000000000"
                                                      "00000000000000000000000000000000")},
      Case{"point of order 8", test::from_hex("e0eb7a7c3b41b8ae1656e3faf19fc46a"
                                              "da098deb9c32b1fd866205165f49b800")},
  };
  for (const auto& c : cases) {
    const PeerId peer = PeerId::generate();
    const auto result = alice.encryptor.perform_handshake(peer, c.key);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(kind_of(result.error()), CryptoError::InvalidKeyFormat) << c.what;
    // Looks under both the peer and the key, since a handshake files an entry that can be reached
    // either way.
    EXPECT_FALSE(alice.store.get_shared_key(peer)) << c.what;
    EXPECT_FALSE(alice.store.find_by_public_key(c.key)) << c.what;
  }
}

TEST_F(PacketEncryptorTest, RepeatedHandshakeChangesNothing) {
  const auto before = alice.store.get_shared_key(bob_at_alice);
  // The same two keys agree on the same secret, so filing the peer again must leave identical
  // bytes and keep its datagrams opening.
  ASSERT_TRUE(alice.encryptor.perform_handshake(bob_at_alice, bob.identity.public_key));
  const auto after = alice.store.get_shared_key(bob_at_alice);
  ASSERT_TRUE(before && after);
  EXPECT_TRUE(std::ranges::equal(before->bytes(), after->bytes()));
  const Bytes datagram = seal(Bytes{1, 2, 3});
  Bytes out(datagram.size());
  EXPECT_TRUE(bob.encryptor.decrypt(datagram, out));
}

// A peer whose key changed: datagrams name its newest key as recipient (a relay forwards by it),
// and the old key still identifies the peer as a sender.
TEST_F(PacketEncryptorTest, RecipientIsThePeersNewestKey) {
  Node bob_again;  // Bob with a new identity, filed under the same PeerId
  // The new identity has a store of its own, so it needs its own handshake with Alice before it
  // can open anything from her.
  ASSERT_TRUE(bob_again.encryptor.perform_handshake(alice_at_bob, alice.identity.public_key));
  ASSERT_TRUE(alice.encryptor.perform_handshake(bob_at_alice, bob_again.identity.public_key));

  for (int i = 0; i < 8; ++i) {
    const Bytes datagram = seal(random_bytes(40));
    EXPECT_TRUE(std::equal(bob_again.identity.public_key.begin(), bob_again.identity.public_key.end(),
                           datagram.begin()));
    Bytes out(datagram.size());
    EXPECT_TRUE(bob_again.encryptor.decrypt(datagram, out));
    EXPECT_FALSE(bob.encryptor.decrypt(datagram, out));  // sealed with the new shared key
  }
  EXPECT_EQ(alice.store.find_by_public_key(bob.identity.public_key)->peer, bob_at_alice);
}

TEST_F(PacketEncryptorTest, KnownKeyUnderAnotherPeerIdMovesThere) {
  const PeerId bob_renamed = PeerId::generate();
  // A public key belongs to one PeerId at a time, so this second handshake refiles Bob's key.
  // Bob's own store is untouched and he goes on sealing under alice_at_bob.
  ASSERT_TRUE(alice.encryptor.perform_handshake(bob_renamed, bob.identity.public_key));
  Bytes datagram(5 + 92), out(datagram.size());
  ASSERT_TRUE(bob.encryptor.encrypt(alice_at_bob, random_bytes(5), datagram));
  const auto opened = alice.encryptor.decrypt(datagram, out);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->sender, bob_renamed);
}

TEST(PacketEncryptorOwnKeyTest, OwnKeyOfTheWrongLengthIsNeverWrittenIntoAHeader) {
  const KeyPair identity = generate_keypair();
  const KeyPair peer = generate_keypair();
  Bytes truncated = identity.public_key;
  truncated.pop_back();
  // The KeyStore is a temporary that ends with this statement, so the encryptor must hold its own
  // share of it rather than a reference. The 31-byte key is accepted here, and the handshake below
  // succeeds because it needs only the secret and the peer's key; encrypt is where the length is
  // refused.
  PacketEncryptor encryptor{KeyStore(identity.secret, truncated)};
  const PeerId id = PeerId::generate();
  ASSERT_TRUE(encryptor.perform_handshake(id, peer.public_key));
  Bytes out(4 + 92);
  const auto result = encryptor.encrypt(id, Bytes{1, 2, 3, 4}, out);
  ASSERT_FALSE(result);
  EXPECT_EQ(kind_of(result.error()), CryptoError::EncryptionError);
}

// Sealing, opening and handshakes run on several threads at once over one store.
TEST_F(PacketEncryptorTest, ConcurrentUseOfOneStore) {
  // The threads count failures in an atomic, and the total is checked once, after all of them have
  // been joined.
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread handshakes([&] {
    while (!stop.load()) {
      // New peers grow the store while Bob's entry is filed again and again, so the lookups made
      // by the workers overlap with writes to the same store.
      if (!alice.encryptor.perform_handshake(PeerId::generate(), generate_keypair().public_key)) ++failures;
      if (!alice.encryptor.perform_handshake(bob_at_alice, bob.identity.public_key)) ++failures;
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 3; ++t) {
    workers.emplace_back([&] {
      PacketEncryptor sealer = alice.encryptor;  // a copy acts on the same store
      const Bytes payload = random_bytes(512);
      Bytes datagram(payload.size() + 92), out(datagram.size());
      for (int i = 0; i < 500; ++i) {
        // The buffer is reused, but each call puts a new nonce in it, so none of the 3 * 500 =
        // 1500 datagrams is taken for a replay.
        if (!sealer.encrypt(bob_at_alice, payload, datagram)) ++failures;
        const auto opened = bob.encryptor.decrypt(datagram, out);
        if (!opened || !std::equal(payload.begin(), payload.end(), out.begin())) ++failures;
      }
    });
  }
  // The order matters: the workers finish while handshakes are still running, then stop ends that
  // loop. Joining the handshake thread before setting stop would wait forever.
  for (auto& worker : workers) worker.join();
  stop = true;
  handshakes.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vez
