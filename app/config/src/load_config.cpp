/*
 * Loads the node's configuration, or creates one with a new key pair when there is none, with
 * reading, migration and saving all inside one with_config_lock call. A load error is returned as
 * text and nothing is written, so a new key pair does not replace the existing file.
 */
#include "vez/config/load_config.hpp"

#include "vez/config/config_file.hpp"
#include "vez/config/defaults.hpp"
#include "vez/base/base64.hpp"
#include "vez/crypto/key_pair.hpp"

namespace vez {

NodeConfig fresh_node_config() {
  KeyPair key_pair = generate_keypair();
  return new_node_config(encode_base64(key_pair.secret), key_pair.public_key);
}

std::expected<NodeConfig, std::string> load_config(const std::filesystem::path& config_path) {
  return with_config_lock([&]() -> std::expected<NodeConfig, std::string> {
    auto loaded = load_config_file(config_path);
    if (!loaded) return std::unexpected(loaded.error().display());

    if (!*loaded) {
      NodeConfig config = fresh_node_config();
      (void)save_config_file(config_path, config);  // a failed save gives a fresh record next time
      return config;
    }

    NodeConfig config = std::move(**loaded);
    // A failed save is ignored: the caller still gets the migrated record.
    if (migrate_server_addresses(config)) (void)save_config_file(config_path, config);
    return config;
  });
}

}  // namespace vez
