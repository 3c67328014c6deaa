#pragma once
// Header fields in network byte order, read and written in place, and the header values that the
// segmenting and joining code shares.
#include <cstddef>
#include <cstdint>

namespace vez::driver {

inline constexpr std::uint8_t kProtocolTcp = 6;
inline constexpr std::uint8_t kProtocolUdp = 17;
inline constexpr std::uint8_t kPsh = 0x08;  // TCP's push flag
// An IPv4 header without options: packets with options are never joined.
inline constexpr std::size_t kIpHeader = 20;
inline constexpr std::size_t kLargestPacket = 65535;

inline std::uint16_t read16(const std::uint8_t* at) { return static_cast<std::uint16_t>((at[0] << 8) | at[1]); }

inline std::uint32_t read32(const std::uint8_t* at) {
  return (static_cast<std::uint32_t>(at[0]) << 24) | (static_cast<std::uint32_t>(at[1]) << 16) |
         (static_cast<std::uint32_t>(at[2]) << 8) | at[3];
}

inline void write16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}

}  // namespace vez::driver
