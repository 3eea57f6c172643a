/*
 * Speaks both ends of a request and answer exchange that moves blobs over a byte stream. The
 * serving end reads a request, opens the blob in the store and sends a status byte, the size and
 * the encoded ranges. The fetching end sends a request, feeds the answer to a decoder and writes
 * the verified groups into a partial blob. No message carries its total length, so both ends must
 * agree on where one stops: the fetching functions treat surplus bytes as an error.
 */
#include "blobs/blob_transfer.hpp"

namespace holvan {

namespace {

// Least significant byte first, whatever the host's order: 258 goes out as 02 01 and six zero
// bytes.
void put_u64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += char(uint8_t(v >> (8 * i)));
}
uint64_t get_u64(const char* p) {
  uint64_t v = 0;
  // The cast through uint8_t keeps a char of 0x80 or more from being sign-extended over the higher
  // bytes.
  for (int i = 0; i < 8; ++i) v |= uint64_t(uint8_t(p[i])) << (8 * i);
  return v;
}

// Reads exactly `len` bytes; false at a clean end before the first byte.
Result<bool> read_exact(ByteSource& in, char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    size_t n = HV_TRY(in.read(buf + got, len - got));
    if (n == 0) {
      if (got == 0) return false;
      return fail("the stream ended inside a message", ErrorKind::invalid);
    }
    got += n;
  }
  return true;
}

// For bytes that must follow: an end before the first one is an error here too.
Result<> read_required(ByteSource& in, char* buf, size_t len) {
  if (!HV_TRY(read_exact(in, buf, len))) return fail("the stream ended before the answer", ErrorKind::io);
  return {};
}

// Reads the status byte and the size of an answer.
Result<uint64_t> read_answer_head(ByteSource& in, const ObjectId& hash) {
  char status;
  HV_TRYV(read_required(in, &status, 1));
  switch (BlobAnswer(uint8_t(status))) {
    case BlobAnswer::ok:
      break;
    case BlobAnswer::not_held:
      return fail("the provider does not have blob " + hash.short_hex(), ErrorKind::not_found);
    case BlobAnswer::refused:
      return fail("permission denied by the provider for blob " + hash.short_hex(), ErrorKind::permission);
    default:
      return fail("unknown answer from the provider", ErrorKind::invalid);
  }
  char size[8];
  HV_TRYV(read_required(in, size, 8));
  return get_u64(size);
}

}  // namespace

// A size request is 33 bytes, the kind and the hash. A get adds a two-byte count, low byte first,
// and 16 bytes per range, so two ranges make 67 bytes.
Bytes encode_blob_request(const BlobRequest& request) {
  Bytes out;
  out += char(request.kind);
  out.append(reinterpret_cast<const char*>(request.hash.bytes.data()), 32);
  if (request.kind == BlobRequest::Kind::get) {
    const auto& rs = request.ranges.ranges();
    size_t n = std::min(rs.size(), kMaxRequestRanges);
    out += char(uint8_t(n));
    out += char(uint8_t(n >> 8));
    for (size_t i = 0; i < n; ++i) {
      put_u64(out, rs[i].begin);
      put_u64(out, rs[i].end);
    }
  }
  return out;
}

// An empty optional means that the stream ended between requests; an end after 1 to 32 bytes is an
// error.
Result<std::optional<BlobRequest>> read_blob_request(ByteSource& in) {
  char head[33];
  if (!HV_TRY(read_exact(in, head, 33))) return std::optional<BlobRequest>();
  BlobRequest req;
  req.kind = BlobRequest::Kind(uint8_t(head[0]));
  if (req.kind != BlobRequest::Kind::size && req.kind != BlobRequest::Kind::get)
    return fail("unknown blob request", ErrorKind::invalid);
  std::memcpy(req.hash.bytes.data(), head + 1, 32);
  if (req.kind == BlobRequest::Kind::get) {
    char count[2];
    HV_TRYV(read_required(in, count, 2));
    size_t n = size_t(uint8_t(count[0])) | size_t(uint8_t(count[1])) << 8;
    if (n > kMaxRequestRanges) return fail("too many ranges in a blob request", ErrorKind::invalid);
    // Ranges may touch but not overlap: 0-4 then 4-8 passes, 0-4 then 3-8 is refused.
    uint64_t last_end = 0;
    for (size_t i = 0; i < n; ++i) {
      char r[16];
      HV_TRYV(read_required(in, r, 16));
      uint64_t b = get_u64(r), e = get_u64(r + 8);
      // Ascending and disjoint, so a request cannot make the walk do more than one pass.
      if (b >= e || (i > 0 && b < last_end)) return fail("bad ranges in a blob request", ErrorKind::invalid);
      req.ranges.add(b, e);
      last_end = e;
    }
  }
  return std::optional<BlobRequest>(std::move(req));
}

// A size request is answered with the last group alone: 5 groups give the range 4-5, end excluded.
// The count must be at least 1, even for an empty blob, or the subtraction wraps.
GroupRanges answered_ranges(const BlobRequest& request, uint64_t size) {
  if (request.kind != BlobRequest::Kind::size) return request.ranges;
  uint64_t last = blob_group_count(size) - 1;
  GroupRanges ranges;
  ranges.add(last, last + 1);
  return ranges;
}

Result<> refuse_blob_request(ByteSink& out) { return out.write(Bytes(1, char(BlobAnswer::refused))); }

