// The renderer's pictures: a JPEG source decoded and scaled down, any other
// source drawn as a picture of its own bytes, both encoded as JPEG.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"

namespace fake_sorel {

// The long edge of the picture drawn for a source that does not decode
// (or `size`, when that is smaller).
inline constexpr int kDrawnEdge = 256;

// The width and height that fit `width` x `height` within a long edge of
// `size`, the aspect ratio kept (rounded, at least 1); never larger.
struct Extent {
  int width = 0, height = 0;
  bool operator==(const Extent&) const = default;
};
Extent fit_within(Extent source, int size);

// A JPEG preview of `source` whose long edge is at most `size`, at `quality`
// (1 to 100). The same source and arguments give the same bytes.
holvan::Result<std::string> render_preview(std::string_view source, int size, int quality);

}  // namespace fake_sorel
