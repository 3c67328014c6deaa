#pragma once
// A device's address inside the private network: one IPv4 address in network byte order.
#include <fmt/format.h>

#include "vez/domain/diagnostic_format.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vez {

class VpnIp {
 public:
  constexpr VpnIp() = default;
  explicit VpnIp(const boost::asio::ip::address_v4& address) : bytes_(address.to_bytes()) {}
  constexpr explicit VpnIp(std::array<std::uint8_t, 4> bytes) : bytes_(bytes) {}

  // Parses a dotted quad: the whole text is four decimal numbers 0 to 255, without leading zeros,
  // separated by single dots. None for anything else (blanks, a NUL, a port, more digits).
  static std::optional<VpnIp> parse(std::string_view text);

  boost::asio::ip::address_v4 address() const { return boost::asio::ip::address_v4(bytes_); }
  const std::array<std::uint8_t, 4>& bytes() const { return bytes_; }
  std::uint32_t to_uint() const {
    return (std::uint32_t{bytes_[0]} << 24) | (std::uint32_t{bytes_[1]} << 16) |
           (std::uint32_t{bytes_[2]} << 8) | std::uint32_t{bytes_[3]};
  }

  // Text form: the dotted quad, e.g. 10.0.0.5.
  std::string to_string() const;
  // Diagnostic form: VpnIp(10.0.0.5).
  std::string diagnostic() const;

  friend bool operator==(const VpnIp&, const VpnIp&) = default;
  friend auto operator<=>(const VpnIp&, const VpnIp&) = default;

 private:
  std::array<std::uint8_t, 4> bytes_{};
};

}  // namespace vez

template <>
struct std::hash<vez::VpnIp> {
  std::size_t operator()(const vez::VpnIp& ip) const noexcept { return std::hash<std::uint32_t>{}(ip.to_uint()); }
};

namespace vez::detail {

// Writes the decimal digits of `value` at `out`; the end of what was written.
inline char* write_decimal(char* out, unsigned value) {
  char digits[10];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count != 0) *out++ = digits[--count];
  return out;
}

// Writes the dotted quad of four address bytes at `out` (room for 15); the end of what was written.
inline char* write_dotted_quad(char* out, const std::array<std::uint8_t, 4>& bytes) {
  for (std::size_t i = 0; i < 4; ++i) {
    if (i != 0) *out++ = '.';
    out = write_decimal(out, bytes[i]);
  }
  return out;
}

}  // namespace vez::detail

// "{}" prints the text form, "{:?}" the diagnostic form; written straight into the output, with no
// format string of its own (every sent packet's log line carries one).
template <>
struct fmt::formatter<vez::VpnIp> : vez::detail::DiagnosticChoice {
  auto format(const vez::VpnIp& ip, fmt::format_context& ctx) const {
    char text[24];
    char* end = text;
    if (diagnostic) end = std::copy_n("VpnIp(", 6, end);
    end = vez::detail::write_dotted_quad(end, ip.bytes());
    if (diagnostic) *end++ = ')';
    return std::copy(text, end, ctx.out());
  }
};
