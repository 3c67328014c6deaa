#include "vez/state/app_state.hpp"

#include <atomic>

#include "vez/config/config_file.hpp"

namespace vez {

SessionId next_session_id() {
  static std::atomic<SessionId> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

AppState AppState::in_folder(const std::filesystem::path& app_data_folder) {
  AppState state;
  state.config_path = app_data_folder / kConfigFileName;
  state.runtime = std::make_shared<Cell<std::optional<RunningSession>>>();
  state.public_endpoint = std::make_shared<Cell<std::optional<std::string>>>();
  state.listen_port = std::make_shared<Cell<std::uint16_t>>();
  state.listen_port->value = kDefaultListenPort;
  state.peer_names = std::make_shared<Cell<std::map<std::string, std::string>>>();
  state.nat_claim = std::make_shared<Cell<std::uint64_t>>();
  state.nat_type = std::make_shared<Cell<std::optional<std::string>>>();
  state.is_cgnat = std::make_shared<Cell<std::optional<bool>>>();
  state.access_token = std::make_shared<Cell<std::optional<std::string>>>();
  state.refresh_token = std::make_shared<Cell<std::optional<std::string>>>();
  state.join_in_progress = std::make_shared<Cell<bool>>();
  return state;
}

}  // namespace vez
