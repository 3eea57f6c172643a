#include "imara/packed_objects.hpp"

#define ZSTD_STATIC_LINKING_ONLY  // frame header reading and the stable output buffer
#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace holvan {

namespace fs = std::filesystem;

bool is_object_hash(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

fs::path packed_object_path(const fs::path& folder, std::string_view hash) {
  return folder / "zst" / (std::string(hash) + ".zst");
}

Bytes zstd_pack(BytesView raw) {
  Bytes out(ZSTD_compressBound(raw.size()), '\0');
  const size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 1);
  // Only a buffer smaller than the bound fails, and this one is the bound.
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

namespace {

std::unexpected<Error> system_error(int err) { return std::unexpected(Error::from_errno(err)); }

Result<> write_all(int fd, BytesView bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    if (n == 0) return system_error(EIO);
    bytes.remove_prefix(size_t(n));
  }
  return {};
}

// One writer per temporary file at a time within the process. Two writers
// sharing one would truncate each other's bytes, and the first rename would
// put the file the second is still writing under the final name. An entry
// lives while some writer holds or waits for it.
class PartFileLock {
 public:
  explicit PartFileLock(const fs::path& temp) {
    std::error_code ec;
    fs::path key = fs::absolute(temp, ec).lexically_normal();
    {
      std::lock_guard guard(table_mutex());
      entry_ = table().try_emplace(ec ? temp.string() : key.string()).first;
      ++entry_->second.users;
    }
    entry_->second.mutex.lock();
  }
  ~PartFileLock() {
    entry_->second.mutex.unlock();
    std::lock_guard guard(table_mutex());
    if (--entry_->second.users == 0) table().erase(entry_);
  }
  PartFileLock(const PartFileLock&) = delete;
  PartFileLock& operator=(const PartFileLock&) = delete;

 private:
  struct Entry {
    std::mutex mutex;
    size_t users = 0;
  };
  using Table = std::map<std::string, Entry>;
  static std::mutex& table_mutex() {
    static std::mutex m;
    return m;
  }
  static Table& table() {
    static Table t;
    return t;
  }
  Table::iterator entry_;
};

}  // namespace

Result<> write_with_part_file(const fs::path& path, BytesView bytes) {
  fs::path temp = path;
  temp.replace_extension("part");
  const PartFileLock lock(temp);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return system_error(errno);
  auto written = write_all(fd, bytes);
  const int closed = ::close(fd);
  const int close_err = errno;
  HV_TRYV(written);
  if (closed != 0 && close_err != EINTR) return system_error(close_err);
  if (::rename(temp.c_str(), path.c_str()) != 0) return system_error(errno);
  return {};
}

Result<> fill_with_part_file(const fs::path& path, const std::function<Result<>(const fs::path& part)>& fill) {
  fs::path temp = path;
  temp.replace_extension("part");
  const PartFileLock lock(temp);
  if (auto filled = fill(temp); !filled) {
    ::unlink(temp.c_str());
    return filled;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) return system_error(errno);
  return {};
}

Result<> write_packed_object(const fs::path& folder, std::string_view hash, BytesView packed, uint64_t raw_size) {
  // Whatever the sizes: a text that is no hash is never made into a file name.
  if (!is_object_hash(hash)) return fail("\"" + std::string(hash) + "\" is not an object hash", ErrorKind::invalid);
  if (uint64_t(packed.size()) >= raw_size) return {};
  const fs::path path = packed_object_path(folder, hash);
  if (!path.has_parent_path()) return fail("packed path has no folder");
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(Error::from_error_code(ec));
  return write_with_part_file(path, packed);
}

namespace {

struct DctxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

std::string_view short_name(std::string_view hash) { return hash.substr(0, 8); }

std::unexpected<Error> decoder_error(size_t code) { return fail(ZSTD_getErrorName(code), ErrorKind::invalid); }

}  // namespace

