// The repair on a chosen autostart folder, where the autostart entry is a file in a folder
// (Linux's desktop entry); the folder overloads of the autostart layer exist there only.
#include "vez/shell/autostart_repair.hpp"

#include "vez/platform/autostart.hpp"

namespace vez {

void repair_autostart(const std::filesystem::path& config_path,
                      const std::filesystem::path& autostart_dir,
                      const std::expected<std::filesystem::path, std::error_code>& executable) {
  if (!autostart_wanted(config_path) || is_autostart_registered(autostart_dir)) return;
  (void)set_autostart(true, autostart_dir, executable);
}

}  // namespace vez
