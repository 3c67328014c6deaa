#pragma once
// Body of the load_config command: the stored record, made on first use and migrated.
#include <expected>
#include <filesystem>
#include <string>

#include "vez/config/node_config.hpp"

namespace vez {

// Loads the record at `config_path`. No record: a new identity with the defaults, saved. A record:
// its addresses migrated (saved when that replaced any). A save's failure does not change the
// answer. A load error answers its display text, e.g. "Failed to receive packet: Failed to decrypt
// configuration file via DPAPI", and leaves the file untouched. Runs under the configuration lock.
std::expected<NodeConfig, std::string> load_config(const std::filesystem::path& config_path);

// A fresh node's record with a new identity (its secret wiped from every temporary copy) and the
// default addresses; nothing is saved.
NodeConfig fresh_node_config();

}  // namespace vez
