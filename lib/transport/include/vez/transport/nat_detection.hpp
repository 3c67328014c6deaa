#pragma once
// The background NAT detection of a connection: the NAT type ("Symmetric" when the NAT maps the
// VPN socket to different public endpoints for different STUN servers, "Cone" otherwise) and
// whether the computer sits behind carrier-grade NAT (its local address, or else its public
// address, in 100.64.0.0/10). The results go into two shared cells that the application state
// owns; nothing routes or punches by them.
//
// `detect_nat_type` runs once per join as a detached task (`start_nat_detection`); nothing waits
// for it. It makes up to three STUN exchanges (the discovery, then the two queries of the symmetric
// test, each taking the transport's STUN lock by itself) and stores both values at the end, also
// when the connection has stopped meanwhile. Failures are not reported: a missing address is left
// out of the carrier-grade test, a failed symmetric test reads as "Cone".
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vez/domain/endpoint.hpp"
#include "vez/pipeline/ports.hpp"
#include "vez/transport/stun_servers.hpp"
#include "vez/transport/udp_transport.hpp"

namespace vez {

// A shared cell seen from outside its owner: its lock and its value, both keeping the cell alive.
template <typename T>
struct CellRef {
  std::shared_ptr<std::mutex> lock;
  std::shared_ptr<T> value;

  // The view of any shared cell with members `lock` (a std::mutex) and `value` (a T).
  template <typename Cell>
  static CellRef of(const std::shared_ptr<Cell>& cell) {
    return {std::shared_ptr<std::mutex>(cell, &cell->lock), std::shared_ptr<T>(cell, &cell->value)};
  }
};

// The two cells the detection fills. Lock order: nat_type before is_cgnat.
struct NatCells {
  CellRef<std::optional<std::string>> nat_type;
  CellRef<std::optional<bool>> is_cgnat;

  // The cells of a state with `nat_type` and `is_cgnat` shared cells (the application state).
  template <typename State>
  static NatCells of(const State& state) {
    return {CellRef<std::optional<std::string>>::of(state.nat_type), CellRef<std::optional<bool>>::of(state.is_cgnat)};
  }
};

// The carrier-grade-NAT flag: the local address decides when present; when that gives false, the
// public endpoint's address decides when present; false when neither is known.
bool carrier_grade_nat(const std::optional<boost::asio::ip::address>& local_address,
                       const std::optional<Endpoint>& public_endpoint);

// The detection's body: fills both cells at its end.
Task<void> detect_nat_type(std::shared_ptr<UdpTransport> transport, NatCells cells, StunServers servers = {});

// Spawns `detect_nat_type` detached on the executor.
void start_nat_detection(const boost::asio::any_io_executor& executor, std::shared_ptr<UdpTransport> transport,
                         NatCells cells, StunServers servers = {});

}  // namespace vez
