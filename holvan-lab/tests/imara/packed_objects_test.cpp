/*
 * Checks how an object is packed into one zstd frame, kept as a file when that frame is smaller,
 * and unpacked against a hash and a size limit. Small builders make frames by hand or through the
 * library, and run() sends each case through the in-memory and the streaming unpacker and compares
 * bytes and failure texts, so a new case covers both forms. The file tests follow the write of a
 * temporary neighbour and its rename over the target, also with several threads on one path. Tests
 * that touch the disk work in temporary folders.
 */
#include "imara/packed_objects.hpp"

#define ZSTD_STATIC_LINKING_ONLY
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "atomic_file.hpp"
#include "random_bytes.hpp"
#include "temp_dir.hpp"

using namespace holvan;
namespace fs = std::filesystem;

namespace {

std::string hash_of(BytesView bytes) { return hash_hex(hash_bytes(bytes)); }

// The cast is needed because toupper is undefined for a negative char other than EOF.
std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The text comes from the linked library, so the expected messages follow its wording.
std::string zstd_text(ZSTD_ErrorCode code) { return ZSTD_getErrorString(code); }

// Frames written by hand, for the header fields a compressor picks itself:
// never single-segment, so the window is the one named here.
Bytes frame_header(int window_log, std::optional<uint64_t> content_size, bool checksum = false) {
  Bytes f("\x28\xb5\x2f\xfd", 4);
  // 0xC0 announces a content size of eight bytes, and 0x04 a checksum behind the last block, which
  // the caller then has to append. The single-segment bit stays clear, so a window byte must
  // follow.
  f += char((content_size ? 0xC0 : 0x00) | (checksum ? 0x04 : 0x00));
  // The window's exponent sits in the upper five bits and counts from 1 KiB: a log of 17 gives 7
  // << 3 = 0x38, which is 128 KiB, and 10 gives 0. A smaller log cannot be expressed.
  f += char((window_log - 10) << 3);
  // The size goes out low byte first. Without one nothing is added, and a decoder learns the
  // length only by reaching the last block.
  if (content_size)
    for (int i = 0; i < 8; ++i) f += char(*content_size >> (8 * i));
  return f;
}

Bytes block_header(int type, uint32_t size, bool last) {
  // Bit 0 marks the last block, bits 1 and 2 hold the type, and the size starts at bit 3, stored
  // low byte first. A last run block of 1,024 bytes is 1 + 2 + 8,192 = 0x2003, written as 03 20
  // 00.
  const uint32_t h = uint32_t(last) | uint32_t(type) << 1 | size << 3;
  return Bytes{char(h), char(h >> 8), char(h >> 16)};
}

// The bytes are stored as they are, so the size in the header is also the number of bytes that
// follow. In a run block it is the length after unpacking, with a single byte behind it.
Bytes raw_block(BytesView data, bool last) { return block_header(0, uint32_t(data.size()), last) + Bytes(data); }

// `count` copies of one byte, from four bytes of block.
Bytes rle_block(char byte, uint32_t count, bool last) { return block_header(1, count, last) + byte; }

// `total` bytes of `byte` in run blocks of at most `block` bytes.
Bytes rle_blocks(char byte, uint64_t total, uint32_t block) {
  // The loop runs at least once, so a total of 0 still yields a last block and a complete frame.
  // 2,500 bytes in blocks of 1,024 become 1,024, 1,024 and 452, with the last flag on the third.
  // The format caps a block at the window or 128 KiB, whichever is smaller, so block must suit the
  // header in front.
  Bytes out;
  do {
    const uint32_t n = uint32_t(std::min<uint64_t>(total, block));
    total -= n;
    out += rle_block(byte, n, total == 0);
  } while (total > 0);
  return out;
}

Bytes pixels(size_t n, uint64_t seed) {
  // Mostly smooth, so it packs: a ramp with a little noise.
  Bytes noise = testkit::random_bytes(n, seed);
  Bytes out(n, '\0');
  // The ramp rises by one every 64 bytes and wraps after 16,384, and the noise adds 0 to 3. The
  // data therefore packs, but not down to almost nothing as a constant would.
  for (size_t i = 0; i < n; ++i) out[i] = char((i / 64) + (uint8_t(noise[i]) & 3));
  return out;
}

// The checksum takes the last four bytes of the frame, so a test can spoil it without touching the
// content. The bound allows for the worst case, so compression cannot run out of room.
Bytes packed_with_checksum(BytesView raw) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  Bytes out(ZSTD_compressBound(raw.size()), '\0');
  size_t n = ZSTD_compress2(c, out.data(), out.size(), raw.data(), raw.size());
  ZSTD_freeCCtx(c);
  out.resize(n);
  return out;
}

