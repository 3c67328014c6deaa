/*
 * Converts between values and their text forms: Base64, peer ids, socket addresses and UTF-8. The
 * parsers take the whole text or refuse it, and those for Base64 and peer ids say what is wrong.
 * The UTF-8 part holds a strict check, a lossy decoder that replaces broken sequences, and a
 * trimmer that works on whole code points and expects well-formed text, which the decoder's output
 * is.
 */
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
  // Only the "=" run at the end counts as padding, so an earlier one is reported as an invalid
  // symbol: "YQ==YQ==" fails at offset 2.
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
  // Symbols, length and padding are all right here, so what remains is a last symbol with unused
  // bits set: "YR==" stands for the same byte as "YQ==" and is reported at offset 1.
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
  // The length limit keeps the value far from overflow, and it counts leading zeros: "00080" is
  // port 80 while "000080" is refused. Port 0 is accepted.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  // The length from sodium includes a NUL: one byte needs 5 characters here, of which 4 remain.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text) {
  // Room for each full group of four symbols plus one partial group, so that a short or unpadded
  // text is refused for its form and not for lack of space.
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // When given an end pointer, sodium may stop early at a foreign character and still succeed, so
  // the end must be compared as well.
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
      // Braces add 2 characters to the 36 of the hyphenated form, and the "urn:uuid:" prefix below
      // adds 9, so both cases leave exactly 36 for PeerId::parse.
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
    // For "[::1]:80" the bracket closes at 4, the colon must follow at 5 and the port starts at 6.
    // The size test comes first because it guards the access to text[close + 1].
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    std::string_view inside = text.substr(1, close - 1);
    unsigned long scope = 0;
    if (auto percent = inside.find('%'); percent != std::string_view::npos) {
      std::string_view digits = inside.substr(percent + 1);
      auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), scope);
      // The scope must be a number that fits 32 bits; an interface name such as "%eth0" is
      // refused. Where unsigned long is 64 bits wide, only the last comparison catches a larger
      // number.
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
  // Cleared because to_string would otherwise append the scope itself, possibly as an interface
  // name, which parse_socket_address does not take.
  v6.scope_id(0);
  if (scope != 0) return fmt::format("[{}%{}]:{}", v6.to_string(), scope, endpoint.port());
  return fmt::format("[{}]:{}", v6.to_string(), endpoint.port());
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra;
    std::uint32_t code;
    // The smallest code point that needs this many bytes. A lower result is an overlong form: c0
    // 80 yields 0, below 0x80, and is refused.
    std::uint32_t least;
    if ((c & 0xe0) == 0xc0) {
      extra = 1, code = c & 0x1f, least = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2, code = c & 0x0f, least = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3, code = c & 0x07, least = 0x10000;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = (code << 6) | (next & 0x3f);
    }
    // Surrogates are refused too: ed a0 80 has the right bit pattern but yields 0xd800.
    if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace vez

namespace vez {
namespace {

bool is_white_space(std::uint32_t code) {
  return (code >= 0x09 && code <= 0x0d) || code == 0x20 || code == 0x85 || code == 0xa0 || code == 0x1680 ||
         (code >= 0x2000 && code <= 0x200a) || code == 0x2028 || code == 0x2029 || code == 0x202f || code == 0x205f ||
         code == 0x3000;
}

// The code point of the well-formed sequence text[at, at + length).
std::uint32_t code_point(std::string_view text, std::size_t at, std::size_t length) {
  auto lead = static_cast<unsigned char>(text[at]);
  if (length == 1) return lead;
  // The shift leaves the lead byte's payload bits: 0x1f for two bytes, 0x0f for three, 0x07 for
  // four. So c2 a0 gives 2, then 2 * 64 + 0x20 = 0xa0.
  std::uint32_t code = lead & (0x7f >> length);
  for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3f);
  return code;
}

// Meant for lead bytes of well-formed text: a continuation byte would also give 2.
std::size_t sequence_length_from_lead(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xf0) return 4;
  if (lead >= 0xe0) return 3;
  return 2;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    // Stays 0 for a byte that cannot start a sequence (0x80 to 0xc1, 0xf5 and above), which is
    // then replaced on its own.
    std::size_t need = 0;
    unsigned char low = 0x80, high = 0xbf;  // range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
      need = 1;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      need = 2;
      // The narrowed ranges here and below shut out overlong forms (e0, f0), surrogates (ed) and
      // values above 0x10ffff (f4) at the second byte.
      if (lead == 0xe0) low = 0xa0;
      if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      need = 3;
      if (lead == 0xf0) low = 0x90;
      if (lead == 0xf4) high = 0x8f;
    }
    std::size_t taken = 1;
    while (taken <= need && i + taken < bytes.size()) {
      auto next = static_cast<unsigned char>(bytes[i + taken]);
      bool fits = taken == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xbf);
      if (!fits) break;
      ++taken;
    }
    if (need > 0 && taken == need + 1) {
      out.append(bytes.substr(i, taken));
    } else {
      out += "\xef\xbf\xbd";
    }
    // Only the accepted bytes are skipped, so the byte that broke a sequence is read again as a
    // new start: e2 82 41 gives one replacement character and then "A".
    i += taken;
  }
  return out;
}

// The result is a view into the given text, so that text must outlive it. A text of white space
// alone gives an empty view.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = sequence_length_from_lead(static_cast<unsigned char>(text[begin]));
    if (begin + length > text.size() || !is_white_space(code_point(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  // Going backwards, the start of the last code point is found by stepping over continuation
  // bytes. Its lead must then announce exactly that length: e3 80 80 is three bytes, code point
  // 0x3000, and is trimmed.
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    std::size_t length = end - start;
    if (sequence_length_from_lead(static_cast<unsigned char>(text[start])) != length ||
        !is_white_space(code_point(text, start, length))) {
      break;
    }
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace vez
