// The blob response decoders and the request reader on untrusted bytes. A
// fixed blob gives the hash; whatever the input, a group that the decoder
// passes as verified must be the blob's own bytes at that place.
#include <cstdint>
#include <cstring>

#include "blobs/blob_transfer.hpp"
#include "blobs/blob_verify.hpp"

using namespace holvan;

namespace {

struct Fixture {
  Bytes blob;
  std::unique_ptr<MemoryBlobSource> src;
  Bytes whole;
  Bytes proof;
  Fixture() {
    blob.resize(5 * kBlobGroupLen + 321);
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = char((i * 2654435761u) >> 13);
    src = std::make_unique<MemoryBlobSource>(make_outboard(blob), blob);
    whole = *encode_ranges(*src, GroupRanges::all(blob_group_count(blob.size())));
    proof = *encode_size_proof(*src);
  }
};

const Fixture& fixture() {
  static Fixture f;
  return f;
}

uint64_t read_u64(BytesView& in) {
  uint64_t v = 0;
  for (int i = 0; i < 8 && !in.empty(); ++i) {
    v |= uint64_t(uint8_t(in[0])) << (8 * i);
    in.remove_prefix(1);
  }
  return v;
}

GroupRanges read_ranges(BytesView& in, uint64_t limit) {
  GroupRanges r;
  int n = in.empty() ? 0 : uint8_t(in[0]) % 4;
  if (!in.empty()) in.remove_prefix(1);
  for (int i = 0; i < n && in.size() >= 2; ++i) {
    uint64_t b = uint8_t(in[0]) % (limit + 2), len = uint8_t(in[1]) % 8 + 1;
    in.remove_prefix(2);
    r.add(b, b + len);
  }
  if (r.empty()) r = GroupRanges::all(limit);
  return r;
}

// Feeds `stream` in pieces of `piece` bytes; every delivered group must be true.
template <typename Decoder>
void feed_all(Decoder& dec, BytesView stream, size_t piece, uint64_t claimed_size) {
  const Fixture& f = fixture();
  GroupSink sink = [&](const VerifiedGroup& g) -> Result<> {
    if (claimed_size != f.blob.size() || g.root() != f.src->root()) __builtin_trap();
    if (g.offset() > f.blob.size() || g.data() != BytesView(f.blob).substr(g.offset(), g.data().size()))
      __builtin_trap();
    return {};
  };
  size_t at = 0;
  do {
    size_t n = std::min(piece, stream.size() - at);
    auto r = dec.feed(stream.substr(at, n), sink);
    if (!r || *r < n) return;
    at += n;
  } while (at < stream.size());
}

struct Source : ByteSource {
  BytesView in;
  size_t piece;
  Result<size_t> read(char* buf, size_t cap) override {
    size_t n = std::min({cap, piece, in.size()});
    std::memcpy(buf, in.data(), n);
    in.remove_prefix(n);
    return n;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Fixture& f = fixture();
  if (size < 2) return 0;
  const int mode = data[0] % 5;
  const size_t piece = size_t(data[1]) * 97 + 1;
  BytesView in(reinterpret_cast<const char*>(data) + 2, size - 2);
  const uint64_t groups = blob_group_count(f.blob.size());
  switch (mode) {
    case 0: {  // a response for ranges of the real size
      GroupRanges ranges = read_ranges(in, groups);
      RangeDecoder dec(f.src->root(), f.blob.size(), ranges);
      feed_all(dec, in, piece, f.blob.size());
      break;
    }
    case 1: {  // a size proof
      SizeProofDecoder dec(f.src->root());
      feed_all(dec, in, piece, f.blob.size());
      if (dec.done() && dec.size() != f.blob.size()) __builtin_trap();
      break;
    }
    case 2: {  // the honest response with bytes flipped
      Bytes stream = f.whole;
      while (in.size() >= 5) {
        uint32_t pos;
        std::memcpy(&pos, in.data(), 4);
        stream[pos % stream.size()] ^= in[4] ? in[4] : 1;
        in.remove_prefix(5);
      }
      RangeDecoder dec(f.src->root(), f.blob.size(), GroupRanges::all(groups));
      feed_all(dec, stream, piece, f.blob.size());
      break;
    }
    case 3: {  // any claimed size against the fixed hash
      uint64_t claimed = read_u64(in);
      GroupRanges ranges = read_ranges(in, 1000);
      RangeDecoder dec(f.src->root(), claimed, ranges);
      feed_all(dec, in, piece, claimed);
      break;
    }
    case 4: {  // requests as a provider reads them
      Source src;
      src.in = in;
      src.piece = piece;
      for (int i = 0; i < 8; ++i) {
        auto r = read_blob_request(src);
        if (!r || !*r) break;
        (void)encode_blob_request(**r);
      }
      break;
    }
  }
  return 0;
}
