#pragma once
// The settings commands' bodies. Each works on the configuration file directly: a getter loads the
// record and reads one field; an updater loads the record, changes one field and saves the whole
// record back, under the process-wide configuration lock, so a concurrent writer (a peer
// synchronisation, another command) never loses its change. Nothing is cached between commands.
//
// A getter never fails: a missing record and one that cannot be loaded both give the default. An
// updater with no record makes a fresh identity first; a stored file that cannot be loaded is never
// replaced: the updater answers "Failed to receive packet: {}" and writes nothing. A failed save
// answers "Failed to send packet: {}".
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vez {


// A success text, or the user's error text.
using SettingAnswer = std::expected<std::string, std::string>;

std::uint16_t get_mtu(const std::filesystem::path& config_path);
SettingAnswer update_mtu(const std::filesystem::path& config_path, std::uint16_t mtu);

// The stored name when present and not empty (taken as stored), else the computer's name.
std::string get_my_device_name(const std::filesystem::path& config_path);
SettingAnswer update_device_name(const std::filesystem::path& config_path, const std::string& name);

std::optional<std::string> get_udp_relay_server(const std::filesystem::path& config_path);
// A text whose trimmed form is empty, and none, clear the setting; any other text is stored as
// received.
SettingAnswer update_udp_relay_server(const std::filesystem::path& config_path,
                                      const std::optional<std::string>& server);

SettingAnswer update_signaling_url(const std::filesystem::path& config_path, const std::string& url);

bool get_auto_connect_setting(const std::filesystem::path& config_path);
SettingAnswer update_auto_connect_setting(const std::filesystem::path& config_path, bool enable);

// The start-with-the-session entry as the auto-start commands reach it (tests give their own).
struct AutostartPort {
  std::function<bool()> is_registered;
  std::function<std::expected<void, std::string>(bool enable)> set;
  // The entry of this user and this executable.
  static AutostartPort system();
};

// Answers whether the entry is registered, and brings the stored flag in line with it.
bool get_auto_start_setting(const std::filesystem::path& config_path,
                            const AutostartPort& autostart = AutostartPort::system());
// Writes or removes the entry first; its failure is the answer and nothing else is done. Then the
// stored flag follows, but neither a load error nor a save error changes the answer: the entry
// already holds the setting.
SettingAnswer update_auto_start_setting(const std::filesystem::path& config_path, bool enable,
                                        const AutostartPort& autostart = AutostartPort::system());

}  // namespace vez