Result<Bytes> zstd_read_first_frame(BytesView packed, uint64_t limit, std::string_view header_name) {
  auto header_error = [&](std::string_view text) {
    return fail(std::string(header_name) + ": " + std::string(text), ErrorKind::invalid);
  };
  ZSTD_frameHeader header;
  const size_t read = ZSTD_getFrameHeader(&header, packed.data(), packed.size());
  if (ZSTD_isError(read)) return header_error(ZSTD_getErrorName(read));
  if (read != 0) return header_error(ZSTD_getErrorString(ZSTD_error_srcSize_wrong));
  // A skippable frame holds no content: it is not a packed object.
  if (header.frameType != ZSTD_frame) return header_error(ZSTD_getErrorString(ZSTD_error_prefix_unknown));

  // One byte past the limit tells "more than the limit" from "exactly the limit".
  const size_t cap = limit >= uint64_t(SIZE_MAX) - 1 ? SIZE_MAX : size_t(limit) + 1;
  // One decoder per thread, its buffers kept from one object to the next
  // (the decoder frees them itself when they stay far larger than needed).
  thread_local std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return fail("cannot open a Zstandard decoder");
  ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_and_parameters);

  // The decoder keeps a window of the size the header names. A header may
  // name a window far beyond the limit: then the output buffer itself, one of
  // the cap's size, serves as the window, so no header makes the decoder hold
  // more than the limit allows. Above zstd's own window limit the decoder
  // refuses the frame either way.
  const bool stable = header.windowSize > cap && header.windowSize <= (1ull << ZSTD_WINDOWLOG_LIMIT_DEFAULT);
  if (stable) ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_stableOutBuffer, 1);

  Bytes out;
  // Never sized from the header's content size: from the packed length, doubling, within the cap.
  out.resize(stable ? cap : std::min(cap, std::max<size_t>(packed.size() * 4, size_t{64} << 10)));
  ZSTD_inBuffer in{packed.data(), packed.size(), 0};
  ZSTD_outBuffer to{out.data(), out.size(), 0};
  for (;;) {
    if (to.pos == to.size) {
      if (to.size == cap) break;  // more than the limit
      out.resize(std::min(cap, out.size() > cap / 2 ? cap : out.size() * 2));
      to.dst = out.data();
      to.size = out.size();
    }
    const size_t left = ZSTD_decompressStream(dctx.get(), &to, &in);
    if (ZSTD_isError(left)) {
      // With the output as window, content that does not fit is content past the limit.
      if (stable && ZSTD_getErrorCode(left) == ZSTD_error_dstSize_tooSmall) {
        to.pos = cap;
        break;
      }
      return decoder_error(left);
    }
    if (left == 0) break;  // the first frame is whole; what follows it stays unread
    if (in.pos == in.size && to.pos < to.size) return fail(ZSTD_getErrorString(ZSTD_error_srcSize_wrong), ErrorKind::invalid);
  }
  out.resize(to.pos);
  return out;
}

Result<Bytes> unpack_object(BytesView packed, std::string_view hash, uint64_t limit) {
  const std::string name(short_name(hash));
  Bytes out = HV_TRY(zstd_read_first_frame(packed, limit, "object " + name));
  if (uint64_t(out.size()) > limit)
    return fail("object " + name + " unpacks to more than " + std::to_string(limit) + " bytes", ErrorKind::invalid);
  if (hash_hex(hash_bytes(out)) != hash) return fail("object " + name + " does not unpack to its hash", ErrorKind::invalid);
  return out;
}

}  // namespace holvan

namespace holvan {

Result<uint64_t> unpack_object_stream(const std::function<Result<size_t>(char* buf, size_t cap)>& read,
                                      std::string_view hash, uint64_t limit,
                                      const std::function<Result<>(BytesView raw)>& write) {
  const std::string name = "object " + std::string(short_name(hash));
  constexpr size_t kPiece = size_t{1} << 20;
  std::vector<char> in_buf(kPiece);
  size_t held = 0;
  bool ended = false;

  // The header first, from as many pieces as it takes.
  ZSTD_frameHeader header;
  for (;;) {
    const size_t need = ZSTD_getFrameHeader(&header, in_buf.data(), held);
    if (ZSTD_isError(need)) return fail(name + ": " + ZSTD_getErrorName(need), ErrorKind::invalid);
    if (need == 0) break;
    if (ended || held == in_buf.size())
      return fail(name + ": " + ZSTD_getErrorString(ZSTD_error_srcSize_wrong), ErrorKind::invalid);
    const size_t n = HV_TRY(read(in_buf.data() + held, in_buf.size() - held));
    if (n == 0) ended = true;
    held += n;
  }
  if (header.frameType != ZSTD_frame)
    return fail(name + ": " + ZSTD_getErrorString(ZSTD_error_prefix_unknown), ErrorKind::invalid);

  thread_local std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return fail("cannot open a Zstandard decoder");
  ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_and_parameters);

  std::vector<char> out_buf(ZSTD_DStreamOutSize());
  Blake3Hasher hasher;
  uint64_t total = 0;
  ZSTD_inBuffer in{in_buf.data(), held, 0};
  for (;;) {
    if (in.pos == in.size && !ended) {
      const size_t n = HV_TRY(read(in_buf.data(), in_buf.size()));
      if (n == 0) ended = true;
      in = ZSTD_inBuffer{in_buf.data(), n, 0};
    }
    ZSTD_outBuffer to{out_buf.data(), out_buf.size(), 0};
    const size_t left = ZSTD_decompressStream(dctx.get(), &to, &in);
    if (ZSTD_isError(left)) return decoder_error(left);
    if (to.pos > 0) {
      if (to.pos > limit - total)
        return fail(name + " unpacks to more than " + std::to_string(limit) + " bytes", ErrorKind::invalid);
      hasher.update(out_buf.data(), to.pos);
      HV_TRYV(write(BytesView(out_buf.data(), to.pos)));
      total += to.pos;
    }
    if (left == 0) break;  // the first frame is whole; what follows it stays unread
    // Nothing more to read and room left for output: the frame was cut.
    if (ended && in.pos == in.size && to.pos < to.size)
      return fail(ZSTD_getErrorString(ZSTD_error_srcSize_wrong), ErrorKind::invalid);
  }
  if (hash_hex(hasher.finalize()) != hash) return fail(name + " does not unpack to its hash", ErrorKind::invalid);
  return total;
}

}  // namespace holvan
