#pragma once
// The bodies the program gives the command surface for its three asynchronous commands: the join,
// the peer synchronisation and the stop, each with the program's options (the defaults) or with
// the servers and driver a test points them at.
#include "vez/commands/command_surface.hpp"
#include "vez/runtime/join_network.hpp"

namespace vez {

AsyncCommandBodies program_command_bodies(JoinOptions join = {});

}  // namespace vez
