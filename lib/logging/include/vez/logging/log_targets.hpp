#pragma once
// The targets that the program's own log lines carry.
#include <string_view>

namespace vez::log {

// The client's lines: joining, the session tasks, the stop, the commands, the shell.
inline constexpr std::string_view kClientTarget = "ostrel_vpn";
// The packet loops and the local name answers.
inline constexpr std::string_view kEventLoopTarget = "application::event_loop";

}  // namespace vez::log
