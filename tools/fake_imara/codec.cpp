/*
 * Turns object bytes into the text they travel as and back: zstd_pack then base64_encode on the
 * way out, base64_decode then zstd_unpack on the way in, while hash_of names the raw bytes.
 * Malformed input comes back as a refusal from the two decoders.
 */
#include "codec.hpp"

#include <sodium.h>
#include <zstd.h>

#include <memory>

#include "object_id.hpp"

namespace fake_imara {

std::string base64_encode(std::string_view bytes) {
  // This length counts the terminating zero: 3 bytes give 5, of which 4 are kept.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

holvan::Result<std::string> base64_decode(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // With `end` given, libsodium reports leftover text only through that pointer, so it has to be
  // compared with the end of the text as well.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return holvan::fail("not Base64 text");
  out.resize(len);
  return out;
}

std::string zstd_pack(std::string_view raw) {
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 1);
  if (ZSTD_isError(n)) std::abort();  // cannot fail with a bound-sized buffer
  out.resize(n);
  return out;
}

holvan::Result<std::string> zstd_unpack(std::string_view packed, uint64_t limit) {
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> stream(ZSTD_createDStream(), ZSTD_freeDStream);
  ZSTD_initDStream(stream.get());
  ZSTD_inBuffer in{packed.data(), packed.size(), 0};
  std::string out;
  size_t chunk = ZSTD_DStreamOutSize();
  for (;;) {
    size_t used = out.size();
    out.resize(used + chunk);
    ZSTD_outBuffer o{out.data() + used, chunk, 0};
    size_t rc = ZSTD_decompressStream(stream.get(), &o, &in);
    out.resize(used + o.pos);
    if (ZSTD_isError(rc)) return holvan::fail(std::string("not a Zstandard frame: ") + ZSTD_getErrorName(rc));
    // Tested after each chunk, so a small frame that unpacks to a huge size is stopped at most one
    // chunk past the limit.
    if (out.size() > limit) return holvan::fail("unpacks to more than " + std::to_string(limit) + " bytes");
    if (rc == 0) {
      if (in.pos != in.size) return holvan::fail("bytes follow the Zstandard frame");
      return out;
    }
    // With the input used up and room left in the chunk, the decoder is waiting for bytes that
    // never come. A full chunk may mean more output is held back, so the loop goes round again.
    if (in.pos == in.size && o.pos < chunk) return holvan::fail("the Zstandard frame is cut short");
  }
}

std::string hash_of(std::string_view bytes) { return holvan::hash_bytes(bytes).hex(); }

bool is_hash_text(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace fake_imara
