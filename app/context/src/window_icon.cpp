#include "vez/context/window_icon.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace vez {

namespace {

constexpr int kSize = 32;
constexpr int kSamples = 4;  // per axis, per pixel
constexpr int kGrid = kSize * kSamples;

struct Rgb {
  int r, g, b;
};
constexpr Rgb kGradientFrom{99, 102, 241};  // indigo-500
constexpr Rgb kGradientTo{147, 51, 234};    // purple-600

// Sample coordinates are in quarter pixels, taken at the sample's centre (times two, to stay
// in whole numbers): s2 = 2 * s + 1 on a grid of 2 * kGrid.
constexpr bool in_tile(int x2, int y2) {
  constexpr int kRadius2 = 2 * 7 * kSamples;  // corner radius of 7 px
  constexpr int kMax2 = 2 * kGrid;
  const int cx = x2 < kRadius2 ? kRadius2 : (x2 > kMax2 - kRadius2 ? kMax2 - kRadius2 : x2);
  const int cy = y2 < kRadius2 ? kRadius2 : (y2 > kMax2 - kRadius2 ? kMax2 - kRadius2 : y2);
  const int dx = x2 - cx;
  const int dy = y2 - cy;
  return dx * dx + dy * dy <= kRadius2 * kRadius2;
}

constexpr bool in_shield(int x2, int y2) {
  // Shield of 16 px width centred on the tile: a crown that rises to the middle, straight sides
  // down to the shoulder line, then an elliptic curve down to the point.
  constexpr int kCentre2 = kGrid;                 // x = 16 px
  constexpr int kHalfWidth2 = 2 * 8 * kSamples;   // 8 px
  constexpr int kShoulder2 = 2 * 15 * kSamples;   // y = 15 px
  constexpr int kDepth2 = 2 * 12 * kSamples;      // point at y = 27 px
  const int dx = x2 - kCentre2;
  const int adx = dx < 0 ? -dx : dx;
  if (adx > kHalfWidth2) return false;
  // Crown: y = 5 px at the middle, 7.5 px at the edges.
  const int crown2 = 2 * 5 * kSamples + (adx * adx * 2 * 10) / (kHalfWidth2 * kHalfWidth2);
  if (y2 < crown2) return false;
  if (y2 <= kShoulder2) return true;
  const long dy = y2 - kShoulder2;
  const long hw = kHalfWidth2;
  const long depth = kDepth2;
  return static_cast<long>(dx) * dx * depth * depth + dy * dy * hw * hw <= hw * hw * depth * depth;
}

constexpr std::array<std::uint8_t, kSize * kSize * 4> draw_icon() {
  std::array<std::uint8_t, kSize * kSize * 4> pixels{};
  for (int py = 0; py < kSize; ++py) {
    for (int px = 0; px < kSize; ++px) {
      int tile = 0;
      int shield = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const int x2 = 2 * (px * kSamples + sx) + 1;
          const int y2 = 2 * (py * kSamples + sy) + 1;
          if (!in_tile(x2, y2)) continue;
          ++tile;
          if (in_shield(x2, y2)) ++shield;
        }
      }
      const std::size_t at = static_cast<std::size_t>((py * kSize + px) * 4);
      if (tile == 0) continue;  // transparent black outside the tile
      // Gradient from the top-left corner to the bottom-right one.
      const int t = px + py;  // 0 .. 62
      const auto mix = [&](int from, int to) { return from + (to - from) * t / (2 * (kSize - 1)); };
      const Rgb ground{mix(kGradientFrom.r, kGradientTo.r), mix(kGradientFrom.g, kGradientTo.g),
                       mix(kGradientFrom.b, kGradientTo.b)};
      const auto blend = [&](int ground_value) {
        return static_cast<std::uint8_t>((shield * 255 + (tile - shield) * ground_value) / tile);
      };
      pixels[at + 0] = blend(ground.r);
      pixels[at + 1] = blend(ground.g);
      pixels[at + 2] = blend(ground.b);
      pixels[at + 3] = static_cast<std::uint8_t>(tile * 255 / (kSamples * kSamples));
    }
  }
  return pixels;
}

constexpr auto kIconPixels = draw_icon();

// CRC-32 (ISO-HDLC) as PNG chunks use it.
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0) {
  crc = ~crc;
  for (const std::uint8_t byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_chunk(std::vector<std::uint8_t>& out, std::string_view type,
               std::span<const std::uint8_t> data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t type_at = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  put_u32(out, crc32(std::span(out).subspan(type_at)));
}

}  // namespace

WindowIcon default_window_icon() { return WindowIcon{kSize, kSize, kIconPixels}; }

std::vector<std::uint8_t> encode_png(const WindowIcon& icon) {
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

  std::vector<std::uint8_t> header;
  put_u32(header, icon.width);
  put_u32(header, icon.height);
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter, no interlace
  put_chunk(png, "IHDR", header);

  // Scanlines with filter type 0, in a zlib stream of stored (uncompressed) deflate blocks.
  std::vector<std::uint8_t> raw;
  const std::size_t row = std::size_t{icon.width} * 4;
  for (std::uint32_t y = 0; y < icon.height; ++y) {
    raw.push_back(0);
    const auto line = icon.rgba.subspan(y * row, row);
    raw.insert(raw.end(), line.begin(), line.end());
  }
  std::vector<std::uint8_t> zlib = {0x78, 0x01};
  constexpr std::size_t kMaxBlock = 65535;
  std::size_t at = 0;
  do {
    const std::size_t length = std::min(kMaxBlock, raw.size() - at);
    const bool last = at + length == raw.size();
    zlib.push_back(last ? 1 : 0);
    zlib.push_back(static_cast<std::uint8_t>(length));
    zlib.push_back(static_cast<std::uint8_t>(length >> 8));
    zlib.push_back(static_cast<std::uint8_t>(~length));
    zlib.push_back(static_cast<std::uint8_t>(~length >> 8));
    zlib.insert(zlib.end(), raw.begin() + static_cast<std::ptrdiff_t>(at),
                raw.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  } while (at < raw.size());
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  for (const std::uint8_t byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  put_u32(zlib, (b << 16) | a);
  put_chunk(png, "IDAT", zlib);
  put_chunk(png, "IEND", {});
  return png;
}

}  // namespace vez
