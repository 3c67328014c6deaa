/*
 * Creates peer identifiers and converts them to and from UUID text. PeerId::parse takes only the
 * hyphenated form of 36 characters; parse_peer_id_text also takes three other spellings, reduces
 * two of them to that form, and explains a failure in words. Output goes through write_text,
 * always in lower case.
 */
#include "vez/domain/peer_id.hpp"

#include <sodium.h>

#include <cstdlib>

namespace vez {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

PeerId PeerId::generate() {
  // sodium_init returns 1 when it has already run, so repeated calls are fine and only a negative
  // result is a failure.
  if (sodium_init() < 0) std::abort();  // no random source: fatal to the caller
  std::array<std::uint8_t, 16> uuid{};
  randombytes_buf(uuid.data(), uuid.size());
  // The high four bits are replaced and the low four stay random: 0xab becomes 0x4b.
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0f) | 0x40);  // version 4
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3f) | 0x80);  // variant 10
  return PeerId(uuid);
}

std::optional<PeerId> PeerId::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> uuid{};
  std::size_t byte = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    // Each group between hyphens has an even number of digits, so a pair never spans a hyphen and
    // i + 1 is at most 35.
    int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    uuid[byte++] = static_cast<std::uint8_t>((hi << 4) | lo);
    i += 2;
  }
  return PeerId(uuid);
}

// Fills all 36 characters and adds no terminating NUL. The hyphens before bytes 4, 6, 8 and 10
// land at offsets 8, 13, 18 and 23, where parse expects them.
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

// The length alone selects the spelling: 32 bare digits, 36 hyphenated, 38 in braces, or 45 with a
// "urn:uuid:" prefix, which is 9 + 36 and must be in lower case.
std::expected<PeerId, std::string> parse_peer_id_text(std::string_view text) {
  std::string_view hyphenated;
  switch (text.size()) {
    case 32: {
      std::array<std::uint8_t, 16> uuid{};
      for (std::size_t i = 0; i < 16; ++i) {
        int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
        // The offset reported is that of the first bad digit: with i = 3 it is 6 if the high digit
        // is wrong, otherwise 7.
        if (hi < 0 || lo < 0)
          return std::unexpected(fmt::format("invalid UUID character at offset {}", hi < 0 ? 2 * i : 2 * i + 1));
        uuid[i] = static_cast<std::uint8_t>((hi << 4) | lo);
      }
      return PeerId(uuid);
    }
    case 36: hyphenated = text; break;
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::unexpected(std::string("invalid UUID braces"));
      hyphenated = text.substr(1, 36);
      break;
    case 45:
      if (!text.starts_with("urn:uuid:")) return std::unexpected(std::string("invalid UUID prefix"));
      hyphenated = text.substr(9);
      break;
    default:
      return std::unexpected(fmt::format("invalid UUID length {}: expected 32, 36, 38 or 45 characters", text.size()));
  }
  if (auto id = PeerId::parse(hyphenated)) return *id;
  return std::unexpected(std::string("invalid UUID: expected groups of 8-4-4-4-12 hex digits"));
}

}  // namespace vez
