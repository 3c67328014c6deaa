// A VPN address as the server and the stored routes write it: a dotted quad, nothing more.
// An accepted text is the address's one text form, so writing it back gives the very text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "vez/domain/vpn_ip.hpp"

using namespace vez;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto ip = VpnIp::parse(text);
  if (!ip) return 0;
  check(ip->to_string() == text, "an accepted address is its own text form (no leading zeros, blanks or NUL)");
  check(VpnIp::parse(ip->to_string()) == ip, "the text form reads back as the same address");
  check(ip->diagnostic() == "VpnIp(" + std::string(text) + ")", "the diagnostic form wraps the text form");
  check(VpnIp(ip->address()) == *ip, "the address converts both ways");
  return 0;
}
