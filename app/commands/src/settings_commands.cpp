/*
 * Reads and writes single settings in the stored node record. Getters load the record without
 * taking the lock for longer than the load, and answer a fallback when there is none. Updates pass
 * a small lambda down to one load, change and save sequence, which returns either the caller's
 * success sentence or the error's display text. Auto-start differs: the system's autostart entry
 * decides, and the record's flag follows it.
 */
#include "vez/commands/settings_commands.hpp"

#include <utility>

#include "vez/base/utf8_text.hpp"
#include "vez/config/config_file.hpp"
#include "vez/config/defaults.hpp"
#include "vez/config/device_name.hpp"
#include "vez/config/load_config.hpp"
#include "vez/platform/autostart.hpp"

namespace vez {
namespace {

// The record, or none for a missing record and a load error alike; a getter reports and logs
// nothing, so why a sealed file did not open is not written here.
std::optional<NodeConfig> stored_record(const std::filesystem::path& config_path) {
  auto loaded = load_config_file(config_path, UnsealReport::never);
  if (!loaded || !*loaded) return std::nullopt;
  return std::move(**loaded);
}

// Loads the record (a fresh one when none is stored), applies `change` and saves it back, all under
// the configuration lock. The load or save error's display text on failure.
template <typename Change>
std::expected<void, std::string> load_or_create_config(const std::filesystem::path& config_path, Change&& change) {
  // The lock is recursive, so the load and save below may take it again. Holding it across both
  // keeps another writer's change from being lost in between.
  return with_config_lock([&]() -> std::expected<void, std::string> {
    auto loaded = load_config_file(config_path);
    // Leaving here keeps an unreadable file from being overwritten by a fresh record, which would
    // replace the node's keys.
    if (!loaded) return std::unexpected(loaded.error().display());
    // On a node without a record, saving any one setting therefore also stores a new identity and
    // the default addresses.
    NodeConfig config = *loaded ? std::move(**loaded) : fresh_node_config();
    change(config);
    if (auto saved = save_config_file(config_path, config); !saved) return std::unexpected(saved.error().display());
    return {};
  });
}

// `success` is returned only once the save has succeeded.
template <typename Change>
SettingAnswer update_with(const std::filesystem::path& config_path, std::string success, Change&& change) {
  if (auto changed = load_or_create_config(config_path, std::forward<Change>(change)); !changed) {
    return std::unexpected(changed.error());
  }
  return success;
}

}  // namespace

std::uint16_t get_mtu(const std::filesystem::path& config_path) {
  const auto config = stored_record(config_path);
  return config && config->mtu ? *config->mtu : default_mtu;
}

SettingAnswer update_mtu(const std::filesystem::path& config_path, std::uint16_t mtu) {
  return update_with(config_path, "Saved packet size setting", [&](NodeConfig& c) { c.mtu = mtu; });
}

std::string get_my_device_name(const std::filesystem::path& config_path) {
  const auto config = stored_record(config_path);
  // An empty stored name counts as unset, so saving "" brings back the computer's own name.
  if (config && config->device_name && !config->device_name->empty()) return *config->device_name;
  return lookup_device_name();
}

SettingAnswer update_device_name(const std::filesystem::path& config_path, const std::string& name) {
  return update_with(config_path, "Saved device name", [&](NodeConfig& c) { c.device_name = name; });
}

std::optional<std::string> get_udp_relay_server(const std::filesystem::path& config_path) {
  const auto config = stored_record(config_path);
  // Unlike the packet size, a missing relay is answered as none, not as the default.
  return config ? config->udp_relay_server : std::nullopt;
}

SettingAnswer update_udp_relay_server(const std::filesystem::path& config_path,
                                      const std::optional<std::string>& server) {
  std::optional<std::string> value;
  // Blank text clears the setting: "  " is stored as none, while " host:1 " is kept with its
  // blanks, since trimming only serves the test.
  if (server && !trim_white_space(*server).empty()) value = *server;
  return update_with(config_path, "Saved relay server", [&](NodeConfig& c) { c.udp_relay_server = value; });
}

SettingAnswer update_signaling_url(const std::filesystem::path& config_path, const std::string& url) {
  return update_with(config_path, "Saved server address", [&](NodeConfig& c) { c.signaling_server_url = url; });
}

bool get_auto_connect_setting(const std::filesystem::path& config_path) {
  const auto config = stored_record(config_path);
  return config && config->auto_connect;
}

SettingAnswer update_auto_connect_setting(const std::filesystem::path& config_path, bool enable) {
  return update_with(config_path, enable ? "Auto-connect enabled" : "Auto-connect disabled",
                     [&](NodeConfig& c) { c.auto_connect = enable; });
}

AutostartPort AutostartPort::system() {
  return {.is_registered = [] { return is_autostart_registered(); },
          .set = [](bool enable) { return set_autostart(enable); }};
}

bool get_auto_start_setting(const std::filesystem::path& config_path, const AutostartPort& autostart) {
  const auto config = stored_record(config_path);
  const bool stored = config && config->auto_start;
  const bool registered = autostart.is_registered();
  // The entry wins: with true stored but no entry registered, the record is rewritten to false and
  // false is returned.
  if (registered != stored) {
    with_config_lock([&] {
      // Loaded again because the first read was made before this lock was taken; saving that older
      // copy could undo another writer's change.
      auto again = load_config_file(config_path, UnsealReport::never);
      if (!again || !*again) return;  // no record, or one that cannot be read: nothing is written
      NodeConfig record = std::move(**again);
      record.auto_start = registered;
      (void)save_config_file(config_path, record);  // the answer is the entry's state either way
    });
  }
  return registered;
}

SettingAnswer update_auto_start_setting(const std::filesystem::path& config_path, bool enable,
                                        const AutostartPort& autostart) {
  // The system entry goes first, so a refusal leaves the record untouched. A failed save
  // afterwards is not reported; `get_auto_start_setting` corrects a differing flag on its next
  // call.
  if (auto set = autostart.set(enable); !set) return std::unexpected(set.error());
  (void)load_or_create_config(config_path, [&](NodeConfig& c) { c.auto_start = enable; });
  return std::string(enable ? "Auto-start enabled" : "Auto-start disabled");
}

}  // namespace vez