Bytes read_bytes(const fs::path& p) { return *read_file(p); }

void put_file(const fs::path& p, BytesView bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

}  // namespace

TEST(ObjectHash, ExactlySixtyFourLowercaseHexDigits) {
  const std::string good = hash_of("x");
  // Several of the refused texts are still 64 characters long, so a length check alone would
  // accept them: "../" with 61 digits, or 32 digits, a NUL and 31 digits. The NUL case also fails
  // a check that stops at the end of a C string.
  const std::pair<std::string, bool> cases[] = {
      {good, true},
      {std::string(64, '0'), true},
      {upper(good), false},
      {good.substr(1), false},
      {good + "0", false},
      {"", false},
      {good.substr(0, 63) + "g", false},
      {"../" + good.substr(3), false},
      {good.substr(0, 32) + '\0' + good.substr(33), false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_object_hash(text), ok) << text;
}

TEST(PackedObject, PathIsTheHashWithZstInTheSubFolder) {
  // "ab" is no hash and still gets a path: this function only joins names, and the check is made
  // by write_packed_object.
  EXPECT_EQ(packed_object_path("/m", "ab"), fs::path("/m/zst/ab.zst"));
  EXPECT_EQ(packed_object_path("rel/m", "ab"), fs::path("rel/m/zst/ab.zst"));
}

TEST(PackedObject, PackIsOneLevelOneFrameOfTheBytes) {
  for (const Bytes& raw : {Bytes(), Bytes("x"), pixels(300000, 1), testkit::random_bytes(70000, 2)}) {
    const Bytes packed = zstd_pack(raw);
    // The first frame ends exactly at the last byte, so nothing follows it. The header must also
    // carry the true size, for empty input too.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(packed.data(), packed.size()), packed.size());
    ASSERT_EQ(ZSTD_getFrameContentSize(packed.data(), packed.size()), raw.size());
    Bytes back(raw.size(), '\0');
    EXPECT_EQ(ZSTD_decompress(back.data(), back.size(), packed.data(), packed.size()), raw.size());
    EXPECT_EQ(back, raw);
    // Level 1 with nothing else set is the compressor's own level-1 frame.
    Bytes plain(ZSTD_compressBound(raw.size()), '\0');
    plain.resize(ZSTD_compress(plain.data(), plain.size(), raw.data(), raw.size(), 1));
    // Compared byte for byte with the library's plain call, so a changed level or a checksum
    // switched on in zstd_pack shows up here.
    EXPECT_EQ(packed, plain);
  }
}

TEST(PackedObject, WrittenOnlyWhenSmallerThanTheObject) {
  const std::string hash = hash_of("object");
  // The frame must be strictly shorter than the object: 100 bytes against 100 are not written,
  // against 101 they are. The content is not examined, which is why a run of 'p' will do as a
  // packed copy.
  struct Case {
    std::string name;
    Bytes packed;
    uint64_t raw_size;
    bool written;
  };
  const Bytes some(100, 'p');
  const std::vector<Case> cases{
      {"an empty object: any frame is longer", zstd_pack(""), 0, false},
      {"a frame as long as the object", some, 100, false},
      {"a frame longer than the object", some, 99, false},
      {"a frame one byte shorter", some, 101, true},
      {"an empty frame of a large object", "", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    // Leaving the file out is also a success, so a caller cannot tell from the result whether a
    // copy exists.
    ASSERT_TRUE(write_packed_object(dir.path(), hash, c.packed, c.raw_size));
    const fs::path at = packed_object_path(dir.path(), hash);
    EXPECT_EQ(fs::exists(at), c.written);
    // The sub-folder is made on the way, and only when something goes into it.
    EXPECT_EQ(fs::is_directory(dir / "zst"), c.written);
    if (c.written) {
      EXPECT_EQ(read_bytes(at), c.packed);
      EXPECT_FALSE(fs::exists(dir / "zst" / (hash + ".part")));
    }
  }
}

TEST(PackedObject, ATextThatIsNoHashNeverBecomesAFileName) {
  testkit::TempDir dir;
  const std::string hash = hash_of("object");
  for (const std::string& bad : {upper(hash), std::string("../../escape"), hash.substr(8), std::string()}) {
    SCOPED_TRACE(bad);
    // One byte against 1,000 would be worth writing, so the name is the only reason to refuse. The
    // check comes before any folder is made, and even "media" must not appear.
    auto r = write_packed_object(dir / "media", bad, "p", 1000);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("is not an object hash"), std::string::npos) << r.error().message();
    EXPECT_TRUE(r.error().is(ErrorKind::invalid));
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(PackedObject, FolderThatCannotBeMadeIsTheSystemsError) {
  testkit::TempDir dir;
  const std::string hash = hash_of("object");
  // A plain file under the folder's name makes creating the folder fail whatever rights the test
  // runs with.
  put_file(dir / "zst", "a file where the folder goes");
  auto r = write_packed_object(dir.path(), hash, "p", 1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain().size(), 1u);
  EXPECT_TRUE(r.error().is(ErrorKind::io));
}

TEST(PartFile, TemporaryNameReplacesTheExtension) {
  const std::string hash = hash_of("object");
  struct Case {
    fs::path target;  // under the test folder
    fs::path temp;
  };
  // Only the last extension is replaced, and a bare hash has none, so ".part" is added to it. Two
  // targets in one folder that differ only in their extension share a temporary name; a raw object
  // and its packed copy escape this by lying in different folders.
  const std::vector<Case> cases{
      {hash, hash + ".part"},                                    // a raw object
      {fs::path("zst") / (hash + ".zst"), fs::path("zst") / (hash + ".part")},  // its packed copy
      {"a.tar.gz", "a.tar.part"},
      {"name.part", "name.part"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.string());
    testkit::TempDir dir;
    fs::create_directories((dir.path() / c.target).parent_path());
    // A folder in the target's place makes the rename fail after the bytes
    // are written, so the temporary file stays where it was written.
    fs::create_directories(dir.path() / c.target / "keep");
    auto r = write_with_part_file(dir.path() / c.target, "bytes");
    // The target is a folder here, so opening the temporary file under that very name already
    // fails, before any rename.
    if (c.temp == c.target) {
      // The same name for both: the bytes cannot go anywhere.
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain().size(), 1u);
    EXPECT_TRUE(r.error().is(ErrorKind::io));
    EXPECT_EQ(read_bytes(dir.path() / c.temp), "bytes");
  }
}

TEST(PartFile, RenamesOverTheTargetAndReusesALeftTemporary) {
  testkit::TempDir dir;
  const fs::path target = dir / "obj.zst";
  // The leftover is longer than "new", so a write that did not truncate would leave its tail
  // behind the new bytes.
  put_file(dir / "obj.part", "left from a failed write, longer than the next");
  put_file(target, "old");
  ASSERT_TRUE(write_with_part_file(target, "new"));
  EXPECT_EQ(read_bytes(target), "new");
  EXPECT_FALSE(fs::exists(dir / "obj.part"));

  // The folder is not created by this call. That is left to the caller, as write_packed_object
  // does for its sub-folder.
  auto r = write_with_part_file(dir / "no-such-folder" / "obj", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), std::error_code(ENOENT, std::generic_category()).message());
}

// Writers of one object in one process (a tile offered and the same tile
// fetched): each write succeeds, and the final name only ever holds one
// writer's whole bytes, while they write and after.
TEST(PartFile, WritersOfOnePathNeverLeaveACutFile) {
  testkit::TempDir dir;
  const fs::path target = dir / hash_of("object");
  constexpr int kWriters = 8, kRounds = 40;
  std::vector<Bytes> versions;
  // Writer 0 has 48 KiB of 'a' and writer 7 has 384 KiB of 'h'. With letter and length both
  // different, a mixture or a cut file cannot equal one of the versions.
  for (int w = 0; w < kWriters; ++w) versions.push_back(Bytes(size_t(w + 1) * 48 * 1024, char('a' + w)));
  // The first byte tells whose bytes they should be, and the whole content is then compared with
  // that version. An empty file counts as cut, and is caught first because seen[0] needs a byte.
  auto whole = [&](const Bytes& seen) {
    if (seen.empty()) return false;
    const int w = seen[0] - 'a';
    return w >= 0 && w < kWriters && seen == versions[size_t(w)];
  };

  // Starts at the full count and not at zero, so the reader cannot stop before the writers have
  // begun.
  std::atomic<int> writing{kWriters};
  std::atomic<int> failed_writes{0}, cut_reads{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (int round = 0; round < kRounds; ++round)
        if (!write_with_part_file(target, versions[size_t(w)])) ++failed_writes;
      --writing;
    });
  // Reads until the last writer is done.
  std::thread reader([&] {
    Bytes seen;
    // A read that fails is not counted, since the target does not exist until the first rename.
    while (writing.load() > 0)
      if (read_file_into(target, seen) && !whole(seen)) ++cut_reads;
  });
  for (auto& t : threads) t.join();
  reader.join();

  EXPECT_EQ(failed_writes.load(), 0);
  EXPECT_EQ(cut_reads.load(), 0);
  EXPECT_TRUE(whole(read_bytes(target)));
  EXPECT_FALSE(fs::exists(dir / (hash_of("object") + ".part")));
}

namespace {

// The hash of a text that none of the cases pack, so it serves as a well-formed hash that matches
// nothing. Failure texts name an object by the first eight digits, hence kName.
const std::string kHash = hash_of("the object");
const std::string kName = kHash.substr(0, 8);

// Either raw is set and the unpacking must succeed, or it is empty and failure holds the exact
// message. The limit is inclusive: an object of exactly that many bytes is accepted.
struct UnpackCase {
  std::string name;
  Bytes packed;
  std::string hash;
  uint64_t limit;
  // The bytes, or the failure's text.
  std::optional<Bytes> raw;
  std::string failure = {};
  // The streaming form's text where it differs: without the whole input at
  // hand it reads a claimed size that the content does not reach as the
  // decoder's complaint, not as content past the limit.
  std::optional<std::string> stream_failure = {};
};

// Hands out `bytes` in pieces of at most `piece` bytes.
struct Pieces {
  BytesView rest;
  size_t piece;
  Result<size_t> operator()(char* buf, size_t cap) {
    // The smallest of the three bounds, so the buffer is not overrun. At the end of the input this
    // is 0, which tells the unpacker that no more is coming. rest moves forward with each call, so
    // one Pieces serves one pass.
    const size_t n = std::min({cap, piece, rest.size()});
    std::memcpy(buf, rest.data(), n);
    rest.remove_prefix(n);
    return n;
  }
};

// Both forms: the whole packed copy in memory, and the stream in pieces of
// several sizes, which must agree on the bytes and on the failure.
void run(const std::vector<UnpackCase>& cases) {
  for (const UnpackCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Bytes> r = unpack_object(c.packed, c.hash, c.limit);
    // An ASSERT in this function ends the whole run, so the cases behind a failing one are not
    // tried.
    if (c.raw) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->size(), c.raw->size());
      EXPECT_TRUE(*r == *c.raw);
    } else {
      ASSERT_FALSE(r) << "unpacked " << r->size() << " bytes";
      EXPECT_EQ(r.error().message(), c.failure);
      EXPECT_EQ(r.error().chain().size(), 1u);
    }
    // Pieces of 13 bytes split headers and blocks at odd places, and SIZE_MAX leaves the size to
    // the caller's buffer. Single bytes are kept to small inputs, as a large one would need a call
    // for each byte.
    std::vector<size_t> piece_sizes{13, 4096, SIZE_MAX};
    if (c.packed.size() < 4096) piece_sizes.push_back(1);
    for (size_t piece : piece_sizes) {
      SCOPED_TRACE("stream in pieces of " + std::to_string(piece));
      Bytes out;
      // Built anew for each piece size, since a pass uses it up; std::ref keeps the unpacker
      // reading from this one and not from a copy.
      Pieces in{c.packed, piece};
      auto streamed = unpack_object_stream(std::ref(in), c.hash, c.limit, [&](BytesView raw) -> Result<> {
        out += raw;
        return {};
      });
      // Checked for failing cases too: the stream may already have handed out bytes when it fails,
      // but not more than the limit.
      EXPECT_LE(uint64_t(out.size()), c.limit);
      if (c.raw) {
        ASSERT_TRUE(streamed) << streamed.error().message();
        EXPECT_EQ(*streamed, c.raw->size());
        EXPECT_TRUE(out == *c.raw);
      } else {
        ASSERT_FALSE(streamed) << "unpacked " << *streamed << " bytes";
        EXPECT_EQ(streamed.error().message(), c.stream_failure.value_or(c.failure));
        EXPECT_EQ(streamed.error().chain().size(), 1u);
      }
    }
  }
}

}  // namespace

