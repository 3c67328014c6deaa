/*
 * Encodes and decodes Base64 through libsodium and words the reason when a text is refused.
 * Decoding encodes its result again and compares, so each byte string has exactly one accepted
 * spelling. The search for the reason runs after a refusal and relies on its order: symbols,
 * length, fill, last symbol.
 */
#include "vez/base/base64.hpp"

#include <fmt/format.h>
#include <sodium.h>

namespace vez {
namespace {

bool is_base64_symbol(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Says what is wrong with a text that did not decode canonically.
std::string base64_fault(std::string_view text) {
  std::size_t fill_start = text.size();
  while (fill_start > 0 && text[fill_start - 1] == '=') --fill_start;
  for (std::size_t i = 0; i < fill_start; ++i) {
    if (!is_base64_symbol(static_cast<unsigned char>(text[i])))
      return fmt::format("invalid Base64 symbol at offset {}", i);
  }
  std::size_t symbols = fill_start;
  std::size_t fill = text.size() - fill_start;
  if (symbols % 4 == 1) return fmt::format("invalid Base64 length {}", text.size());
  // Four symbols carry three bytes, so 2 left over need two "=" and 3 need one; 1 left over holds
  // just 6 bits and was refused above.
  std::size_t wanted_fill = symbols % 4 == 0 ? 0 : 4 - symbols % 4;
  if (fill != wanted_fill) return "invalid Base64 padding";
  // What remains is stray bits in the last symbol: "QR==" differs from the canonical "QQ==" in
  // bits that belong to no byte.
  if (symbols > 0) return fmt::format("invalid Base64 last symbol at offset {}", symbols - 1);
  return "invalid Base64 text";
}

}  // namespace

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text) {
  // Whole groups plus one partial group: 6 symbols get 6 bytes of room and fill at most 4.
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  bool decoded = sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                                   sodium_base64_VARIANT_ORIGINAL) == 0 &&
                 end == text.data() + text.size();
  bytes.resize(decoded ? length : 0);
  // Only the one canonical text of the bytes is taken.
  if (!decoded || encode_base64(bytes) != text) return std::unexpected(base64_fault(text));
  return bytes;
}

}  // namespace vez
