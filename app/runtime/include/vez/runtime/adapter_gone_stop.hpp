#pragma once
// The stop of a session whose virtual adapter has gone (disabled or removed under the running
// client): nothing will pass through it again, so the whole session ends as a stop would end it.
//
// The egress loop finds the adapter gone, logs that with one Error line and cancels the pipeline's
// token. Apart from that the token is cancelled only by the stop routine, and only after it has
// taken the session out of the `runtime` cell. So a token cancelled while the cell still holds the
// session means that the data path has ended on its own: the stop routine then runs once for this
// session (stop_own_session: the data path, the signaling session and the other session tasks end,
// the disconnect request goes out, the cell is empty, which the commands report). It logs nothing
// of its own beyond the stop's lines, and it does nothing when a stop came first.
#include <boost/asio/any_io_executor.hpp>

#include "vez/async/task.hpp"
#include "vez/runtime/own_session.hpp"
#include "vez/signaling/server_http_client.hpp"
#include "vez/state/app_state.hpp"

namespace vez {

// Waits until the session's pipeline token is cancelled, then stops the session if the cell still
// holds it. `http`: the disconnect request's time limits (and, for tests, a CA file).
Task<void> stop_when_adapter_gone(AppState state, OwnSession session, HttpClientOptions http = {});

// Spawns the task on a strand of its own over `executor` (task name "adapter gone stop").
void start_adapter_gone_stop(const boost::asio::any_io_executor& executor, AppState state, OwnSession session,
                             HttpClientOptions http = {});

}  // namespace vez
