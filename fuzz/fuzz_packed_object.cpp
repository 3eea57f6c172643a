// A packed copy read back from arbitrary bytes, as the import reads one a
// teammate sent. The first bytes give the limit (kept small, so that any
// buffer sized from a frame's claims shows under -malloc_limit_mb) and where
// the hash text comes from; the rest are the packed bytes, or an object that
// is packed and then has one byte changed.
//
// Whatever the bytes: no crash, never more than the limit out, and what comes
// out hashes to the hash text. Where the library's one-shot decoder reads the
// first frame whole within the limit, the object checked against that
// content's hash is that content, or a failure of the decoder.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "imara/packed_objects.hpp"

namespace {

using namespace holvan;

// The content of the first frame when the one-shot decoder reads it within `limit`.
std::optional<Bytes> first_frame_content(BytesView packed, uint64_t limit) {
  ZSTD_frameHeader header;
  if (ZSTD_getFrameHeader(&header, packed.data(), packed.size()) != 0 || header.frameType != ZSTD_frame)
    return std::nullopt;
  // The one-shot decoder needs no window, so it reads frames that a streaming one refuses.
  if (header.windowSize > (uint64_t{1} << ZSTD_WINDOWLOG_LIMIT_DEFAULT)) return std::nullopt;
  const size_t frame = ZSTD_findFrameCompressedSize(packed.data(), packed.size());
  if (ZSTD_isError(frame)) return std::nullopt;
  Bytes out(limit, '\0');
  const size_t n = ZSTD_decompress(out.data(), out.size(), packed.data(), frame);
  if (ZSTD_isError(n)) return std::nullopt;
  out.resize(n);
  return out;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'f') c = char(c - 'a' + 'A');
  return s;
}

}  // namespace

// Any single allocation past 64 MiB is a failure of the run unless the
// command line sets a limit of its own: the limit here is at most about 1 MiB.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i)
    if (std::string_view((*argv)[i]).starts_with("-malloc_limit_mb=")) return 0;
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  static char limit[] = "-malloc_limit_mb=64";
  args.push_back(limit);
  args.push_back(nullptr);
  *argc += 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint64_t limit = uint64_t(data[0]) * 4096 + data[1];
  const uint8_t mode = data[2];
  const size_t hash_len = data[3] % 65;
  BytesView rest(reinterpret_cast<const char*>(data) + 4, size - 4);

  std::string given;
  if ((mode & 3) == 0) {
    given = std::string(rest.substr(0, hash_len));
    rest.remove_prefix(given.size());
  }
  Bytes packed;
  if (mode & 4) {
    // An object of the fuzzer's bytes, packed, one byte then changed.
    uint32_t at = 0;
    if (rest.size() >= 3) {
      at = uint32_t(uint8_t(rest[0])) | uint32_t(uint8_t(rest[1])) << 8;
      packed = zstd_pack(rest.substr(3));
      if (!packed.empty() && rest[2] != 0) packed[at % packed.size()] ^= rest[2];
    }
  } else {
    packed = Bytes(rest);
  }

  const std::optional<Bytes> content = first_frame_content(packed, limit);
  const std::string content_hash = content ? hash_hex(hash_bytes(*content)) : std::string(64, '0');
  const std::string hash = (mode & 3) == 0 ? given : (mode & 3) == 2 ? upper(content_hash) : content_hash;

  Result<Bytes> out = unpack_object(packed, hash, limit);
  if (out) {
    FUZZ_CHECK(out->size() <= limit);
    FUZZ_CHECK(hash_hex(hash_bytes(*out)) == hash);
  } else {
    FUZZ_CHECK(!out.error().message().empty());
  }
  if (content && hash == content_hash) {
    // The streaming decoder holds a frame to rules the one-shot one passes
    // over (a block no longer than the window), so it may refuse the frame,
    // but only as the decoder: never for its length or its hash.
    if (out) FUZZ_CHECK(*out == *content);
    else FUZZ_CHECK(!out.error().message().starts_with("object "));
  }
  return 0;
}
