/*
 * Builds the GTK window with its web view and answers the events of both. The signals arrive in
 * static handlers that get the MainWindow as their last argument. Close and state events go on to
 * handle_window_event, which hides the window or undoes a maximize; navigation goes through
 * classify_navigation, whose verdict loads the address, passes it to the browser or refuses it.
 * Once the GTK window is destroyed, on_destroy clears the pointers, and show, hide, unmaximize and
 * destroy do nothing from then on, so the object may outlive its widgets.
 */
#include "vez/shell/main_window.hpp"

#include "vez/logging/log.hpp"
#include "vez/shell/app_hooks.hpp"
#include "vez/shell/icon_pixbuf.hpp"
#include "vez/shell/navigation_policy.hpp"

namespace vez {
namespace {

constexpr std::string_view kMainWindowLog = "shell::main_window";

// The web view's own menu items that the page keeps on a right click: the editing items in a text
// field, and the inspector's item when developer tools are on. With none left, no menu opens. Everything else (Back, Forward,
// Stop, Reload, opening links or images, the spelling and input-method items) would act on the
// web view behind the page's back.
bool keeps_menu_item(WebKitContextMenuAction action, bool in_text_field, bool developer_tools) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      return in_text_field;
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
      return developer_tools;
    default:
      return false;
  }
}

// Removes the separators that no longer stand between two items.
void tidy_separators(WebKitContextMenu* menu) {
  // False at the start, so that a leading separator goes too. Separator, Copy, separator,
  // separator, Inspect, separator becomes Copy, separator, Inspect, separator in this loop, and
  // the last one is removed below.
  bool after_item = false;
  for (guint i = 0; i < webkit_context_menu_get_n_items(menu);) {
    WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, i);
    const bool separator = webkit_context_menu_item_is_separator(item) != FALSE;
    if (separator && !after_item) {
      // The next item moves into position i, so i must not advance.
      webkit_context_menu_remove(menu, item);
      continue;
    }
    after_item = !separator;
    ++i;
  }
  // The loop leaves at most one separator at the end, so a single check is enough.
  const guint count = webkit_context_menu_get_n_items(menu);
  if (count > 0) {
    WebKitContextMenuItem* last = webkit_context_menu_get_item_at_position(menu, count - 1);
    if (webkit_context_menu_item_is_separator(last) != FALSE) webkit_context_menu_remove(menu, last);
  }
}

}  // namespace

void open_in_default_browser(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    log::warn(kMainWindowLog, "Could not open {} in the browser: {}", uri, error != nullptr ? error->message : "");
    g_clear_error(&error);
  }
}

