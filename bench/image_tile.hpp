// A 256 x 256 RGBA tile whose pixels are as a picture has them: smooth
// gradients per channel with a little noise, so it packs about as well as
// a real one.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

#include "object_id.hpp"

namespace holvan::benchtiles {

constexpr size_t kTileBytes = 256 * 1024;

inline Bytes image_tile(uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> slope(-0.6, 0.6), base(0, 255);
  std::uniform_int_distribution<int> noise(-2, 2);
  double dx[4], dy[4], b[4];
  for (int c = 0; c < 4; ++c) dx[c] = slope(rng), dy[c] = slope(rng), b[c] = base(rng);
  Bytes tile(kTileBytes, '\0');
  size_t at = 0;
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x)
      for (int c = 0; c < 4; ++c) {
        double v = b[c] + dx[c] * x + dy[c] * y + 12 * std::sin((x + 2 * y) / 40.0 + c);
        int px = c == 3 ? 255 : int(std::lround(v)) + noise(rng);
        tile[at++] = char(std::clamp(px, 0, 255));
      }
  return tile;
}

}  // namespace holvan::benchtiles
