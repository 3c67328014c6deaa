#pragma once
// Text forms of the values the configuration record stores: standard Base64, peer ids in any of
// the usual UUID forms, and socket addresses.
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vez/domain/peer_id.hpp"

namespace vez {

// Standard alphabet, "=" padding.
std::string encode_base64(std::span<const std::uint8_t> bytes);
// Standard alphabet with canonical "=" fill only (no missing or extra "=", no stray bits in the
// last symbol, no blanks). Any length, including none. The error says what is wrong.
std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text);

// 32 hex digits; 8-4-4-4-12 with hyphens; the same in braces; or with the "urn:uuid:" prefix.
// Hex digits in either case.
std::expected<PeerId, std::string> parse_peer_id_text(std::string_view text);

// "a.b.c.d:port" or "[v6]:port" (a numeric scope id as "%n" inside the brackets); the whole text
// or nothing (a NUL, a blank or anything after the port makes it no address).
std::optional<boost::asio::ip::udp::endpoint> parse_socket_address(std::string_view text);
std::string format_socket_address(const boost::asio::ip::udp::endpoint& endpoint);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view text);
// Invalid sequences replaced by U+FFFD, one for each maximal ill-formed part.
std::string decode_utf8_lossy(std::string_view bytes);
// Removes Unicode white space (the White_Space property) from both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view text);

}  // namespace vez
