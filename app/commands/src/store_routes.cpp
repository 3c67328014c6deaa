/*
 * Copies the routing table's current routes into the stored record, leaving its other fields as
 * loaded; without a readable record, nothing is saved.
 */
#include "vez/commands/store_routes.hpp"

#include <utility>

#include "vez/config/config_file.hpp"

namespace vez {

void store_routes(const std::filesystem::path& config_path, const RoutingTable& routing_table) {
  with_config_lock([&] {
    auto loaded = load_config_file(config_path);
    if (!loaded || !*loaded) return;
    NodeConfig config = std::move(**loaded);
    // Cleared first, so peers gone from the table also leave the record.
    config.routes.clear();
    for (const RouteEntry& route : routing_table.list_routes()) {
      config.routes.push_back({route.vpn_ip, route.peer_id, route.public_key, route.endpoint});
    }
    (void)save_config_file(config_path, config);
  });
}

}  // namespace vez
