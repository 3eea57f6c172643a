// Pixels of the stand-in editor: square RGBA tiles of 8-bit channels, made
// from a seed or painted by a brush stroke. Everything here is a function of
// its inputs, so two editors given the same seed hold the same bytes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fake_imara {

inline constexpr int kTileSize = 64;
inline constexpr size_t kTileBytes = size_t{kTileSize} * kTileSize * 4;

using Rgba = std::array<uint8_t, 4>;

// A 64-bit number drawn from the seed and a label.
uint64_t mix(uint64_t seed, std::string_view label);
// `n` bytes drawn from the seed and a label (BLAKE3 as an extendable output).
std::string seeded_bytes(uint64_t seed, std::string_view label, size_t n);

// A tile of stripes in two colours drawn from the seed: opaque and easy to pack.
std::string seeded_tile(uint64_t seed);

// "#rrggbb" or "#rrggbbaa", or the names "white", "black" and "transparent".
std::optional<Rgba> parse_color(std::string_view text);
std::string color_text(const Rgba& c);

struct StrokePoint {
  double x, y, pressure;
};

// The tiles a stroke touches, each painted over its old bytes (transparent
// when it had none): every pixel whose centre lies within half the brush size
// (times the pressure, taken along the segment) of the stroke's path.
// `old_tile` gives a tile's bytes or none.
std::map<std::pair<int64_t, int64_t>, std::string> paint_stroke(
    const std::vector<StrokePoint>& points, double size, const Rgba& color,
    const std::function<std::optional<std::string>(int64_t, int64_t)>& old_tile);

}  // namespace fake_imara
