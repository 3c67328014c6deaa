/*
 * Wraps an icon's RGBA bytes in a GdkPixbuf without copying them, so the icon must outlive it; the
 * caller owns the result, which is null unless the data is exactly width * height * 4 bytes.
 */
#include "vez/shell/icon_pixbuf.hpp"

#include <cstddef>

namespace vez {

GdkPixbuf* icon_pixbuf(const WindowIcon& icon) {
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
    return nullptr;
  }
  GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace vez
