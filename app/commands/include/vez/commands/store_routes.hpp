#pragma once
// Writes the routes of a running connection into the stored record. Under the configuration lock
// the record is read again just before the write and only its `routes` are replaced, so a setting
// changed by another command meanwhile is kept. A record that is missing or unreadable is left
// alone, and a failed save is silent: the routes stay in the running connection.
#include <filesystem>

#include "vez/domain/routing_table.hpp"

namespace vez {

void store_routes(const std::filesystem::path& config_path, const RoutingTable& routing_table);

}  // namespace vez
