// STUN answers as they arrive on the VPN's own port, from anyone. Input: the datagram; the
// request's transaction ID is the datagram's own (bytes 8 to 19) so that the attributes are read,
// and another ID is never answered. The mapped endpoint is the first XOR-MAPPED-ADDRESS or
// MAPPED-ADDRESS with an IPv4 value of 8 bytes or more, walking attributes at 4-byte steps, and
// nothing once an attribute runs past the datagram (the walk written out again below).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz_support.hpp"
#include "vez/transport/stun_message.hpp"

using namespace vez;
using fuzz::check;

namespace {

std::optional<Endpoint> walk(std::span<const std::uint8_t> d) {
  const auto u16 = [&](std::size_t at) { return static_cast<unsigned>(d[at] << 8 | d[at + 1]); };
  if (d.size() < 24) return std::nullopt;
  for (std::size_t p = 20; p + 4 <= d.size();) {
    const unsigned type = u16(p);
    const std::size_t length = u16(p + 2);
    if (p + 4 + length > d.size()) return std::nullopt;
    if ((type == 0x0020 || type == 0x0001) && length >= 8 && d[p + 5] == 0x01) {
      const bool x = type == 0x0020;
      const auto port = static_cast<std::uint16_t>(u16(p + 6) ^ (x ? 0x2112u : 0u));
      const std::array<std::uint8_t, 4> mask = x ? std::array<std::uint8_t, 4>{0x21, 0x12, 0xA4, 0x42}
                                                 : std::array<std::uint8_t, 4>{};
      boost::asio::ip::address_v4::bytes_type a{};
      for (std::size_t i = 0; i < 4; ++i) a[i] = d[p + 8 + i] ^ mask[i];
      return Endpoint(boost::asio::ip::address_v4(a), port);
    }
    p += 4 + (length + 3) / 4 * 4;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> datagram(data, size);
  stun::TransactionId id{};
  if (size >= 20) std::copy(data + 8, data + 20, id.begin());

  const auto found = stun::parse_binding_answer(datagram, id);
  const bool answers = size >= 20 && data[0] == 0x01 && data[1] == 0x01 && data[4] == 0x21 && data[5] == 0x12 &&
                       data[6] == 0xA4 && data[7] == 0x42;
  check(stun::answers_request(datagram, id) == answers, "an answer is a Binding success with the cookie and the ID");
  check(found == (answers ? walk(datagram) : std::nullopt), "the first usable address attribute gives the endpoint");
  if (found) check(found->address().is_v4(), "the endpoint is IPv4");

  stun::TransactionId other = id;
  other[size % other.size()] ^= 0x01;
  check(!stun::parse_binding_answer(datagram, other), "an answer to another request is never taken");

  // The request is what the answer's header echoes.
  const auto request = stun::make_binding_request(id);
  check(request[0] == 0x00 && request[1] == 0x01 && request[2] == 0 && request[3] == 0 &&
            std::equal(id.begin(), id.end(), request.begin() + 8),
        "a Binding request carries type, length 0, cookie and ID");
  return 0;
}