TEST(Unpack, LimitAndHashOfOwnFrames) {
  std::vector<UnpackCase> cases;
  const std::vector<std::pair<std::string, Bytes>> objects{
      {"one byte", "x"},
      {"pixels across many blocks", pixels(1 << 20, 3)},
      {"zeros packing a thousand times", Bytes(4 << 20, '\0')},
      {"noise that does not pack", testkit::random_bytes(200000, 4)},
  };
  // For each object the limit is tried at its size, one below, and at UINT64_MAX, where adding 1
  // to the limit would wrap to 0. For the one-byte object, one below is a limit of 0. The hash is
  // compared as exact text, so uppercase digits or a missing last digit fail although the bytes
  // are right.
  for (const auto& [name, raw] : objects) {
    const Bytes packed = zstd_pack(raw);
    const std::string h = hash_of(raw);
    const std::string n = h.substr(0, 8);
    const uint64_t size = raw.size();
    cases.push_back({name + ", limit equal", packed, h, size, raw});
    cases.push_back({name + ", limit far above", packed, h, UINT64_MAX, raw});
    cases.push_back({name + ", limit one smaller", packed, h, size - 1, std::nullopt,
                     "object " + n + " unpacks to more than " + std::to_string(size - 1) + " bytes"});
    cases.push_back({name + ", uppercase hash", packed, upper(h), size, std::nullopt,
                     "object " + upper(n) + " does not unpack to its hash"});
    cases.push_back({name + ", another object's hash", packed, kHash, size, std::nullopt,
                     "object " + kName + " does not unpack to its hash"});
    cases.push_back({name + ", a hash one digit short", packed, h.substr(0, 63), size, std::nullopt,
                     "object " + n + " does not unpack to its hash"});
  }
  const Bytes empty = zstd_pack("");
  cases.push_back({"an empty object", empty, hash_of(""), 0, Bytes()});
  cases.push_back({"an empty object, limit above", empty, hash_of(""), 10, Bytes()});
  // The name in the message is at most eight digits, and a shorter hash is shown whole.
  cases.push_back({"a hash shorter than its name", empty, "abc", 0, std::nullopt,
                   "object abc does not unpack to its hash"});
  run(cases);
}

