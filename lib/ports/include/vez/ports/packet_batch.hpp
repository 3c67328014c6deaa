#pragma once
// Buffers for a batch of packets or datagrams, allocated once by a loop and reused for every batch,
// so that no stage makes a vector per packet.
//
// The batch has `capacity()` slots of `slot_size()` bytes each. A reader writes into a slot's
// room and then `add`s it: the item is the first `length` bytes of that slot, with the source it
// came from (datagrams) or an empty endpoint (adapter packets). A slot that holds several items
// back to back (a run of datagrams the kernel joined) gives each with `add_part`. Items keep the
// order in which they were added; `clear` forgets them and keeps the memory.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vez/domain/endpoint.hpp"

namespace vez {

class PacketBatch {
 public:
  // The memory is not filled in advance: only the parts of slots that packets use are touched.
  PacketBatch(std::size_t capacity, std::size_t slot_size)
      : slot_size_(slot_size),
        storage_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity * slot_size)),
        capacity_(capacity) {
    items_.reserve(capacity);
  }

  std::size_t capacity() const { return capacity_; }
  std::size_t slot_size() const { return slot_size_; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  // No slot is free (a slot may hold several items).
  bool full() const { return first_free_slot() == capacity_; }
  void clear() {
    items_.clear();
    sequence_ = 0;
  }

  // The batch's place among the batches that the receivers of one group handed out (0, 1, 2, ...
  // in the order they took them from their source); 0 where nobody numbers them.
  std::uint64_t sequence() const { return sequence_; }
  void set_sequence(std::uint64_t sequence) { sequence_ = sequence; }

  // The first slot after the last item's (0 for an empty batch): the room the next reader may fill.
  std::size_t first_free_slot() const { return items_.empty() ? 0 : items_.back().slot + 1; }
  std::span<std::uint8_t> slot(std::size_t index) { return {storage_.get() + index * slot_size_, slot_size_}; }
  // Makes the first `length` bytes of `slot` the next item.
  void add(std::size_t slot, std::size_t length, const Endpoint& source = {}) { add_part(slot, 0, length, source); }
  // Makes the `length` bytes of `slot` from `offset` on the next item.
  void add_part(std::size_t slot, std::size_t offset, std::size_t length, const Endpoint& source = {}) {
    items_.push_back(Item{slot, offset, length, source});
  }
  // Writes `bytes` (at most one slot) into the first free slot and adds it.
  void add_copy(std::span<const std::uint8_t> bytes, const Endpoint& source = {}) {
    const std::size_t index = first_free_slot();
    const std::size_t length = bytes.size() < slot_size_ ? bytes.size() : slot_size_;
    std::copy_n(bytes.begin(), length, slot(index).begin());
    add(index, length, source);
  }

  // Drops the items from `first` on for which `drop(bytes, source)` holds, keeping the others' order.
  template <typename Drop>
  void drop_from(std::size_t first, Drop drop) {
    std::size_t kept = first;
    for (std::size_t i = first; i < items_.size(); ++i) {
      if (!drop(bytes(i), items_[i].source)) items_[kept++] = items_[i];
    }
    items_.resize(kept);
  }

  std::span<const std::uint8_t> bytes(std::size_t item) const {
    return {storage_.get() + items_[item].slot * slot_size_ + items_[item].offset, items_[item].length};
  }
  // The item's bytes, to be changed where they lie (a datagram opened in place).
  std::span<std::uint8_t> mutable_bytes(std::size_t item) {
    return {storage_.get() + items_[item].slot * slot_size_ + items_[item].offset, items_[item].length};
  }
  const Endpoint& source(std::size_t item) const { return items_[item].source; }

 private:
  struct Item {
    std::size_t slot;
    std::size_t offset;
    std::size_t length;
    Endpoint source;
  };
  std::size_t slot_size_;
  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t capacity_;
  std::vector<Item> items_;
  std::uint64_t sequence_ = 0;
};

}  // namespace vez
