#pragma once
// STUN Binding messages (RFC 5389) as this client uses them: the 20-byte Binding request without
// attributes, and the reading of the mapped IPv4 endpoint out of a Binding success answer.
//
// An answer is accepted only when it is a Binding success response (0x0101) with the magic cookie
// and the request's transaction ID. Its attributes are then walked in order; the first
// XOR-MAPPED-ADDRESS (0x0020) or MAPPED-ADDRESS (0x0001) with an IPv4 value of at least 8 bytes
// gives the endpoint. Other families and attribute types are skipped; an attribute whose length
// runs past the end of the datagram ends the walk with no endpoint. The header's message length
// is not read: the datagram's own length bounds the walk.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "vez/domain/endpoint.hpp"

namespace vez::stun {

inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::array<std::uint8_t, 4> kMagicCookie{0x21, 0x12, 0xA4, 0x42};
inline constexpr std::uint16_t kBindingRequest = 0x0001;
inline constexpr std::uint16_t kBindingSuccessResponse = 0x0101;
inline constexpr std::uint16_t kMappedAddress = 0x0001;
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;
inline constexpr std::uint8_t kFamilyIpv4 = 0x01;

using TransactionId = std::array<std::uint8_t, 12>;
using BindingRequest = std::array<std::uint8_t, kHeaderSize>;

// Twelve bytes from the system's cryptographic random source, new on every call.
TransactionId new_transaction_id();

// The Binding request: type 0x0001, length 0, magic cookie, the transaction ID.
BindingRequest make_binding_request(const TransactionId& id);

// True when the datagram is a Binding success response to the request with this transaction ID
// (at least 20 bytes, type 0x0101, magic cookie, equal ID).
bool answers_request(std::span<const std::uint8_t> datagram, const TransactionId& id);

// The first usable mapped address of an answer's attributes, as an IPv4 endpoint; nothing when
// there is none. Does not look at the header: call answers_request first.
std::optional<Endpoint> mapped_endpoint(std::span<const std::uint8_t> datagram);

// Both steps: the mapped endpoint of an answer to the request with this ID, or nothing.
std::optional<Endpoint> parse_binding_answer(std::span<const std::uint8_t> datagram, const TransactionId& id);

}  // namespace vez::stun
