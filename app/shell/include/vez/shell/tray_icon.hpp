#pragma once
// The tray icon and its menu.
//
// With a StatusNotifier host (most desktops) the icon is an application indicator; the host
// draws it and shows the menu. On desktops with only an XEmbed system tray the indicator falls
// back to a status icon of its own making, which reports the release of every click on it as an
// icon event and opens the menu on a right click.
#include "vez/context/window_icon.hpp"
#include "vez/shell/desktop_app.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vez {

class TrayIcon {
 public:
  // `icon_folder`: where the icon picture is written for the indicator host (a private folder);
  // nothing, or a failed write, leaves the indicator without a picture, not the status icon.
  TrayIcon(std::string_view id, const WindowIcon& icon, std::span<const TrayMenuItem> items,
           TrayCallbacks callbacks, const std::optional<std::filesystem::path>& icon_folder);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  GtkMenu* menu() const { return menu_; }
  // The fallback status icon while it is in use (no StatusNotifier host); otherwise nothing.
  GtkStatusIcon* status_icon() const { return status_icon_; }

  // The indicator's fallback and its end (called by the indicator).
  GtkStatusIcon* make_status_icon();
  void drop_status_icon(GtkStatusIcon* icon);

 private:
  static gboolean on_button_release(GtkStatusIcon* icon, GdkEventButton* event, gpointer self);
  static void on_popup_menu(GtkStatusIcon* icon, guint button, guint time, gpointer self);
  static void on_item_activate(GtkMenuItem* item, gpointer self);

  std::string id_;
  TrayCallbacks callbacks_;
  GdkPixbuf* pixbuf_ = nullptr;
  GtkMenu* menu_ = nullptr;
  std::vector<std::unique_ptr<std::string>> item_ids_;  // handed to the items' signal handlers
  GObject* indicator_ = nullptr;
  GtkStatusIcon* status_icon_ = nullptr;
};

// A folder of this user's own for the tray picture: $XDG_RUNTIME_DIR/vizara-vez, else the user's
// cache folder's "vizara-vez"; created with mode 0700.
std::optional<std::filesystem::path> tray_icon_folder();

}  // namespace vez
