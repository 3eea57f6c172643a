/*
 * Draws tile bytes from a seed, turns colours to and from text, and paints strokes onto tiles,
 * with no state kept between calls. The seeded functions rest on one hash stream: mix and
 * seeded_tile read the first eight bytes of what seeded_bytes gives. paint_stroke walks the
 * segments of a path, asks its caller for a tile when the brush first hits it, and hands back
 * whole painted tiles, leaving it to the caller to store them.
 */
#include "pixels.hpp"

#include <blake3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

namespace fake_imara {

// The zero bytes around the decimal seed keep seed 1 with label "23" apart from seed 12 with label
// "3". Changing this prefix changes every seeded tile and number.
std::string seeded_bytes(uint64_t seed, std::string_view label, size_t n) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  const std::string head = std::string("fake-imara") + '\0' + std::to_string(seed) + '\0';
  blake3_hasher_update(&h, head.data(), head.size());
  blake3_hasher_update(&h, label.data(), label.size());
  std::string out(n, '\0');
  blake3_hasher_finalize(&h, reinterpret_cast<uint8_t*>(out.data()), n);
  return out;
}

uint64_t mix(uint64_t seed, std::string_view label) {
  std::string b = seeded_bytes(seed, label, 8);
  uint64_t n = 0;
  std::memcpy(&n, b.data(), 8);
  return n;
}

std::string seeded_tile(uint64_t seed) {
  std::string b = seeded_bytes(seed, "tile", 8);
  auto u = [&](size_t i) { return static_cast<uint8_t>(b[i]); };
  const Rgba a{u(0), u(1), u(2), 255}, c{u(3), u(4), u(5), 255};
  // The period is 2 to 15 pixels and the slant 0 to 4. With period 4 and slant 1, pixels 0 to 3 of
  // row 0 take colour c and 4 to 7 take a, while row 1 changes over one pixel sooner.
  const int period = 2 + u(6) % 14, slant = u(7) % 5;
  std::string out(kTileBytes, '\0');
  for (int y = 0; y < kTileSize; ++y)
    for (int x = 0; x < kTileSize; ++x) {
      const Rgba& p = ((x + y * slant) / period) % 2 ? a : c;
      std::memcpy(&out[(static_cast<size_t>(y) * kTileSize + x) * 4], p.data(), 4);
    }
  return out;
}

std::optional<Rgba> parse_color(std::string_view text) {
  if (text == "white") return Rgba{255, 255, 255, 255};
  if (text == "black") return Rgba{0, 0, 0, 255};
  if (text == "transparent") return Rgba{0, 0, 0, 0};
  if ((text.size() != 7 && text.size() != 9) || text[0] != '#') return std::nullopt;
  Rgba c{0, 0, 0, 255};
  // "#ff8000" gives 255, 128 and 0 at i = 0, 2 and 4 and then stops, so alpha keeps its preset
  // 255. Nine characters give a fourth turn that sets it.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    unsigned v = 0;
    for (char ch : text.substr(i + 1, 2)) {
      v <<= 4;
      if (ch >= '0' && ch <= '9') v |= ch - '0';
      else if (ch >= 'a' && ch <= 'f') v |= ch - 'a' + 10;
      else if (ch >= 'A' && ch <= 'F') v |= ch - 'A' + 10;
      else return std::nullopt;
    }
    c[i / 2] = static_cast<uint8_t>(v);
  }
  return c;
}

std::string color_text(const Rgba& c) {
  static const char* digits = "0123456789abcdef";
  std::string out = "#";
  for (uint8_t v : c) {
    out += digits[v >> 4];
    out += digits[v & 15];
  }
  return out;
}

namespace {

// Rounds towards minus infinity, so pixel -1 falls in tile -1 and pixel -65 in tile -2; plain
// division would put pixel -1 into tile 0. The divisor must be positive.
int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

}  // namespace

std::map<std::pair<int64_t, int64_t>, std::string> paint_stroke(
    const std::vector<StrokePoint>& points, double size, const Rgba& color,
    const std::function<std::optional<std::string>(int64_t, int64_t)>& old_tile) {
  std::map<std::pair<int64_t, int64_t>, std::string> tiles;
  auto pixel = [&](int64_t x, int64_t y) -> uint8_t* {
    auto key = std::make_pair(floor_div(x, kTileSize), floor_div(y, kTileSize));
    auto it = tiles.find(key);
    if (it == tiles.end()) {
      std::string bytes = old_tile(key.first, key.second).value_or(std::string(kTileBytes, '\0'));
      // Old bytes of the wrong size count as a transparent tile, since the writes below may reach
      // any of the 16384 bytes.
      if (bytes.size() != kTileBytes) bytes.assign(kTileBytes, '\0');
      it = tiles.emplace(key, std::move(bytes)).first;
    }
    const int64_t lx = x - key.first * kTileSize, ly = y - key.second * kTileSize;
    return reinterpret_cast<uint8_t*>(&it->second[(static_cast<size_t>(ly) * kTileSize + lx) * 4]);
  };
  // A single point is a dab: a segment of no length.
  for (size_t i = 0; i == 0 || i + 1 < points.size(); ++i) {
    if (points.empty()) break;
    const StrokePoint& a = points[i];
    const StrokePoint& b = points[std::min(i + 1, points.size() - 1)];
    const double ra = size * a.pressure / 2, rb = size * b.pressure / 2, rmax = std::max(ra, rb);
    const int64_t x0 = static_cast<int64_t>(std::floor(std::min(a.x, b.x) - rmax));
    const int64_t x1 = static_cast<int64_t>(std::ceil(std::max(a.x, b.x) + rmax));
    const int64_t y0 = static_cast<int64_t>(std::floor(std::min(a.y, b.y) - rmax));
    const int64_t y1 = static_cast<int64_t>(std::ceil(std::max(a.y, b.y) + rmax));
    const double dx = b.x - a.x, dy = b.y - a.y, len2 = dx * dx + dy * dy;
    for (int64_t y = y0; y <= y1; ++y)
      for (int64_t x = x0; x <= x1; ++x) {
        const double px = x + 0.5, py = y + 0.5;
        // The place on the segment nearest the pixel's centre; a dab takes 0, as its squared
        // length cannot be divided by. The radius follows t: 4 at one end and 2 at the other give
        // 3 halfway.
        double t = len2 > 0 ? ((px - a.x) * dx + (py - a.y) * dy) / len2 : 0;
        t = std::clamp(t, 0.0, 1.0);
        const double cx = a.x + t * dx - px, cy = a.y + t * dy - py, r = ra + t * (rb - ra);
        // Asking for the pixel only on a hit keeps tiles that the box covers but the brush misses
        // out of the result. The colour replaces the old four bytes, alpha included, without
        // blending.
        if (cx * cx + cy * cy <= r * r) std::memcpy(pixel(x, y), color.data(), 4);
      }
  }
  return tiles;
}

}  // namespace fake_imara
