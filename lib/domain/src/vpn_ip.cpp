#include "vez/domain/vpn_ip.hpp"

#include <boost/system/error_code.hpp>

namespace vez {

std::optional<VpnIp> VpnIp::parse(std::string_view text) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address_v4(std::string(text), ec);
  if (ec) return std::nullopt;
  return VpnIp(address);
}

std::string VpnIp::to_string() const {
  return fmt::format("{}.{}.{}.{}", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
}

std::string VpnIp::diagnostic() const { return fmt::format("VpnIp({})", to_string()); }

}  // namespace vez
