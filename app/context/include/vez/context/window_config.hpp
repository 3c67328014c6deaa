#pragma once
// The record from which the desktop shell creates the program's one window, the main window.
// Sizes are logical (device-independent) pixels; width and height are the content area's.
// Fields left unset here keep the shell's own defaults.
#include <optional>
#include <string>

namespace vez {

enum class TitleBarStyle { Visible, Transparent, Overlay };
enum class ScrollBarStyle { Default, FluentOverlay };

struct WindowConfig {
  // Identity and content.
  std::string label;
  std::string url;  // a path inside the embedded page files
  std::string title;
  bool create = true;

  // Size and position.
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<double> x;
  std::optional<double> y;
  bool center = false;
  bool prevent_overflow = false;

  // Behaviour and appearance.
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool maximized = false;
  bool fullscreen = false;
  bool decorations = true;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  bool shadow = true;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  std::optional<std::string> theme;
  std::optional<std::string> background_color;

  // Web view.
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool incognito = false;
  std::optional<bool> devtools;
  bool use_https_scheme = false;
  std::optional<std::string> user_agent;
  std::optional<std::string> additional_browser_args;
  std::optional<std::string> proxy_url;
  std::optional<std::string> data_directory;
  bool javascript_disabled = false;
  std::optional<bool> background_throttling;
  bool general_autofill_enabled = true;
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::Default;
};

// The main window: "main", loading "index.html", 800 x 590 between 640 x 480 and 960 x 720,
// centred, created hidden, not maximizable.
WindowConfig main_window_config();

}  // namespace vez
