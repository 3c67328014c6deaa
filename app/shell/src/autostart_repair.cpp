/*
 * Puts the autostart entry back when the config asks for one and none is registered; a config that
 * is empty or fails to load counts as not asking.
 */
#include "vez/shell/autostart_repair.hpp"

#include "vez/config/config_file.hpp"
#include "vez/platform/autostart.hpp"

namespace vez {

bool autostart_wanted(const std::filesystem::path& config_path) {
  auto loaded = load_config_file(config_path);
  return loaded && *loaded && (*loaded)->auto_start;
}

void repair_autostart(const std::filesystem::path& config_path) {
  if (!autostart_wanted(config_path) || is_autostart_registered()) return;
  (void)set_autostart(true);
}

}  // namespace vez
