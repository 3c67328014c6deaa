#pragma once
// The nonces recently seen from each peer, so that a datagram captured and sent again is dropped
// before it reaches the adapter or teaches the routing table anything.
//
// The datagram carries a random nonce and no counter, so no window can be slid over it: the
// filter remembers the nonces themselves. Per peer it keeps two generations of at most
// kNoncesPerGeneration nonces each, in open-addressed tables of kSlotsPerGeneration 64-bit
// fingerprints (the first 8 of the 12 random bytes); when the newer generation is full the older
// one is forgotten and the two change places. A peer's filter therefore remembers at least its
// last kNoncesPerGeneration datagrams and at most twice that many, in kBytesPerPeer bytes made
// on its first datagram. A replay of a datagram older than that passes: what the format cannot
// stop without a counter.
//
// Only authenticated datagrams are offered, so no one without the peer's key fills a filter.
// Thread-safe: every peer's filter has a lock of its own; the map of filters has one taken
// exclusively only to add a peer. Lock order: the map's lock, then a peer's.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <unordered_map>

#include "vez/base/shared_mutex.hpp"
#include "vez/domain/peer_id.hpp"

namespace vez {

class ReplayFilter {
 public:
  static constexpr std::size_t kSlotsPerGeneration = 2048;
  static constexpr std::size_t kNoncesPerGeneration = kSlotsPerGeneration * 3 / 4;
  static constexpr std::size_t kBytesPerPeer = 2 * kSlotsPerGeneration * sizeof(std::uint64_t);

  // True when the nonce is new for the peer (it is remembered from now on); false for a nonce
  // the peer's filter still remembers: a replay.
  bool accept(const PeerId& peer, std::span<const std::uint8_t, 12> nonce);

  // Peers with a filter (for tests and the memory figure).
  std::size_t peer_count() const;

 private:
  class PeerFilter {
   public:
    PeerFilter();
    bool accept(std::uint64_t fingerprint);

   private:
    using Table = std::array<std::uint64_t, kSlotsPerGeneration>;
    static bool contains(const Table& table, std::uint64_t fingerprint);
    static void insert(Table& table, std::uint64_t fingerprint);

    std::mutex lock_;
    std::unique_ptr<Table[]> tables_;  // [newer, older] as `newer_` says
    std::size_t newer_ = 0;
    std::size_t newer_count_ = 0;
  };

  mutable SharedMutex lock_;
  std::unordered_map<PeerId, std::unique_ptr<PeerFilter>> peers_;
};

}  // namespace vez