MainWindow::MainWindow(const WindowConfig& config, const WindowIcon& icon, const MainWindowParts& parts)
    : open_in_browser_(parts.open_in_browser ? parts.open_in_browser : open_in_default_browser),
      developer_tools_(parts.developer_tools) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_role(window_, config.label.c_str());  // the record's label names the window to the desktop
  gtk_window_set_default_size(window_, static_cast<int>(config.width), static_cast<int>(config.height));
  gtk_window_set_resizable(window_, config.resizable ? TRUE : FALSE);
  GdkGeometry limits{};
  int hints = 0;
  // One hint covers both directions: with only a min_width of 800 given, the height gets 0, which
  // does not hold the window back.
  if (config.min_width || config.min_height) {
    limits.min_width = static_cast<int>(config.min_width.value_or(0));
    limits.min_height = static_cast<int>(config.min_height.value_or(0));
    hints |= GDK_HINT_MIN_SIZE;
  }
  // A missing maximum needs a large value instead, since 0 would cap that direction; G_MAXSHORT is
  // 32767.
  if (config.max_width || config.max_height) {
    limits.max_width = static_cast<int>(config.max_width.value_or(G_MAXSHORT));
    limits.max_height = static_cast<int>(config.max_height.value_or(G_MAXSHORT));
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints != 0) gtk_window_set_geometry_hints(window_, nullptr, &limits, static_cast<GdkWindowHints>(hints));
  if (config.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_window_set_focus_on_map(window_, config.focus ? TRUE : FALSE);
  gtk_window_set_decorated(window_, config.decorations ? TRUE : FALSE);
  gtk_window_set_deletable(window_, config.closable ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(window_, config.skip_taskbar ? TRUE : FALSE);
  if (GdkPixbuf* pixbuf = icon_pixbuf(icon)) {
    gtk_window_set_icon(window_, pixbuf);
    g_object_unref(pixbuf);
  }

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  // The GdkWindow that carries the allowed functions exists only once the widget is realized.
  if (!config.maximizable) g_signal_connect(window_, "realize", G_CALLBACK(on_realize), this);

  // Both properties can be set only at construction, so they are passed here and not through
  // setters.
  web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", parts.web_context,
                                           "user-content-manager", parts.content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(web_view_);
  webkit_settings_set_enable_developer_extras(settings, parts.developer_tools ? TRUE : FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(web_view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(web_view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(web_view_, "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(web_view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));
  // Only the web view is shown here; the window stays hidden until show, so a start in the
  // background loads the page unseen.
  gtk_widget_show(GTK_WIDGET(web_view_));

  // Comes last, so that the first load already passes the handlers connected above.
  webkit_web_view_load_uri(web_view_, page_uri(config.url).c_str());
}

// Destroys the widget while this object still exists, because on_destroy writes to it.
MainWindow::~MainWindow() { destroy(); }

// Brings the window back whether it was hidden, minimized or behind others: each of the three
// calls deals with one of these.
void MainWindow::show() {
  if (window_ == nullptr) return;
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_deiconify(window_);
  gtk_window_present(window_);
}

// The widgets are kept, so show brings back the same page without loading it again.
void MainWindow::hide() {
  if (window_ != nullptr) gtk_widget_hide(GTK_WIDGET(window_));
}

bool MainWindow::is_maximized() const {
  if (window_ == nullptr) return false;
  // The window system's state, already current while its state event is delivered.
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  return gdk_window != nullptr && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_MAXIMIZED) != 0;
}

void MainWindow::unmaximize() {
  if (window_ != nullptr) gtk_window_unmaximize(window_);
}

void MainWindow::destroy() {
  if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));  // on_destroy clears the pointers
}

// TRUE for CloseRequested keeps GTK from destroying the window, which is its default answer to
// this signal.
gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  return handle_window_event(*static_cast<MainWindow*>(self), WindowEvent::CloseRequested) ? TRUE : FALSE;
}

// Comes on changes of state, such as minimizing or focus, not on a plain resize. Undoing a
// maximize brings another event, which finds the window no longer maximized and ends there.
gboolean MainWindow::on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self) {
  (void)handle_window_event(*static_cast<MainWindow*>(self), WindowEvent::Resized);
  return FALSE;
}

void MainWindow::on_realize(GtkWidget* widget, gpointer) {
  // "All but maximize": the window manager offers no maximize control.
  if (GdkWindow* gdk_window = gtk_widget_get_window(widget)) {
    gdk_window_set_functions(gdk_window, static_cast<GdkWMFunction>(GDK_FUNC_ALL | GDK_FUNC_MAXIMIZE));
  }
}

// Also runs when something other than destroy ends the widget. The web view is the window's child
// and goes with it, so both pointers are cleared.
void MainWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  window->window_ = nullptr;
  window->web_view_ = nullptr;
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer self) {
  // Other decisions, such as what to do with a response, are left to WebKit's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A missing address becomes an empty text and is still classified.
  const std::string_view address = uri != nullptr ? uri : "";
  const bool user_gesture = webkit_navigation_action_is_user_gesture(action) != FALSE;

  switch (classify_navigation(address, user_gesture)) {
    case NavigationVerdict::Load:
      if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        webkit_policy_decision_use(decision);
        return TRUE;
      }
      break;  // the program has one window: no second one, even for its own page
    case NavigationVerdict::OpenInBrowser:
      static_cast<MainWindow*>(self)->open_in_browser_(std::string(address));
      break;
    case NavigationVerdict::Refuse:
      log::warn(kMainWindowLog, "Refused to load {}", address);
      break;
  }
  // Reached in every case but a page load in this view. The decision is settled here, and TRUE
  // keeps WebKit from applying its own default.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* MainWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // no new windows
}

gboolean MainWindow::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                     WebKitHitTestResult* hit, gpointer self) {
  const bool in_text_field = webkit_hit_test_result_context_is_editable(hit) != FALSE;
  const bool developer_tools = static_cast<MainWindow*>(self)->developer_tools_;
  // Separators stay in this pass; tidy_separators takes out the needless ones once the items
  // between them are gone.
  for (guint i = 0; i < webkit_context_menu_get_n_items(menu);) {
    WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, i);
    if (webkit_context_menu_item_is_separator(item) == FALSE &&
        !keeps_menu_item(webkit_context_menu_item_get_stock_action(item), in_text_field, developer_tools)) {
      webkit_context_menu_remove(menu, item);
      continue;
    }
    ++i;
  }
  tidy_separators(menu);
  // TRUE suppresses the menu; on FALSE WebKit opens it with the items that are left.
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

// A reason other than a crash, such as reaching the memory limit, is logged as terminated.
void MainWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  log::warn(kMainWindowLog, "The page's web process ended ({})",
            reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated");
}

}  // namespace vez
