/*
 * Builds the GTK and WebKit desktop application and runs it from set-up to exit. The create step
 * refuses an unusable context, picks the page renderer and starts GTK before the constructor joins
 * web context, content manager, bridge and window. Then run sets up the tray and turns the GLib
 * loop until exit asks it to quit; only after that, with the loop stopped, does the Exit event
 * call the stop hook. Bridge and window share the content manager, so they are built and taken
 * down in a fixed order.
 */
#include "vez/shell/desktop_shell.hpp"

#include "vez/logging/log.hpp"
#include "vez/shell/page_bridge.hpp"
#include "vez/shell/page_scheme.hpp"

#include <X11/Xlib.h>

#include <cstdlib>

namespace vez {
namespace {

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
  // The constructor takes the first window record without checking, so an empty list must stop
  // here.
  if (context.windows.empty()) return std::unexpected(std::string("the application context has no window"));
  if (!hooks.invoke) return std::unexpected(std::string("no command handler"));
  // Runs on the first call only: a later shell in the same process keeps the names of the first.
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
    : DesktopApp(std::move(context), std::move(hooks), std::move(options)) {
  web_context_ = webkit_web_context_new();
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Must come before the window is made, because the MainWindow constructor already starts loading
  // the page in this context.
  register_page_scheme(web_context_, context_.page_files);

  content_ = webkit_user_content_manager_new();
  page_host_ = std::make_unique<PageHost>(context_.page_files, hooks_.invoke,
                                          options_.open_in_browser ? options_.open_in_browser : open_in_default_browser);
  bridge_ = std::make_unique<PageBridge>(content_, *page_host_);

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
  // The tray callbacks refer to this object, so the tray goes first. The bridge is detached while
  // the web view still exists and freed only after the window; the references to the shared WebKit
  // objects are dropped after both.
  tray_.reset();
  if (bridge_) bridge_->detach();
  main_window_.reset();
  bridge_.reset();
  if (content_ != nullptr) g_object_unref(content_);
  if (web_context_ != nullptr) g_object_unref(web_context_);
  if (loop_ != nullptr) g_main_loop_unref(loop_);
}

std::expected<void, std::string> DesktopShell::add_tray(std::span<const TrayMenuItem> items,
                                                       TrayCallbacks callbacks) {
  tray_ = std::make_unique<TrayIcon>(context_.identifier, context_.default_window_icon, items, std::move(callbacks),
                                     options_.tray_icon_folder ? options_.tray_icon_folder : tray_icon_folder());
  return {};
}

void DesktopShell::flush_display() {
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
}

int DesktopShell::run() {
  if (auto set_up = setup_app(*this); !set_up) {
    log::error("shell::desktop_shell", "Setting up the application failed: {}", set_up.error());
    // The loop has not run, so neither the Exit event nor the stop hook follows a failed set-up.
    return 1;
  }
  g_main_loop_run(loop_);
  handle_run_event(*this, RunEvent::Exit);
  // The icon stays in the tray until the stop hook has returned.
  tray_.reset();
  return exit_code_;
}

// Quit in the tray menu leads here twice, once from the menu handler and once from the Exit event;
// MainWindow::destroy does nothing the second time.
void DesktopShell::destroy_windows() {
  if (bridge_) bridge_->detach();
  main_window_->destroy();
}

// Only asks the loop to end: control goes back to the caller, and run does the rest and returns
// exit_code_. The ExitRequested event is ignored by handle_run_event.
void DesktopShell::exit(int exit_code) {
  exit_code_ = exit_code;
  handle_run_event(*this, RunEvent::ExitRequested);
  g_main_loop_quit(loop_);
}

std::expected<std::unique_ptr<DesktopApp>, std::string> create_desktop_app(AppContext context, ShellHooks hooks,
                                                                          ShellOptions options) {
  auto shell = DesktopShell::create(std::move(context), std::move(hooks), std::move(options));
  if (!shell) return std::unexpected(std::move(shell.error()));
  return std::unique_ptr<DesktopApp>(std::move(*shell));
}

}  // namespace vez
