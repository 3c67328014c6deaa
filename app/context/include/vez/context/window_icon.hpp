#pragma once
// The application's default window icon, which the tray icon uses too: 32 x 32 pixels, RGBA
// order, 4 bytes a pixel with straight (not premultiplied) alpha, compiled into the program.
#include <cstdint>
#include <span>
#include <vector>

namespace vez {

struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
};

// The brand mark: a white shield on a rounded tile with an indigo-to-purple diagonal gradient.
WindowIcon default_window_icon();

// The icon as a PNG file (8-bit RGBA, stored deflate blocks), for shells that take icon files.
std::vector<std::uint8_t> encode_png(const WindowIcon& icon);

}  // namespace vez
