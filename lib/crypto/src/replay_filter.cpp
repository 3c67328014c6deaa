#include "vez/crypto/replay_filter.hpp"

#include <cstring>

namespace vez {
namespace {

// An empty slot holds 0; a nonce whose fingerprint is 0 is filed as 1 (the nonce is random, so
// that costs nothing but a 2^-64 chance of a false match).
std::uint64_t fingerprint_of(std::span<const std::uint8_t, 12> nonce) {
  std::uint64_t value = 0;
  std::memcpy(&value, nonce.data(), sizeof value);
  return value == 0 ? 1 : value;
}

}  // namespace

ReplayFilter::PeerFilter::PeerFilter() : tables_(new Table[2]()) {}

bool ReplayFilter::PeerFilter::contains(const Table& table, std::uint64_t fingerprint) {
  for (std::size_t i = 0, slot = fingerprint % kSlotsPerGeneration; i < kSlotsPerGeneration;
       ++i, slot = (slot + 1) % kSlotsPerGeneration) {
    if (table[slot] == fingerprint) return true;
    if (table[slot] == 0) return false;
  }
  return false;
}

void ReplayFilter::PeerFilter::insert(Table& table, std::uint64_t fingerprint) {
  for (std::size_t slot = fingerprint % kSlotsPerGeneration;; slot = (slot + 1) % kSlotsPerGeneration) {
    if (table[slot] == 0) {
      table[slot] = fingerprint;
      return;
    }
  }
}

bool ReplayFilter::PeerFilter::accept(std::uint64_t fingerprint) {
  std::lock_guard guard(lock_);
  Table& newer = tables_[newer_];
  Table& older = tables_[1 - newer_];
  if (contains(newer, fingerprint) || contains(older, fingerprint)) return false;
  if (newer_count_ == kNoncesPerGeneration) {
    // The older generation is forgotten and becomes the newer one.
    older.fill(0);
    newer_ = 1 - newer_;
    newer_count_ = 0;
  }
  insert(tables_[newer_], fingerprint);
  ++newer_count_;
  return true;
}

bool ReplayFilter::accept(const PeerId& peer, std::span<const std::uint8_t, 12> nonce) {
  const std::uint64_t fingerprint = fingerprint_of(nonce);
  {
    std::shared_lock guard(lock_);
    if (const auto found = peers_.find(peer); found != peers_.end()) return found->second->accept(fingerprint);
  }
  std::unique_lock guard(lock_);
  auto& filter = peers_[peer];
  if (!filter) filter = std::make_unique<PeerFilter>();
  return filter->accept(fingerprint);
}

std::size_t ReplayFilter::peer_count() const {
  std::shared_lock guard(lock_);
  return peers_.size();
}

}  // namespace vez
