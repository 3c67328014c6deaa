/*
 * Reads hex digits in pairs, high half first, and throws std::invalid_argument on malformed text,
 * so a mistyped table fails instead of yielding short data. The fixed-size form parses through the
 * vector form and then checks the count.
 */
#pragma once
// Hex text to bytes for the known-answer tables.
#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace vez::test {

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  auto nibble = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    throw std::invalid_argument("not hex");
  };
  std::vector<std::uint8_t> out;
  std::uint8_t high = 0;
  bool have_high = false;
  for (char c : hex) {
    // Separators are skipped anywhere, even between the two digits of one byte.
    if (c == ' ' || c == ':' || c == '\n') continue;
    if (!have_high) {
      high = nibble(c);
      have_high = true;
    } else {
      // For "d3" high is 13, and 13 << 4 is 208; or-ed with 3 it gives 211, 0xd3.
      out.push_back(static_cast<std::uint8_t>((high << 4) | nibble(c)));
      have_high = false;
    }
  }
  if (have_high) throw std::invalid_argument("odd hex length");
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(std::string_view hex) {
  const auto bytes = from_hex(hex);
  if (bytes.size() != N) throw std::invalid_argument("wrong length");
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

}  // namespace vez::test
