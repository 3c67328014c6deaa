#pragma once
// The virtual adapter as the packet pipeline sees it: IP packets in and out. The adapter manager
// (lib/wintun) implements it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "vez/async/task.hpp"
#include "vez/domain/errors.hpp"

namespace vez {

class TunDevice {
 public:
  virtual ~TunDevice() = default;
  // No effect; nothing calls it.
  virtual TunResult<void> prepare() = 0;
  // Waits for the next IP packet and writes it at the start of `buffer`; its length.
  virtual Task<TunResult<std::size_t>> read_packet(std::span<std::uint8_t> buffer) = 0;
  // Hands one IP packet to the adapter.
  virtual Task<TunResult<void>> write_packet(std::span<const std::uint8_t> packet) = 0;
};

}  // namespace vez
