#pragma once
// What a session task keeps of the session that started it.
//
// A task belongs to one session: the one the `runtime` cell held when the join spawned it. It
// ends when that session is gone, that is when the cell is empty or holds another session (a stop
// followed by a quick join): it never touches a later join's routes, keys or socket. Its pauses
// end early when the stop cancels the session's pipeline token, so it also ends promptly.
//
// `pause` races a timer against the token with `||`: run the task on a strand.
#include <chrono>
#include <memory>
#include <optional>

#include "vez/async/cancellation_token.hpp"
#include "vez/async/task.hpp"
#include "vez/crypto/packet_encryptor.hpp"
#include "vez/domain/routing_table.hpp"
#include "vez/pipeline/send_packet_use_case.hpp"
#include "vez/state/app_state.hpp"

namespace vez {

using RuntimeCell = SharedCell<std::optional<RunningSession>>;

// What one cycle of a task borrows from its session (shared references, released with it).
struct SessionParts {
  RoutingTable routing_table;
  std::shared_ptr<PacketEncryptor> packet_encryptor;
  std::shared_ptr<const SendPacketUseCase> send_use_case;
};

class OwnSession {
 public:
  // The session that the cell holds now; none when it is empty.
  static std::optional<OwnSession> current(const RuntimeCell& runtime);

  OwnSession(RuntimeCell runtime, SessionId id, CancellationToken ended)
      : runtime_(std::move(runtime)), id_(id), ended_(std::move(ended)) {}

  // Whether `cell_value` (read under the cell's lock) is this session.
  bool is(const std::optional<RunningSession>& cell_value) const { return cell_value && cell_value->id == id_; }
  // Whether the cell still holds this session (locks the cell).
  bool is_running() const;
  // The cycle's parts while the cell still holds this session; none once it is gone (locks the
  // cell for the copy only).
  std::optional<SessionParts> parts() const;

  // Sleeps `duration`; returns early when the session's pipeline token is cancelled. True when
  // the full pause passed and the token is still not cancelled.
  Task<bool> pause(std::chrono::steady_clock::duration duration) const;

  const RuntimeCell& runtime() const { return runtime_; }
  SessionId id() const { return id_; }
  // Cancelled by the stop routine (it cancels the pipeline's token).
  const CancellationToken& ended() const { return ended_; }

 private:
  RuntimeCell runtime_;
  SessionId id_;
  CancellationToken ended_;
};

// The parts of a session as the cell holds it (call under the cell's lock).
SessionParts parts_of(const RunningSession& session);

}  // namespace vez
