#pragma once
// Start with the session: a freedesktop autostart entry that starts this executable hidden in the
// tray ("--minimized"). The entry is the file kAutostartEntryName in the user's autostart folder,
// $XDG_CONFIG_HOME/autostart, or ~/.config/autostart when that variable is not set.
//
// The plain overloads work on this user's folder and this process's executable; the others take
// both, for tests.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vez {

inline constexpr std::string_view kAutostartEntryName = "vizara-vez.desktop";

// The user's autostart folder, or why it is unknown (no home folder).
std::expected<std::filesystem::path, std::string> user_autostart_dir();

// The full path of the running executable.
std::expected<std::filesystem::path, std::error_code> own_executable_path();

// The Exec value that starts `executable` in the background: the quoted path and " --minimized".
std::string autostart_command(const std::filesystem::path& executable);

// True when the entry exists as a readable desktop entry with an Exec key and is not hidden.
// What it starts is not compared with this executable. Never fails: any failure is false.
bool is_autostart_registered();
bool is_autostart_registered(const std::filesystem::path& autostart_dir);

// Writes the entry (replacing an earlier one) or deletes it. Failures:
//   "Failed to open Windows Run registry key: <why>"      the folder cannot be found or made
//   "Failed to get executable path: <why>"
//   "Failed to write to Windows Run registry key: <why>"  the entry cannot be written
// Deleting never fails once the folder is known; a missing entry is no failure.
std::expected<void, std::string> set_autostart(bool enable);
std::expected<void, std::string> set_autostart(
    bool enable, const std::filesystem::path& autostart_dir,
    const std::expected<std::filesystem::path, std::error_code>& executable);

}  // namespace vez
