#include "vez/domain/vpn_ip.hpp"

namespace vez {

// Read here rather than by the system's address parser, which stops at an embedded NUL and so
// would take "10.0.0.1\0junk" for 10.0.0.1.
std::optional<VpnIp> VpnIp::parse(std::string_view text) {
  std::array<std::uint8_t, 4> bytes{};
  std::size_t at = 0;
  for (std::size_t part = 0; part < bytes.size(); ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
    const std::size_t start = at;
    unsigned value = 0;
    while (at < text.size() && at - start < 3 && text[at] >= '0' && text[at] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[at] - '0');
      ++at;
    }
    const std::size_t digits = at - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    bytes[part] = static_cast<std::uint8_t>(value);
  }
  if (at != text.size()) return std::nullopt;
  return VpnIp(bytes);
}

std::string VpnIp::to_string() const {
  return fmt::format("{}.{}.{}.{}", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
}

std::string VpnIp::diagnostic() const { return fmt::format("VpnIp({})", to_string()); }

}  // namespace vez