TEST(Unpack, WhatIsNoFrameOrNoWholeFrame) {
  const Bytes raw = pixels(300000, 5);
  const std::string h = hash_of(raw);
  const std::string n = h.substr(0, 8);
  const Bytes packed = zstd_pack(raw);
  // A failure in the header names the object in front of the library's text. Once blocks are being
  // decoded, the library's text comes back alone, as in the checksum and cut-frame cases.
  const std::string header_cut = "object " + n + ": " + zstd_text(ZSTD_error_srcSize_wrong);
  // A complete skippable frame: its magic number, a length of 3 and three bytes. A good frame
  // follows it in the case below, yet the object is refused, because the first frame has to be the
  // object.
  const Bytes skippable = Bytes("\x50\x2a\x4d\x18\x03\x00\x00\x00", 8) + "abc";

  std::vector<UnpackCase> cases{
      {"no bytes", "", h, 1000, std::nullopt, header_cut},
      {"text", "not a frame at all", h, 1000, std::nullopt,
       "object " + n + ": " + zstd_text(ZSTD_error_prefix_unknown)},
      {"half a magic number", packed.substr(0, 2), h, 1000, std::nullopt, header_cut},
      {"a header cut short", packed.substr(0, 5), h, 1000, std::nullopt, header_cut},
      {"a skippable frame holds no object", skippable + packed, h, 1000000, std::nullopt,
       "object " + n + ": " + zstd_text(ZSTD_error_prefix_unknown)},
      {"a reserved header bit", frame_header(17, std::nullopt).replace(4, 1, 1, '\x08') + raw_block("x", true),
       hash_of("x"), 10, std::nullopt, "object " + hash_of("x").substr(0, 8) + ": " +
                                           zstd_text(ZSTD_error_frameParameter_unsupported)},
      {"a checksum that does not match", [&] {
         // The last byte belongs to the checksum, so the content still decodes in full and only
         // the final comparison fails.
         Bytes p = packed_with_checksum(raw);
         p.back() ^= 1;
         return p;
       }(),
       h, raw.size(), std::nullopt, zstd_text(ZSTD_error_checksum_wrong)},
      {"a checksum that matches", packed_with_checksum(raw), h, raw.size(), raw},
      {"a window beyond the decoder's limit", frame_header(31, std::nullopt) + raw_block("x", true), hash_of("x"), 10,
       std::nullopt, zstd_text(ZSTD_error_frameParameter_windowTooLarge)},
  };
  // A frame cut anywhere after its header is a failure of the decoding, never a shorter object.
  for (size_t keep : {packed.size() - 1, packed.size() / 2, size_t(20)})
    cases.push_back({"cut to " + std::to_string(keep) + " bytes", packed.substr(0, keep), h, raw.size(),
                     std::nullopt, zstd_text(ZSTD_error_srcSize_wrong)});
  run(cases);
}