Result<> serve_blob_request(BlobStore& store, const BlobRequest& request, ByteSink& out) {
  auto source = store.open_source(request.hash);
  if (!source) {
    // An absent blob is an ordinary answer and the stream goes on; other failures return with
    // nothing written.
    if (source.error().is(ErrorKind::not_found)) return out.write(Bytes(1, char(BlobAnswer::not_held)));
    return std::unexpected(std::move(source).error());
  }
  BlobSource& src = **source;
  Bytes buf(1, char(BlobAnswer::ok));
  put_u64(buf, src.size());
  RangeEncoder enc(src, answered_ranges(request, src.size()));
  constexpr size_t kBatch = 256 << 10;
  // The head waits in the buffer with the first groups, so a small blob goes out in one write.
  // Once a batch is sent, a failure can no longer become another status, and the answer stays
  // short.
  while (HV_TRY(enc.next(buf))) {
    if (buf.size() >= kBatch) {
      HV_TRYV(out.write(buf));
      buf.clear();
    }
  }
  return out.write(buf);
}

Result<> serve_blob_stream(BlobStore& store, ByteSource& in, ByteSink& out,
                           const std::function<bool(const BlobRequest&)>& allow) {
  for (;;) {
    auto req = HV_TRY(read_blob_request(in));
    if (!req) return {};
    // Without an `allow` function every request is served.
    if (allow && !allow(*req)) {
      HV_TRYV(refuse_blob_request(out));
      continue;
    }
    HV_TRYV(serve_blob_request(store, *req, out));
  }
}

Result<uint64_t> request_blob_size(const ObjectId& hash, ByteSource& in, ByteSink& out) {
  BlobRequest req;
  req.kind = BlobRequest::Kind::size;
  req.hash = hash;
  HV_TRYV(out.write(encode_blob_request(req)));
  Bytes head;
  // The decoder takes the size as the start of its input, so the bytes already read are encoded
  // again.
  put_u64(head, HV_TRY(read_answer_head(in, hash)));
  SizeProofDecoder dec(hash);
  char buf[4096];
  auto r = dec.feed(head);
  while (r && !dec.done()) {
    size_t n = HV_TRY(in.read(buf, sizeof buf));
    if (n == 0) return fail("the stream ended before the size of blob " + hash.short_hex() + " was proven", ErrorKind::io);
    r = dec.feed(BytesView(buf, n));
    if (r && *r < n) return fail("the provider sent more than the size proof", ErrorKind::invalid);
  }
  if (!r) return std::unexpected(std::move(r).error());
  return dec.size();
}

Result<FetchResult> fetch_blob(BlobStore& store, const ObjectId& hash, uint64_t size, ByteSource& in, ByteSink& out,
                               const FetchProgress& progress) {
  auto partial = HV_TRY(store.open_partial(hash, size));
  FetchResult result;
  // A lambda, so that every early return inside it reaches the flush below.
  auto fetch = [&]() -> Result<> {
    std::vector<char> buf(256 << 10);
    for (;;) {
      GroupRanges missing = partial->missing();
      if (missing.empty()) return {};
      // The kind keeps its default, which must be get for the ranges to be sent.
      BlobRequest req;
      req.hash = hash;
      const auto& rs = missing.ranges();
      // Cut here so that the decoder expects exactly the ranges sent. What is left over waits for
      // the next round: with a limit of 4, 10 missing ranges take three rounds.
      for (size_t i = 0; i < rs.size() && i < kMaxRequestRanges; ++i) req.ranges.add(rs[i].begin, rs[i].end);
      HV_TRYV(out.write(encode_blob_request(req)));
      uint64_t their_size = HV_TRY(read_answer_head(in, hash));
      if (their_size != size)
        return fail("the provider's blob " + hash.short_hex() + " has " + std::to_string(their_size) +
                        " bytes, not the proven " + std::to_string(size),
                    ErrorKind::invalid);
      RangeDecoder dec(hash, size, req.ranges);
      GroupSink sink = [&](const VerifiedGroup& g) -> Result<> {
        // False for a group that another fetch of this blob stored meanwhile; it is not counted.
        if (HV_TRY(partial->write(g))) {
          result.received += g.data().size();
          result.groups += 1;
          if (progress) progress(result.received);
        }
        return {};
      };
      // Lets a decoder that needs no more bytes finish before the loop waits for input that may
      // never come.
      HV_TRYV(dec.feed({}, sink));
      uint64_t answer_bytes = 0;
      while (!dec.done()) {
        size_t n = HV_TRY(in.read(buf.data(), buf.size()));
        if (n == 0) return fail("the stream ended early", ErrorKind::io);
        size_t used = HV_TRY(dec.feed(BytesView(buf.data(), n), sink));
        if (used < n) return fail("the provider sent more than was asked", ErrorKind::invalid);
        answer_bytes += used;
      }
      // 16448 answer bytes with 16384 of data add 64; the status and size are not counted.
      result.proof += answer_bytes - dec.data_bytes();
    }
  };
  auto r = fetch();
  // Records what did arrive, so that a later fetch can resume. A failed flush is ignored in favour
  // of the fetch's own error.
  if (!r) {
    (void)partial->flush();
    return std::unexpected(std::move(r).error());
  }
  if (!HV_TRY(partial->finish())) return fail("blob " + hash.short_hex() + " is still incomplete");
  return result;
}

}  // namespace holvan
