#pragma once
// Start-up's repair of the autostart entry: when the stored configuration asks to start with the
// session and the entry has gone (deleted by hand, say), it is written again. An entry that is
// there is left alone, whatever it starts. A missing or unreadable configuration, and a failed
// write, change nothing.
#include <expected>
#include <filesystem>
#include <system_error>

namespace vez {

// On this user's autostart folder and this executable.
void repair_autostart(const std::filesystem::path& config_path);

// True when the stored configuration asks to start with the session.
bool autostart_wanted(const std::filesystem::path& config_path);

// On a chosen folder and executable (tests; Linux, whose entry is a file in that folder).
void repair_autostart(const std::filesystem::path& config_path,
                      const std::filesystem::path& autostart_dir,
                      const std::expected<std::filesystem::path, std::error_code>& executable);

}  // namespace vez