TEST(Unpack, OnlyTheFirstFrameIsRead) {
  // Both objects pack into good frames, so what separates the cases is which frame is hashed and
  // counted. A second frame of 4 MiB does not break a limit of 200,000, and the hash of b fails
  // even though b's frame is present.
  const Bytes a = pixels(200000, 6), b = pixels(150000, 7);
  const std::string h = hash_of(a);
  run({
      {"a second frame", zstd_pack(a) + zstd_pack(b), h, a.size(), a},
      {"garbage after the frame", zstd_pack(a) + "garbage", h, a.size(), a},
      {"a second frame past the limit", zstd_pack(a) + zstd_pack(Bytes(1 << 22, 'z')), h, a.size(), a},
      {"the second frame's hash", zstd_pack(a) + zstd_pack(b), hash_of(b), UINT64_MAX, std::nullopt,
       "object " + hash_of(b).substr(0, 8) + " does not unpack to its hash"},
  });
}

// The header's content size and window are claims: the output never grows
// past the limit whatever they say (a buffer sized from a claim of 2^61
// bytes would throw here), and any frame within the limit reads back.
TEST(Unpack, HeaderClaimsDoNotSizeTheOutput) {
  // Fits in the header's eight bytes but can never be allocated, so a buffer sized from the claim
  // shows up at once.
  constexpr uint64_t huge = uint64_t{1} << 61;
  const Bytes small = "a small object";
  const std::string hs = hash_of(small);
  const Bytes large(1 << 20, 'q');
  const std::string hl = hash_of(large);
  const std::string nl = hl.substr(0, 8);
  // A window log of 10 is 1 KiB, so those frames use blocks of 1 KiB and need 1,024 of them for 1
  // MiB. A log of 27 is 128 MiB, which leaves blocks at the format's 128 KiB, eight for the same
  // object.
  const uint32_t kib = 1024;
  // The claims are crossed with limits on both sides of the real length: "a small object" is 14
  // bytes, so 14 passes and 13 fails. A block of 5,000 bytes against 4,096 crosses the limit
  // inside one block. With the large window and the huge claim the two forms differ in their text,
  // so that case fills the last field.
  run({
      {"huge size claimed, small content", frame_header(10, huge) + raw_block(small, true), hs, 1 << 20,
       std::nullopt, zstd_text(ZSTD_error_corruption_detected)},
      {"huge size claimed, content past the limit", frame_header(10, huge) + rle_blocks('q', 1 << 20, kib), hl,
       4096, std::nullopt, "object " + nl + " unpacks to more than 4096 bytes"},
      {"true size, small window", frame_header(10, large.size()) + rle_blocks('q', large.size(), kib), hl,
       large.size(), large},
      {"no size, small window", frame_header(10, std::nullopt) + rle_blocks('q', large.size(), kib), hl,
       large.size(), large},
      {"no size, window far beyond the limit", frame_header(27, std::nullopt) + raw_block(small, true), hs,
       small.size(), small},
      {"no size, large window, many blocks", frame_header(27, std::nullopt) + rle_blocks('q', large.size(), 128 * kib),
       hl, large.size(), large},
      {"no size, large window, content past the limit",
       frame_header(27, std::nullopt) + rle_blocks('q', large.size(), 128 * kib), hl, large.size() - 1, std::nullopt,
       "object " + nl + " unpacks to more than " + std::to_string(large.size() - 1) + " bytes"},
      {"large window, content one past the limit", frame_header(27, std::nullopt) + raw_block(small, true), hs,
       small.size() - 1, std::nullopt,
       "object " + hs.substr(0, 8) + " unpacks to more than " + std::to_string(small.size() - 1) + " bytes"},
      {"large window, one block past the limit", frame_header(27, std::nullopt) + raw_block(Bytes(5000, 'r'), true),
       hash_of(Bytes(5000, 'r')), 4096, std::nullopt,
       "object " + hash_of(Bytes(5000, 'r')).substr(0, 8) + " unpacks to more than 4096 bytes"},
      {"large window, huge size claimed", frame_header(27, huge) + raw_block(small, true), hs, 4096, std::nullopt,
       "object " + hs.substr(0, 8) + " unpacks to more than 4096 bytes", zstd_text(ZSTD_error_corruption_detected)},
      {"large window, true size", frame_header(27, small.size()) + raw_block(small, true), hs, 4096, small},
  });
}

