#include "preview.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "object_id.hpp"

namespace fake_sorel {

namespace {

// Rows top to bottom, three bytes (red, green, blue) a pixel.
struct Pixels {
  Extent extent;
  std::vector<uint8_t> rgb;
};

struct CloseCodec {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using Codec = std::unique_ptr<void, CloseCodec>;

// A decoded picture larger than this is not worth a preview: the header of a
// broken file can claim any size, and the fake must not try to hold it.
constexpr uint64_t kMostDecodedBytes = uint64_t(1) << 30;

// Where each of `to` cells starts along an edge of `from` pixels, and the end.
std::vector<int> cell_bounds(int from, int to) {
  std::vector<int> bounds(size_t(to) + 1);
  for (int i = 0; i <= to; ++i) bounds[size_t(i)] = int(int64_t(i) * from / to);
  return bounds;
}

// Each pixel of the result is the mean of the source pixels it covers, so
// fine detail blends instead of aliasing. Only ever shrinks.
Pixels shrink(Pixels source, Extent to) {
  if (source.extent == to) return source;
  const int sw = source.extent.width, sh = source.extent.height;
  const std::vector<int> xs = cell_bounds(sw, to.width), ys = cell_bounds(sh, to.height);

  const size_t row = size_t(to.width) * 3;
  std::vector<uint8_t> narrow(row * size_t(sh));
  for (int y = 0; y < sh; ++y) {
    const uint8_t* in = source.rgb.data() + size_t(y) * size_t(sw) * 3;
    uint8_t* out = narrow.data() + size_t(y) * row;
    for (int x = 0; x < to.width; ++x) {
      const uint32_t n = uint32_t(xs[size_t(x) + 1] - xs[size_t(x)]);
      for (int c = 0; c < 3; ++c) {
        uint32_t sum = 0;
        for (int i = xs[size_t(x)]; i < xs[size_t(x) + 1]; ++i) sum += in[size_t(i) * 3 + size_t(c)];
        out[size_t(x) * 3 + size_t(c)] = uint8_t((sum + n / 2) / n);
      }
    }
  }

  Pixels result{to, std::vector<uint8_t>(row * size_t(to.height))};
  std::vector<uint32_t> sum(row);
  for (int y = 0; y < to.height; ++y) {
    std::fill(sum.begin(), sum.end(), 0u);
    for (int r = ys[size_t(y)]; r < ys[size_t(y) + 1]; ++r) {
      const uint8_t* in = narrow.data() + size_t(r) * row;
      for (size_t i = 0; i < row; ++i) sum[i] += in[i];
    }
    const uint32_t n = uint32_t(ys[size_t(y) + 1] - ys[size_t(y)]);
    uint8_t* out = result.rgb.data() + size_t(y) * row;
    for (size_t i = 0; i < row; ++i) out[i] = uint8_t((sum[i] + n / 2) / n);
  }
  return result;
}

// The source as a JPEG, scaled to fit `size`; none when it does not decode.
std::optional<Pixels> decode(std::string_view source, int size) {
  Codec codec(tjInitDecompress());
  if (!codec) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(source.data());
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(codec.get(), bytes, source.size(), &width, &height, &subsampling, &colorspace) != 0)
    return std::nullopt;
  if (width <= 0 || height <= 0) return std::nullopt;
  const Extent target = fit_within({width, height}, size);

  // The decoder shrinks by eighths for free: take the smallest of its sizes
  // that still covers the target, and average the rest of the way.
  Extent decoded{width, height};
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  for (int i = 0; factors && i < count; ++i) {
    const tjscalingfactor f = factors[i];
    if (f.num > f.denom) continue;
    const Extent scaled{TJSCALED(width, f), TJSCALED(height, f)};
    if (scaled.width >= target.width && scaled.height >= target.height &&
        int64_t(scaled.width) * scaled.height < int64_t(decoded.width) * decoded.height)
      decoded = scaled;
  }
  const uint64_t decoded_bytes = uint64_t(decoded.width) * uint64_t(decoded.height) * 3;
  if (decoded_bytes > kMostDecodedBytes) return std::nullopt;

  Pixels pixels{decoded, std::vector<uint8_t>(size_t(decoded_bytes))};
  if (tjDecompress2(codec.get(), bytes, source.size(), pixels.rgb.data(), decoded.width, 0, decoded.height, TJPF_RGB,
                    TJFLAG_ACCURATEDCT) != 0 &&
      tjGetErrorCode(codec.get()) != TJERR_WARNING)  // a file cut short still shows what it holds
    return std::nullopt;
  return shrink(std::move(pixels), target);
}

// A picture that stands for bytes that are no picture: a gradient between two
// colours and a grid of cells, all taken from the bytes' hash, so different
// sources look different and one source always looks the same.
Pixels draw(std::string_view source, int size) {
  const holvan::ObjectId hash = holvan::hash_bytes(source);
  const auto& h = hash.bytes;
  const Extent extent = fit_within({kDrawnEdge, kDrawnEdge * 3 / 4}, size);
  constexpr int kColumns = 8, kRows = 6;  // 48 cells, one bit of the hash each
  Pixels pixels{extent, std::vector<uint8_t>(size_t(extent.width) * size_t(extent.height) * 3)};
  for (int y = 0; y < extent.height; ++y) {
    for (int x = 0; x < extent.width; ++x) {
      const int cell = (y * kRows / extent.height) * kColumns + x * kColumns / extent.width;
      const bool lit = (h[8 + size_t(cell) / 8] >> (cell % 8)) & 1;
      // From the first colour at the top left to the second at the bottom right, in 256ths.
      const int t = (x * 128 / extent.width) + (y * 128 / extent.height);
      uint8_t* out = pixels.rgb.data() + (size_t(y) * size_t(extent.width) + size_t(x)) * 3;
      for (size_t c = 0; c < 3; ++c) {
        const int v = (h[c] * (256 - t) + h[3 + c] * t) / 256;
        out[c] = uint8_t(lit ? 255 - v : v);
      }
    }
  }
  return pixels;
}

std::string codec_error(void* codec) { return tjGetErrorStr2(codec); }

holvan::Result<std::string> encode(const Pixels& pixels, int quality) {
  Codec codec(tjInitCompress());
  if (!codec) return holvan::fail("cannot start the JPEG encoder: " + codec_error(nullptr));
  unsigned char* jpeg = nullptr;
  unsigned long length = 0;
  const int rc = tjCompress2(codec.get(), pixels.rgb.data(), pixels.extent.width, 0, pixels.extent.height, TJPF_RGB,
                             &jpeg, &length, TJSAMP_420, quality, TJFLAG_ACCURATEDCT);
  std::unique_ptr<unsigned char, decltype(&tjFree)> owned(jpeg, &tjFree);
  if (rc != 0) return holvan::fail("cannot encode the preview: " + codec_error(codec.get()));
  return std::string(reinterpret_cast<const char*>(jpeg), length);
}

}  // namespace

Extent fit_within(Extent source, int size) {
  const int long_edge = std::max(source.width, source.height);
  if (long_edge <= size) return source;
  auto scaled = [&](int edge) {
    return std::max(1, int((int64_t(edge) * size * 2 + long_edge) / (int64_t(long_edge) * 2)));
  };
  return {scaled(source.width), scaled(source.height)};
}

holvan::Result<std::string> render_preview(std::string_view source, int size, int quality) {
  std::optional<Pixels> pixels = decode(source, size);
  if (!pixels) pixels = draw(source, size);
  return encode(*pixels, quality);
}

}  // namespace fake_sorel
