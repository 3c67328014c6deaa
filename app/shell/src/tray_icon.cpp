/*
 * Shows a tray icon with a menu through an application indicator, and through a GTK status icon
 * when no indicator host is there. A subclass of the indicator routes the fallback calls to the
 * TrayIcon that owns it, which then makes or drops the status icon. The picture reaches the
 * indicator as a PNG file in a private folder and the status icon as a pixbuf. Clicks and menu
 * choices end in the caller's callbacks.
 */
#include "vez/shell/tray_icon.hpp"

#include "vez/logging/log.hpp"
#include "vez/shell/icon_pixbuf.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vez {
namespace {

constexpr std::string_view kTrayIconLog = "shell::tray_icon";
constexpr std::string_view kIconName = "vizara-vez-tray";

// The application indicator with the fallback replaced: the indicator's own status icon would
// open the menu on a left click; ours shows the window.
struct VezTrayIndicator {
  // Must stay the first member: GObject treats a pointer to the instance as a pointer to its
  // parent.
  AppIndicator parent;
  // Null until the TrayIcon constructor sets it, and null again once that tray is destroyed; both
  // fallback functions check for this.
  TrayIcon* owner;
};
struct VezTrayIndicatorClass {
  AppIndicatorClass parent_class;
};

GtkStatusIcon* indicator_fallback(AppIndicator* indicator) {
  TrayIcon* owner = reinterpret_cast<VezTrayIndicator*>(indicator)->owner;
  return owner != nullptr ? owner->make_status_icon() : nullptr;
}

// With the tray gone nobody else releases the status icon, so the reference made in
// make_status_icon is dropped here.
void indicator_unfallback(AppIndicator* indicator, GtkStatusIcon* icon) {
  TrayIcon* owner = reinterpret_cast<VezTrayIndicator*>(indicator)->owner;
  if (owner != nullptr) {
    owner->drop_status_icon(icon);
  } else if (icon != nullptr) {
    g_object_unref(icon);
  }
}

GType tray_indicator_type() {
  // A type name can be registered only once in a process, so the static keeps the first result for
  // later trays.
  static const GType type = g_type_register_static_simple(
      APP_INDICATOR_TYPE, "VezTrayIndicator", sizeof(VezTrayIndicatorClass),
      [](gpointer klass, gpointer) {
        auto* indicator_class = static_cast<AppIndicatorClass*>(klass);
        indicator_class->fallback = indicator_fallback;
        indicator_class->unfallback = indicator_unfallback;
      },
      sizeof(VezTrayIndicator),
      [](GTypeInstance* instance, gpointer) { reinterpret_cast<VezTrayIndicator*>(instance)->owner = nullptr; },
      static_cast<GTypeFlags>(0));
  return type;
}

// Writes a temporary file and renames it over the target, so a reader sees the old picture or the
// whole new one, never a part. A failure after the file was made removes it again.
bool write_file_replacing(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  // In the target's own folder, because rename cannot cross file systems. mkostemp replaces the
  // six X in place, so the string then holds the real name.
  std::string temporary = path.string() + ".tmp-XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // mkostemp creates the file with mode 0600; this lets other accounts read it as far as the
  // folder permits.
  bool ok = ::fchmod(fd, 0644) == 0;
  while (ok && !bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      // A write interrupted by a signal is tried again with the same bytes; another error ends the
      // loop with ok false.
      ok = errno == EINTR;
      continue;
    }
    // A write may take only part: after 4096 of 10000 bytes the span holds the remaining 5904.
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  // close comes first in the expression so that the descriptor is closed even when writing failed.
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

// The picture as a file in the folder, for the indicator host (which takes an icon name and a
// folder, not pixels). True when it is there.
bool write_icon_file(const std::filesystem::path& folder, const WindowIcon& icon) {
  if (icon.rgba.empty()) return false;
  const auto png = encode_png(icon);
  return write_file_replacing(folder / (std::string(kIconName) + ".png"), png);
}

}  // namespace

// Finds or makes the private folder for the picture, under the runtime directory if that is an
// absolute path, otherwise under the user's cache. Gives nothing when the folder cannot be made or
// fails the checks on its owner and mode.
std::optional<std::filesystem::path> tray_icon_folder() {
  std::filesystem::path base;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    base = runtime;
  } else {
    base = g_get_user_cache_dir();
  }
  const std::filesystem::path folder = base / "vizara-vez";
  std::error_code ignored;
  std::filesystem::create_directories(base, ignored);
  // An entry that already exists is accepted here and examined next.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in the folder's place counts as no directory
  // and is refused, as is a folder of another user.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  // Any right for group or others is taken away: 0755 & 0077 is 0055, so the mode becomes 0700,
  // while 0700 gives 0 and stays.
  if ((st.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return std::nullopt;
  return folder;
}

TrayIcon::TrayIcon(std::string_view id, const WindowIcon& icon, std::span<const TrayMenuItem> items,
                   TrayCallbacks callbacks, const std::optional<std::filesystem::path>& icon_folder)
    : id_(id), callbacks_(std::move(callbacks)), pixbuf_(icon_pixbuf(icon)) {
  menu_ = GTK_MENU(gtk_menu_new());
  // A new menu has a floating reference; sinking it makes this tray an owner, and the destructor
  // releases it.
  g_object_ref_sink(menu_);
  for (const auto& item : items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    // Each id has its own heap string, so the pointer stored in the entry stays valid when
    // item_ids_ grows and moves its elements.
    item_ids_.push_back(std::make_unique<std::string>(item.id));
    g_object_set_data(G_OBJECT(entry), "vez-tray-item-id", item_ids_.back().get());
    g_signal_connect(entry, "activate", G_CALLBACK(on_item_activate), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), entry);
  }
  gtk_widget_show_all(GTK_WIDGET(menu_));

  const bool has_icon_file = icon_folder && write_icon_file(*icon_folder, icon);
  if (icon_folder && !has_icon_file) log::warn(kTrayIconLog, "The tray icon's picture could not be written");
  const std::string icon_name = has_icon_file ? std::string(kIconName) : std::string();
  const std::string theme_path = has_icon_file ? icon_folder->string() : std::string();
  indicator_ = G_OBJECT(g_object_new(tray_indicator_type(), "id", id_.c_str(), "category", "ApplicationStatus",
                                     "icon-name", icon_name.c_str(), "icon-theme-path",
                                     has_icon_file ? theme_path.c_str() : nullptr, nullptr));
  // The fallback is decided later, from the main loop, so the owner is known in time.
  reinterpret_cast<VezTrayIndicator*>(indicator_)->owner = this;
  app_indicator_set_menu(APP_INDICATOR(indicator_), menu_);
  app_indicator_set_status(APP_INDICATOR(indicator_), APP_INDICATOR_STATUS_ACTIVE);
}

TrayIcon::~TrayIcon() {
  if (indicator_ != nullptr) {
    // The indicator ends its fallback when it goes, perhaps later than this tray: from now on it
    // only releases the status icon, which no longer reaches this tray.
    reinterpret_cast<VezTrayIndicator*>(indicator_)->owner = nullptr;
    if (status_icon_ != nullptr) {
      // The indicator may keep the status icon alive after this tray, so its signals must stop
      // pointing here first.
      g_signal_handlers_disconnect_by_data(status_icon_, this);
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      gtk_status_icon_set_visible(status_icon_, FALSE);
      G_GNUC_END_IGNORE_DEPRECATIONS
      status_icon_ = nullptr;
    }
    g_object_unref(indicator_);
  }
  if (menu_ != nullptr) {
    gtk_widget_destroy(GTK_WIDGET(menu_));
    g_object_unref(menu_);
  }
  if (pixbuf_ != nullptr) g_object_unref(pixbuf_);
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

GtkStatusIcon* TrayIcon::make_status_icon() {
  // Without a pixbuf the status icon is made empty, so its signals still work.
  GtkStatusIcon* icon = pixbuf_ != nullptr ? gtk_status_icon_new_from_pixbuf(pixbuf_) : gtk_status_icon_new();
  gtk_status_icon_set_name(icon, id_.c_str());
  g_signal_connect(icon, "button-release-event", G_CALLBACK(on_button_release), this);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(on_popup_menu), this);
  gtk_status_icon_set_visible(icon, TRUE);
  // A plain pointer without a reference of its own; drop_status_icon clears it when the icon goes.
  status_icon_ = icon;
  log::info(kTrayIconLog, "No StatusNotifier host: the tray icon is a system-tray status icon");
  return icon;  // the indicator holds this reference and hands it back to drop_status_icon
}

// Disconnects before releasing, so that no late signal reaches the tray even if something else
// still holds the icon.
void TrayIcon::drop_status_icon(GtkStatusIcon* icon) {
  if (icon == nullptr) return;
  g_signal_handlers_disconnect_by_data(icon, this);
  gtk_status_icon_set_visible(icon, FALSE);
  g_object_unref(icon);
  if (icon == status_icon_) status_icon_ = nullptr;
}

G_GNUC_END_IGNORE_DEPRECATIONS

gboolean TrayIcon::on_button_release(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
  auto* tray = static_cast<TrayIcon*>(self);
  // Connected to the release event only, so released is true for each report from here; presses
  // are not reported.
  TrayIconEvent icon_event{.button = TrayMouseButton::Other, .released = true};
  switch (event->button) {
    case GDK_BUTTON_PRIMARY: icon_event.button = TrayMouseButton::Left; break;
    case GDK_BUTTON_MIDDLE: icon_event.button = TrayMouseButton::Middle; break;
    case GDK_BUTTON_SECONDARY: icon_event.button = TrayMouseButton::Right; break;
    default: break;
  }
  if (tray->callbacks_.icon_event) tray->callbacks_.icon_event(icon_event);
  // A right click goes on to open the menu.
  return event->button == GDK_BUTTON_PRIMARY ? TRUE : FALSE;
}

void TrayIcon::on_popup_menu(GtkStatusIcon*, guint, guint, gpointer self) {
  auto* tray = static_cast<TrayIcon*>(self);
  gtk_menu_popup_at_pointer(tray->menu_, nullptr);  // at the event that asked for it
}

void TrayIcon::on_item_activate(GtkMenuItem* item, gpointer self) {
  auto* tray = static_cast<TrayIcon*>(self);
  const auto* id = static_cast<const std::string*>(g_object_get_data(G_OBJECT(item), "vez-tray-item-id"));
  // The id belongs to item_ids_, so the reference is valid while the tray lives.
  if (id != nullptr && tray->callbacks_.menu_item) tray->callbacks_.menu_item(*id);
}

}  // namespace vez
