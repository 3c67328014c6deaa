/*
 * Gives the X id behind a GTK window, or 0 for a null or unrealized one.
 */
#include "in_process_shell.hpp"

#include <gdk/gdkx.h>

namespace vez::testing {

XWindowId x_window_of(GtkWindow* window) {
  if (window == nullptr) return 0;
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk_window != nullptr ? gdk_x11_window_get_xid(gdk_window) : 0;
}

}  // namespace vez::testing
