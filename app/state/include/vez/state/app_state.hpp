#pragma once
// The state that the commands, the session tasks and the console-control watcher share. It holds
// no logic: each cell is one value beside its own lock. A user locks one cell, copies, reads or
// replaces its value and unlocks; no cell lock is ever held across a wait (a co_await).
//
// Copies of AppState copy `config_path` and share every cell.
//
// Places that hold one lock while taking another, always in this order:
//   peer_names  before the routing table's host-name lock (join, punch_peer, network change)
//   join_in_progress before runtime (join, its active check)
//   runtime     before the routing table's route lock (join)
//   runtime     before public_endpoint (signaling session, top of each cycle)
//   runtime     for the whole body of add_peer, and while list_peers builds its list
//   nat_claim   before nat_type before is_cgnat (NAT detection, stop)
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vez/crypto/packet_encryptor.hpp"
#include "vez/pipeline/event_loop.hpp"
#include "vez/transport/udp_transport.hpp"

namespace vez {

template <typename T>
struct Cell {
  std::mutex lock;
  T value{};
};

template <typename T>
using SharedCell = std::shared_ptr<Cell<T>>;

// One connected session: the running pipeline and, beside it, the encryptor on which commands and
// session tasks agree peers' keys (the loops seal and open through another one over the same key
// store), and the session's UDP socket, which the stop closes so that its port is free at once
// (session tasks that still hold the transport then find their sends failing).
//
// `id` tells sessions apart: every RunningSession made gets a new one, so a session task can see
// that the cell now holds a later join's session rather than the one that started it.
using SessionId = std::uint64_t;
SessionId next_session_id();

struct RunningSession {
  EventLoopHandle pipeline;
  std::shared_ptr<PacketEncryptor> packet_encryptor;
  std::shared_ptr<UdpTransport> transport;
  SessionId id = next_session_id();
};

inline constexpr std::uint16_t kDefaultListenPort = 51820;

struct AppState {
  // The configuration file of every load and save; its folder receives the error log. Never
  // changes.
  std::filesystem::path config_path;
  // The running pipeline: filled at the end of a successful join, taken by the stop routine.
  // "Connected" means filled; session tasks end when they find it empty.
  SharedCell<std::optional<RunningSession>> runtime;
  // Text form (address:port) of the node's public UDP endpoint. Never cleared.
  SharedCell<std::optional<std::string>> public_endpoint;
  // Local UDP port of the session; back to 51820 on stop.
  SharedCell<std::uint16_t> listen_port;
  // A peer's VPN address text to its device name. Never emptied.
  SharedCell<std::map<std::string, std::string>> peer_names;
  // The NAT detection whose values nat_type and is_cgnat may take: each join's detection claims
  // the next number, and the stop moves it on, so that a detection of an ended or replaced session
  // stores nothing.
  SharedCell<std::uint64_t> nat_claim;
  // "Symmetric" or "Cone"; cleared on stop.
  SharedCell<std::optional<std::string>> nat_type;
  // The carrier-grade-NAT flag; cleared on stop.
  SharedCell<std::optional<bool>> is_cgnat;
  // The network server's tokens, kept in memory only and never cleared.
  SharedCell<std::optional<std::string>> access_token;
  SharedCell<std::optional<std::string>> refresh_token;
  // Set while a join runs, from its active check to its end: a second join that overlaps it is
  // answered as if the session were already running.
  SharedCell<bool> join_in_progress;

  // Every cell at its first value: no pipeline, listen port 51820, everything optional empty.
  // The configuration file is "vizara-vez-config.json" in `app_data_folder`.
  static AppState in_folder(const std::filesystem::path& app_data_folder);
};

// A copy of a cell's value, taken under its lock.
template <typename T>
T copy_of(const SharedCell<T>& cell) {
  std::lock_guard guard(cell->lock);
  return cell->value;
}

// Replaces a cell's value under its lock.
template <typename T, typename U>
void replace(const SharedCell<T>& cell, U&& value) {
  std::lock_guard guard(cell->lock);
  cell->value = std::forward<U>(value);
}

}  // namespace vez
