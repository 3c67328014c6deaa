#include "vez/context/window_config.hpp"

namespace vez {

WindowConfig main_window_config() {
  WindowConfig window;
  window.label = "main";
  window.url = "index.html";
  window.title = "VIZARA VEZ";
  window.width = 800;
  window.height = 590;
  window.min_width = 640;
  window.min_height = 480;
  window.max_width = 960;
  window.max_height = 720;
  window.center = true;
  window.maximizable = false;
  // Start-up shows the window unless the program was started in the background.
  window.visible = false;
  return window;
}

}  // namespace vez
