#include "vez/shell/desktop_shell.hpp"

#include "vez/logging/log.hpp"
#include "vez/shell/console_signal_watcher.hpp"
#include "vez/shell/page_bridge.hpp"
#include "vez/shell/page_scheme.hpp"

#include <X11/Xlib.h>

#include <array>
#include <cstdlib>

namespace vez {
namespace {

constexpr std::string_view kLogTarget = "ostrel_vpn";

// WebKit hands the page's pictures to the window in DMA-BUF buffers. An X server without DRI3
// (no GPU: virtual machines, VNC and Xvfb sessions) never shows them and the window stays blank,
// so there the page is drawn the other way, unless the user chose for themselves.
void choose_page_renderer() {
  if (std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") != nullptr) return;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return;  // not X11 (or no display at all: GTK says so next)
  int opcode = 0, event = 0, error = 0;
  const bool dri3 = XQueryExtension(display, "DRI3", &opcode, &event, &error) != 0;
  XCloseDisplay(display);
  if (!dri3) {
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    log::info("shell::desktop_shell", "The X display has no DRI3: the page is drawn without DMA-BUF buffers");
  }
}

}  // namespace

std::expected<std::unique_ptr<DesktopShell>, std::string> DesktopShell::create(AppContext context, ShellHooks hooks,
                                                                             ShellOptions options) {
  if (context.windows.empty()) return std::unexpected(std::string("the application context has no window"));
  if (!hooks.invoke) return std::unexpected(std::string("no command handler"));
  static const bool named = [&] {  // GLib takes the names once per process
    g_set_prgname(context.package.package_name.c_str());
    g_set_application_name(context.product_name.c_str());
    return true;
  }();
  (void)named;
  choose_page_renderer();  // before GTK and WebKit start any thread
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
  return std::unique_ptr<DesktopShell>(new DesktopShell(std::move(context), std::move(hooks), std::move(options)));
}

DesktopShell::DesktopShell(AppContext context, ShellHooks hooks, ShellOptions options)
    : context_(std::move(context)), hooks_(std::move(hooks)), options_(std::move(options)) {
  web_context_ = webkit_web_context_new();
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_page_scheme(web_context_, context_.page_files);

  content_ = webkit_user_content_manager_new();
  bridge_ = std::make_unique<PageBridge>(content_, hooks_.invoke);

  main_window_ = std::make_unique<MainWindow>(
      context_.windows.front(), context_.default_window_icon,
      MainWindowParts{.web_context = web_context_,
                      .content = content_,
                      .developer_tools = options_.developer_tools,
                      .open_in_browser = options_.open_in_browser});
  bridge_->attach(main_window_->web_view());
  loop_ = g_main_loop_new(nullptr, FALSE);
}

DesktopShell::~DesktopShell() {
  tray_.reset();
  if (bridge_) bridge_->detach();
  main_window_.reset();
  bridge_.reset();
  if (content_ != nullptr) g_object_unref(content_);
  if (web_context_ != nullptr) g_object_unref(web_context_);
  if (loop_ != nullptr) g_main_loop_unref(loop_);
}

void DesktopShell::setup() {
  if (set_up_) return;
  set_up_ = true;

  const std::array<TrayMenuItem, 2> items = {TrayMenuItem{std::string(kTrayShowId), std::string(kTrayShowText)},
                                             TrayMenuItem{std::string(kTrayQuitId), std::string(kTrayQuitText)}};
  tray_ = std::make_unique<TrayIcon>(
      context_.identifier, context_.default_window_icon, items,
      TrayCallbacks{.left_click = [this] { show_main_window(); },
                    .menu_item = [this](std::string_view id) { handle_tray_menu_item(id); }},
      options_.tray_icon_folder ? options_.tray_icon_folder : tray_icon_folder());

  if (options_.background) {
    log::info(kLogTarget, "Application launched in background (minimized to system tray).");
  } else {
    show_main_window();
  }
  if (options_.watch_console_signals) start_console_signal_watcher(hooks_.stop);
}

int DesktopShell::run() {
  setup();
  g_main_loop_run(loop_);

  // The exit: no window outlives the loop, and the process ends only once the VPN is stopped and
  // the server told.
  if (bridge_) bridge_->detach();
  main_window_->destroy();
  // The main thread now waits for the stop without turning the loop: send the window's end to
  // the display first, so that it is gone from the screen at once.
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
  if (hooks_.stop) hooks_.stop();
  tray_.reset();
  return exit_code_;
}

void DesktopShell::handle_tray_menu_item(std::string_view id) {
  if (id == kTrayQuitId) {
    quit(0);
  } else if (id == kTrayShowId) {
    show_main_window();
  }
}

void DesktopShell::show_main_window() { main_window_->show(); }

void DesktopShell::quit(int exit_code) {
  if (bridge_) bridge_->detach();
  main_window_->destroy();
  exit_code_ = exit_code;
  g_main_loop_quit(loop_);
}

}  // namespace vez
