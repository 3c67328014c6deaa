/*
 * Reads the two NAT findings out of the shared cells one after the other, then turns the pair into
 * a reply object.
 */
#include "vez/commands/nat_info.hpp"

namespace vez {

NatInfo get_nat_info(const AppState& state) {
  NatInfo info;
  info.nat_type = copy_of(state.nat_type);
  info.is_cgnat = copy_of(state.is_cgnat);
  return info;
}

nlohmann::ordered_json nat_info_json(const NatInfo& info) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  // An empty optional goes out as an explicit null, so the key is present either way.
  json["natType"] = info.nat_type ? nlohmann::ordered_json(*info.nat_type) : nlohmann::ordered_json(nullptr);
  json["isCgnat"] = info.is_cgnat ? nlohmann::ordered_json(*info.is_cgnat) : nlohmann::ordered_json(nullptr);
  return json;
}

nlohmann::ordered_json nat_info_json(const AppState& state) { return nat_info_json(get_nat_info(state)); }

}  // namespace vez