TEST(UnpackStream, FailuresOfTheReaderAndTheWriterComeBackAsTheyAre) {
  // 3 MiB has to reach the writer in at least six calls, or the failure planned for the sixth
  // would not happen. In pieces of 4,096 it also takes more than four reads.
  const Bytes raw = pixels(3 << 20, 8);
  const Bytes packed = zstd_pack(raw);
  const std::string h = hash_of(raw);
  struct Case {
    std::string name;
    int read_fails_at;   // the call of the reader that fails (-1: none)
    int write_fails_at;  // the call of the writer that fails (-1: none)
  } cases[] = {
      {"the first read", 0, -1},
      {"a read inside the frame", 3, -1},
      {"the first write", -1, 0},
      {"a later write", -1, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pieces in{packed, 4096};
    int reads = 0, writes = 0;
    uint64_t written = 0;
    auto r = unpack_object_stream(
        [&](char* buf, size_t cap) -> Result<size_t> {
          // The counter is compared before it is raised, so calls count from 0 and a value of 3
          // fails the fourth.
          if (reads++ == c.read_fails_at) return fail("the store went away", ErrorKind::io);
          return in(buf, cap);
        },
        h, raw.size(),
        [&](BytesView b) -> Result<> {
          if (writes++ == c.write_fails_at) return fail("the disk is full", ErrorKind::io);
          // Counted only for calls that succeed, so the total is what the writer really took.
          written += b.size();
          return {};
        });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.read_fails_at >= 0 ? "the store went away" : "the disk is full");
    // A chain of one means that the callback's error is passed on as it is, with its kind and no
    // context added.
    EXPECT_EQ(r.error().chain().size(), 1u);
    EXPECT_TRUE(r.error().is(ErrorKind::io));
    // Nothing more is written after a failure.
    if (c.write_fails_at >= 0) {
      EXPECT_EQ(writes, c.write_fails_at + 1);
    }
    // Even where the reader fails, bytes from earlier blocks may already have been written. The
    // caller has to discard them, as the hash has not been checked at that point.
    EXPECT_LT(written, raw.size());
  }
}

