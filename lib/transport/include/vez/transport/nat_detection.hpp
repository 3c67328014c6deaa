#pragma once
// The NAT detection of a connection: the NAT type (symmetric when the NAT maps the VPN socket to
// different public endpoints for different STUN servers, cone otherwise) and whether the computer
// sits behind carrier-grade NAT (its local address, or else its public address, in 100.64.0.0/10).
// Nothing routes or punches by them; the application shows them.
//
// `detect_nat_type` makes up to three STUN exchanges (the discovery, then the two queries of the
// symmetric test, each taking the transport's STUN lock by itself). Failures are not reported: a
// missing address is left out of the carrier-grade test, a failed symmetric test reads as cone.
#include <boost/asio/ip/address.hpp>

#include <memory>
#include <optional>
#include <string_view>

#include "vez/domain/endpoint.hpp"
#include "vez/async/task.hpp"
#include "vez/transport/stun_servers.hpp"
#include "vez/transport/udp_transport.hpp"

namespace vez {

enum class NatType { Cone, Symmetric };

// "Cone" or "Symmetric".
std::string_view nat_type_text(NatType type);

struct NatReport {
  NatType nat_type = NatType::Cone;
  bool is_cgnat = false;
};

// The carrier-grade-NAT flag: the local address decides when present; when that gives false, the
// public endpoint's address decides when present; false when neither is known.
bool carrier_grade_nat(const std::optional<boost::asio::ip::address>& local_address,
                       const std::optional<Endpoint>& public_endpoint);

Task<NatReport> detect_nat_type(std::shared_ptr<UdpTransport> transport, StunServers servers = {});

}  // namespace vez
