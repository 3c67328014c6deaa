#pragma once
// The program's icon as a GDK pixbuf, for the window and the tray.
#include <gtk/gtk.h>

#include "vez/context/window_icon.hpp"

namespace vez {

// A new pixbuf over the icon's RGBA rows (the caller unrefs it), or null for an icon whose size
// and pixel count disagree. The pixels are not copied: the icon outlives the pixbuf.
GdkPixbuf* icon_pixbuf(const WindowIcon& icon);

}  // namespace vez
