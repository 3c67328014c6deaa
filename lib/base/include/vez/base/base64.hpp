#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding), as the configuration record, the network
// server's messages and the command surface carry keys.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vez {

// Standard alphabet, "=" padding.
std::string encode_base64(std::span<const std::uint8_t> bytes);
// Standard alphabet with canonical "=" fill only (no missing or extra "=", no stray bits in the
// last symbol, no blanks). Any length, including none. The error says what is wrong.
std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text);

}  // namespace vez
