#include "vez/domain/peer_id.hpp"

#include <sodium.h>

#include <cstdlib>

namespace vez {

PeerId PeerId::generate() {
  if (sodium_init() < 0) std::abort();  // no random source: fatal to the caller
  std::array<std::uint8_t, 16> uuid{};
  randombytes_buf(uuid.data(), uuid.size());
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0f) | 0x40);  // version 4
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3f) | 0x80);  // variant 10
  return PeerId(uuid);
}

std::optional<PeerId> PeerId::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> uuid{};
  std::size_t byte = 0;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = hex(text[i]), lo = hex(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    uuid[byte++] = static_cast<std::uint8_t>((hi << 4) | lo);
    i += 2;
  }
  return PeerId(uuid);
}

void PeerId::write_text(std::span<char, 36> out) const {
  static constexpr char digits[] = "0123456789abcdef";
  std::size_t at = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[at++] = '-';
    out[at++] = digits[uuid_[i] >> 4];
    out[at++] = digits[uuid_[i] & 0x0f];
  }
}

std::string PeerId::to_string() const {
  std::string out(36, '\0');
  write_text(std::span<char, 36>(out.data(), 36));
  return out;
}

std::string PeerId::diagnostic() const { return fmt::format("PeerId({})", to_string()); }

}  // namespace vez
