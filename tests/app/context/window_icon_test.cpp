/*
 * Checks the built-in window icon as raw RGBA bytes and again after a trip through PNG. The first
 * tests sample a few pixels for size, transparency and colour; the last encodes the icon, decodes
 * it with gdk-pixbuf as an independent reader, and compares every byte.
 */
#include "vez/context/window_icon.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

namespace vez {
namespace {

struct Pixel {
  int r, g, b, a;
};

Pixel pixel_at(const WindowIcon& icon, std::uint32_t x, std::uint32_t y) {
  // Rows are stored top to bottom without padding, four bytes a pixel: at width 32, pixel (16, 14)
  // starts at (14 * 32 + 16) * 4 = 1856.
  const auto at = (y * icon.width + x) * 4;
  return {icon.rgba[at], icon.rgba[at + 1], icon.rgba[at + 2], icon.rgba[at + 3]};
}

TEST(WindowIcon, Is32By32Rgba) {
  const auto icon = default_window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  EXPECT_EQ(icon.rgba.size(), 4096u);
}

TEST(WindowIcon, ShieldOnARoundedGradientTile) {
  const auto icon = default_window_icon();
  // Rounded corners are transparent.
  for (const auto& [x, y] : {std::pair{0u, 0u}, {31u, 0u}, {0u, 31u}, {31u, 31u}}) {
    EXPECT_EQ(pixel_at(icon, x, y).a, 0) << x << "," << y;
  }
  // The middle of the shield is opaque white.
  const Pixel centre = pixel_at(icon, 16, 14);
  EXPECT_EQ(centre.a, 255);
  // No channel exceeds 255, so the sum reaches 765 only when all three are full.
  EXPECT_EQ(centre.r + centre.g + centre.b, 3 * 255);
  // The tile beside the shield is opaque and bluish (indigo near the top left, purple at the
  // bottom right).
  const Pixel top_left = pixel_at(icon, 4, 8);
  const Pixel bottom_right = pixel_at(icon, 27, 24);
  EXPECT_EQ(top_left.a, 255);
  EXPECT_EQ(bottom_right.a, 255);
  EXPECT_GT(top_left.b, top_left.r);
  EXPECT_GT(top_left.g, bottom_right.g);
  EXPECT_GT(bottom_right.r, top_left.r);
}

TEST(WindowIcon, PngDecodesToTheSamePixels) {
  const auto icon = default_window_icon();
  const auto png = encode_png(icon);
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  ASSERT_NE(loader, nullptr);
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error))
      << (error ? error->message : "");
  // Closing tells the loader that the data is complete; a truncated PNG is reported here.
  ASSERT_TRUE(gdk_pixbuf_loader_close(loader, &error)) << (error ? error->message : "");
  // The loader owns this pixbuf, so it must not be used after the unref at the end.
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  ASSERT_NE(pixbuf, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 32);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
  EXPECT_EQ(gdk_pixbuf_get_n_channels(pixbuf), 4);
  // Decoded rows may be padded, so they are stepped by the stride, while the icon's rows are
  // exactly 32 * 4 = 128 bytes.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  int differences = 0;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32 * 4; ++x) {
      differences += pixels[y * stride + x] != icon.rgba[static_cast<std::size_t>(y * 128 + x)];
    }
  }
  EXPECT_EQ(differences, 0);
  g_object_unref(loader);
}

}  // namespace
}  // namespace vez
