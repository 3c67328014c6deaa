#pragma once
// The reply of get_nat_info: what the NAT detection found, as the web interface receives it.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "vez/state/app_state.hpp"

namespace vez {

// Both empty before the first detection and after a stop.
struct NatInfo {
  std::optional<std::string> nat_type;  // "Symmetric" or "Cone"
  std::optional<bool> is_cgnat;
};

// Copies the nat_type cell, then the is_cgnat cell (the two locks are never held together).
NatInfo get_nat_info(const AppState& state);

// {"natType": text or null, "isCgnat": boolean or null}, in that order.
nlohmann::ordered_json nat_info_json(const NatInfo& info);
nlohmann::ordered_json nat_info_json(const AppState& state);

}  // namespace vez