TEST(PartFile, FilledInPlaceThenRenamedOrRemoved) {
  const std::string hash = hash_of("object");
  struct Case {
    std::string name;
    bool fill_ok;
    bool folder_in_the_way;  // the rename cannot replace the target
    bool target_has_new, temp_left;
  } cases[] = {
      {"filled", true, false, true, false},
      {"the filling failed", false, false, false, false},
      {"the rename failed", true, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    const fs::path target = dir / hash, temp = dir / (hash + ".part");
    // A rename cannot put a file over a folder, and the child inside rules out replacing an empty
    // one.
    if (c.folder_in_the_way) fs::create_directories(target / "keep");
    else put_file(target, "old");
    fs::path given;
    auto r = fill_with_part_file(target, [&](const fs::path& part) -> Result<> {
      given = part;
      // The bytes are written before the filling reports its failure, so there is a part file that
      // has to be cleaned up.
      put_file(part, "new");
      if (!c.fill_ok) return fail("no more bytes");
      return {};
    });
    EXPECT_EQ(given, temp);
    EXPECT_EQ(bool(r), c.fill_ok && !c.folder_in_the_way);
    if (!c.fill_ok) {
      EXPECT_EQ(r.error().message(), "no more bytes");
    }
    if (c.folder_in_the_way) {
      EXPECT_TRUE(r.error().is(ErrorKind::io));
    } else {
      // A failed filling leaves the target with its old bytes, since the rename is never reached.
      EXPECT_EQ(read_bytes(target), c.target_has_new ? "new" : "old");
    }
    // The part file is removed when the filling fails but stays when only the rename does, so a
    // later write to the same path must be able to write over it.
    EXPECT_EQ(fs::exists(temp), c.temp_left);
  }
}
