/*
 * Builds STUN binding requests and reads the mapped endpoint out of the answers. The ID drawn for
 * a request goes into its header, and an answer counts only if it carries the same ID. Parsing
 * first checks the header and then walks the attributes, and whatever doesn't fit gives an empty
 * result instead of an error.
 */
#include "vez/transport/stun_message.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

namespace vez::stun {
namespace {

// Reads in network byte order: bytes 01 02 give 258. The caller makes sure that `at + 1` is inside
// the span.
std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// The endpoint of one usable address attribute whose value starts at `value`.
Endpoint decode_address(std::span<const std::uint8_t> datagram, std::size_t value, bool xored) {
  // Port at offset 2 and address at offset 4 take up 8 value bytes, which the caller has already
  // checked.
  std::uint16_t port = read_u16(datagram, value + 2);
  boost::asio::ip::address_v4::bytes_type address{};
  for (std::size_t i = 0; i < address.size(); ++i) address[i] = datagram[value + 4 + i];
  if (xored) {
    port = static_cast<std::uint16_t>(port ^ ((kMagicCookie[0] << 8) | kMagicCookie[1]));
    for (std::size_t i = 0; i < address.size(); ++i) address[i] ^= kMagicCookie[i];
  }
  return Endpoint(boost::asio::ip::address_v4(address), port);
}

}  // namespace

TransactionId new_transaction_id() {
  if (sodium_init() < 0) std::abort();  // no random source: fatal to the caller
  TransactionId id{};
  randombytes_buf(id.data(), id.size());
  return id;
}

BindingRequest make_binding_request(const TransactionId& id) {
  BindingRequest request{};
  request[0] = static_cast<std::uint8_t>(kBindingRequest >> 8);
  request[1] = static_cast<std::uint8_t>(kBindingRequest & 0xff);
  // Bytes 2 and 3: message length 0, no attributes.
  std::copy(kMagicCookie.begin(), kMagicCookie.end(), request.begin() + 4);
  std::copy(id.begin(), id.end(), request.begin() + 8);
  return request;
}

bool answers_request(std::span<const std::uint8_t> datagram, const TransactionId& id) {
  // Must come first, because the comparisons below read header bytes unchecked.
  if (datagram.size() < kHeaderSize) return false;
  if (read_u16(datagram, 0) != kBindingSuccessResponse) return false;
  if (!std::equal(kMagicCookie.begin(), kMagicCookie.end(), datagram.begin() + 4)) return false;
  return std::equal(id.begin(), id.end(), datagram.begin() + 8);
}

std::optional<Endpoint> mapped_endpoint(std::span<const std::uint8_t> datagram) {
  const std::size_t length = datagram.size();
  // From here on `p + 4 <= length` holds at the top of each turn, so the type and length can be
  // read.
  if (length < kHeaderSize + 4) return std::nullopt;
  std::size_t p = kHeaderSize;
  for (;;) {
    const std::uint16_t type = read_u16(datagram, p);
    const std::size_t value_length = read_u16(datagram, p + 2);
    if (p + 4 + value_length > length) return std::nullopt;  // runs past the datagram
    const bool address_type = type == kXorMappedAddress || type == kMappedAddress;
    // The first IPv4 attribute of either type wins. The length test stands before the family byte
    // is read; others are skipped.
    if (address_type && value_length >= 8 && datagram[p + 5] == kFamilyIpv4) {
      return decode_address(datagram, p + 4, type == kXorMappedAddress);
    }
    // Values are padded to a multiple of 4: a length of 5 advances by 4 + 8 = 12.
    p += 4 + ((value_length + 3) / 4) * 4;
    if (p + 4 > length) return std::nullopt;
  }
}

std::optional<Endpoint> parse_binding_answer(std::span<const std::uint8_t> datagram, const TransactionId& id) {
  if (!answers_request(datagram, id)) return std::nullopt;
  return mapped_endpoint(datagram);
}

}  // namespace vez::stun
