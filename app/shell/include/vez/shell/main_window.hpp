#pragma once
// The program's one window: a GTK window made from the window record, holding the web view with
// the page. It is created hidden. Its close requests and state changes go to handle_window_event
// (app_hooks.hpp): closing hides it (the page, the tray and any connection go on) and it never
// stays maximized; it loads nothing but the app's own page, hands links to web sites
// to the user's browser, opens no second window and shows none of the web view's own menu items
// but the editing ones of a text field.
#include "vez/context/window_config.hpp"
#include "vez/context/window_icon.hpp"
#include "vez/shell/desktop_app.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace vez {

struct MainWindowParts {
  WebKitWebContext* web_context = nullptr;        // with the page scheme registered
  WebKitUserContentManager* content = nullptr;    // with the page bridge
  bool developer_tools = false;                   // the web inspector can be opened
  // Hands a web site's address to the user's browser; the default asks the desktop for it.
  std::function<void(const std::string& uri)> open_in_browser;
};

// Asks the desktop's default handler for the address (the user's browser for http and https).
void open_in_default_browser(const std::string& uri);

class MainWindow final : public AppWindow {
 public:
  MainWindow(const WindowConfig& config, const WindowIcon& icon, const MainWindowParts& parts);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Nothing once the window is destroyed.
  GtkWindow* window() const { return window_; }
  WebKitWebView* web_view() const { return web_view_; }
  bool exists() const override { return window_ != nullptr; }

  // Shows the window, restores it when minimized and gives it the input focus.
  void show() override;
  void hide() override;
  bool is_maximized() const override;
  void unmaximize() override;
  // Destroys the window and its web view; later calls do nothing.
  void destroy() override;

 private:
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
  static void on_realize(GtkWidget* widget, gpointer self);
  static void on_destroy(GtkWidget* widget, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
  // The page's right click: no menu, or only the editing items in a text field.
  static gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent* event,
                                  WebKitHitTestResult* hit, gpointer self);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                        gpointer self);

  GtkWindow* window_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  std::function<void(const std::string& uri)> open_in_browser_;
  bool developer_tools_ = false;
};

}  // namespace vez
