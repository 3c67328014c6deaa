#include "vez/config/text_forms.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <boost/asio/ip/address.hpp>
#include <charconv>

#include "vez/domain/vpn_ip.hpp"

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
  std::size_t wanted_fill = symbols % 4 == 0 ? 0 : 4 - symbols % 4;
  if (fill != wanted_fill) return "invalid Base64 padding";
  if (symbols > 0) return fmt::format("invalid Base64 last symbol at offset {}", symbols - 1);
  return "invalid Base64 text";
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text) {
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

std::expected<PeerId, std::string> parse_peer_id_text(std::string_view text) {
  std::string_view hyphenated;
  switch (text.size()) {
    case 32: {
      std::array<std::uint8_t, 16> uuid{};
      for (std::size_t i = 0; i < 16; ++i) {
        int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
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

std::optional<boost::asio::ip::udp::endpoint> parse_socket_address(std::string_view text) {
  // The system's address parsers stop at a NUL: the whole text must be the address.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    std::string_view inside = text.substr(1, close - 1);
    unsigned long scope = 0;
    if (auto percent = inside.find('%'); percent != std::string_view::npos) {
      std::string_view digits = inside.substr(percent + 1);
      auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), scope);
      if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() || scope > 0xffffffffUL) {
        return std::nullopt;
      }
      inside = inside.substr(0, percent);
    }
    auto address = boost::asio::ip::make_address_v6(std::string(inside), ec);
    auto port = parse_port(text.substr(close + 2));
    if (ec || !port) return std::nullopt;
    address.scope_id(static_cast<unsigned long>(scope));
    return boost::asio::ip::udp::endpoint(address, *port);
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto address = VpnIp::parse(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  if (!address || !port) return std::nullopt;
  return boost::asio::ip::udp::endpoint(address->address(), *port);
}

std::string format_socket_address(const boost::asio::ip::udp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v4()) return fmt::format("{}:{}", address.to_v4().to_string(), endpoint.port());
  auto v6 = address.to_v6();
  unsigned long scope = v6.scope_id();
  v6.scope_id(0);
  if (scope != 0) return fmt::format("[{}%{}]:{}", v6.to_string(), scope, endpoint.port());
  return fmt::format("[{}]:{}", v6.to_string(), endpoint.port());
}

}  // namespace vez
