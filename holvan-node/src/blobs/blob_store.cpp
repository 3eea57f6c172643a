/*
 * Stores blobs on disk under their hash: a small text record, a data file and, for a blob of more
 * than one group, an outboard file of hash pairs. The record is what makes a blob exist, so it is
 * written after the files it speaks for and removed before them, and opening the store deletes
 * files left without one. Adding a file hashes it without the store's mutex and takes that mutex
 * to move the results into place; reading and exporting copy the record out under the mutex and
 * then work on the files without it. A blob being received has one shared state per hash, found
 * through weak pointers in `partials`, so that handles opened for the same blob work on the same
 * state.
 */
#include "blobs/blob_store.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <deque>
#include <condition_variable>
#include <cstring>
#include <system_error>
#include <thread>
#include <charconv>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "atomic_file.hpp"
#include "blobs/blob_store_impl.hpp"

namespace holvan {

using namespace blobs;

namespace fs = std::filesystem;

namespace {
constexpr char kBase32[] = "abcdefghijklmnopqrstuvwxyz234567";

// Takes both letter cases, although blob_hash_base32 writes lower case. Letters give 0 to 25 and
// the digits 2 to 7 give 26 to 31; -1 marks a character outside the alphabet.
int base32_value(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}
}  // namespace

// Takes five bits at a time from the top and adds no padding. A hash of 32 bytes has 256 bits: 51
// full characters and one bit left over, so the text has 52 characters, the length parse_blob_hash
// expects.
std::string blob_hash_base32(const ObjectId& hash) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : hash.bytes) {
    // `acc` is not cleared between bytes: bits already written move up and fall off the top of the
    // 32-bit value. At most 12 bits are pending at a time (4 left over plus 8 new), so none still
    // needed is lost.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += kBase32[(acc >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // The leftover bit becomes the top bit of the last character, with zeros below it: a last bit of
  // 1 gives 16, which is 'q', and 0 gives 'a'.
  if (bits > 0) out += kBase32[(acc << (5 - bits)) & 31];
  return out;
}

// The length picks the form: 64 characters go to parse_object_id, 52 are read as base32, and other
// lengths fail with kind invalid.
Result<ObjectId> parse_blob_hash(std::string_view text) {
  if (text.size() == 64) return parse_object_id(text);
  auto bad = [&] { return fail("not a blob hash: " + std::string(text), ErrorKind::invalid); };
  if (text.size() != 52) return bad();
  ObjectId id;
  uint32_t acc = 0;
  int bits = 0;
  size_t at = 0;
  for (char c : text) {
    int v = base32_value(c);
    if (v < 0) return bad();
    acc = (acc << 5) | uint32_t(v);
    bits += 5;
    if (bits >= 8) {
      id.bytes[at++] = uint8_t(acc >> (bits - 8));
      bits -= 8;
    }
  }
  // 52 characters carry 260 bits and the hash uses 256, so the last 4 must be zero. Without this
  // test 16 different endings would name the same blob; with it the last character can be just 'a'
  // or 'q', in either case.
  if ((acc & ((1u << bits) - 1)) != 0) return bad();  // only the canonical form
  return id;
}

// Claims the disk blocks up front, so that a full disk shows here and not halfway through writing.
Result<> reserve_file_space(int fd, uint64_t length) {
  // posix_fallocate refuses a length of zero with EINVAL, but an empty blob is valid.
  if (length == 0) return {};
  // The error number is the return value; posix_fallocate does not set errno.
  int err = ::posix_fallocate(fd, 0, off_t(length));
  if (err != 0) return std::unexpected(Error::from_errno(err).context("cannot reserve " + std::to_string(length) + " bytes on disk", ErrorKind::io));
  return {};
}

namespace blobs {

// Writes the record in the line form decode_entry reads. A partial blob of 100 bytes that holds
// its first group becomes the lines "holvan-blob 1", "size 100", "state partial" and "held 0-1".
// The size has to come before the held ranges, because the decoder checks them against it.
std::string encode_entry(const Entry& e) {
  std::string out = "holvan-blob 1\nsize " + std::to_string(e.size) + "\nstate ";
  out += e.state == BlobStatus::State::complete ? "complete\n" : "partial\n";
  if (e.state == BlobStatus::State::partial) {
    out += "held";
    // Ranges count groups and leave out their end: "0-3" stands for groups 0, 1 and 2.
    for (const auto& r : e.held.ranges()) out += " " + std::to_string(r.begin) + "-" + std::to_string(r.end);
    out += "\n";
  }
  // The path is written in hex because a file name may hold spaces or line breaks, which would
  // break the splitting into lines and words.
  if (e.external)
    out += "external " + hex_encode(e.ext_path) + " " + std::to_string(e.ext_size) + " " + std::to_string(e.ext_mtime) + "\n";
  return out;
}

namespace {

// Succeeds if the whole text is one number that fits T: "12x", an empty word and an overflowing
// value all fail.
template <typename T>
bool parse_num(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// Keeps empty pieces, so n separators give n + 1 pieces. Text that ends in a line break therefore
// has an empty last piece, which decode_entry relies on.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t at = 0;
  for (;;) {
    size_t next = s.find(sep, at);
    out.push_back(s.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return out;
    at = next + 1;
  }
}

}  // namespace

// Strict on purpose of the caller's next step: a line it does not know, a repeated size or state,
// or a number out of range gives no entry at all, not a half-filled one.
std::optional<Entry> decode_entry(std::string_view text) {
  auto lines = split(text, '\n');
  // The empty last piece proves that the final line break is there, so a record cut off in its
  // last line is rejected. Four pieces are the least possible: header, size, state and that empty
  // one.
  if (lines.size() < 4 || lines[0] != "holvan-blob 1" || !lines.back().empty()) return std::nullopt;
  lines.pop_back();
  Entry e;
  bool have_size = false, have_state = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    auto words = split(lines[i], ' ');
    if (words[0] == "size" && words.size() == 2 && !have_size) {
      if (!parse_num(words[1], e.size)) return std::nullopt;
      have_size = true;
    } else if (words[0] == "state" && words.size() == 2 && !have_state) {
      if (words[1] == "complete") e.state = BlobStatus::State::complete;
      else if (words[1] == "partial") e.state = BlobStatus::State::partial;
      else return std::nullopt;
      have_state = true;
    } else if (words[0] == "held" && have_size) {
      // The group count bounds the ranges, which is why a "held" line that comes before the size
      // is refused.
      uint64_t groups = blob_group_count(e.size);
      for (size_t w = 1; w < words.size(); ++w) {
        auto be = split(words[w], '-');
        uint64_t b, en;
        // An end equal to the group count is allowed because ends are exclusive: with 10 groups
        // "8-10" passes, while "8-11" and "8-8" do not.
        if (be.size() != 2 || !parse_num(be[0], b) || !parse_num(be[1], en) || b >= en || en > groups)
          return std::nullopt;
        e.held.add(b, en);
      }
    } else if (words[0] == "external" && words.size() == 4) {
      e.external = true;
      if (!hex_decode(words[1], e.ext_path) || e.ext_path.empty() || !parse_num(words[2], e.ext_size) ||
          !parse_num(words[3], e.ext_mtime))
        return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (!have_size || !have_state) return std::nullopt;
  // A referenced file is recorded once it has been hashed whole, so an external entry that is
  // partial, or whose file size differs from the blob's, contradicts itself.
  if (e.external && (e.state != BlobStatus::State::complete || e.ext_size != e.size)) return std::nullopt;
  return e;
}


// Hashes `src` and leaves the pairs in a temporary file that the caller must rename into place or
// unlink; on failure it is already gone. With `copy_to` >= 0 the data is copied during the same
// pass, and a negative value means no copy.
Result<BuiltOutboard> build_outboard_file(BlobStoreImpl& store, int src, const std::string& src_name, uint64_t size,
                                          int copy_to, const std::string& copy_name, const BlobProgress& progress,
                                          const std::string& stem) {
  BuiltOutboard out;
  Fd ob;
  // A blob of one group has no pairs: its root comes from that group alone. `out.temp` then stays
  // empty, which tells the caller that there is nothing to rename.
  if (blob_group_count(size) > 1) {
    out.temp = store.ob_dir / (stem + ".obao" + temp_suffix());
    ob = Fd(::open(out.temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!ob) return std::unexpected(sys_error(errno, "cannot create " + out.temp.string()));
  }
  auto cleanup = [&] {
    if (!out.temp.empty()) ::unlink(out.temp.c_str());
  };
  if (ob) {
    if (auto r = store.reserve(ob.fd, blob_outboard_len(size)); !r) {
      cleanup();
      return std::unexpected(std::move(r).error());
    }
  }
  ProgressRelay relay(progress, size);
  OutboardIo io;
  io.read = [&](uint64_t offset, uint8_t* buf, size_t len) -> Result<> {
    HV_TRYV(pread_all(src, buf, len, offset, src_name));
    // The copy gets the very bytes that are hashed, so it matches the root even if the source file
    // changes in the meantime.
    if (copy_to >= 0) HV_TRYV(pwrite_all(copy_to, buf, len, offset, copy_name));
    return {};
  };
  io.write_pairs = [&](uint64_t index, const uint8_t* pairs, size_t count) -> Result<> {
    // Each pair has a fixed place, its index times the pair length, so the order in which pairs
    // are handed over does not matter. FileBlobSource::read_pair finds them by the same rule.
    return pwrite_all(ob.fd, pairs, count * kBlobPairLen, index * kBlobPairLen, out.temp.string());
  };
  io.progress = [&](uint64_t done) { relay(done); };
  auto root = build_outboard(size, io, store.opts.threads);
  // Done before the file is handed back, so the caller's rename does not come ahead of it.
  if (root && ob) {
    if (auto r = store.sync_file(ob.fd, out.temp.string()); !r) root = std::unexpected(std::move(r).error());
  }
  if (!root) {
    cleanup();
    return std::unexpected(std::move(root).error());
  }
  out.root = *root;
  return out;
}

}  // namespace blobs

// The caller holds the store's mutex. A blob the store does not know is no error, since removing a
// file that is absent succeeds. The file behind a reference is left alone; the paths removed here
// are the store's own.
Result<> BlobStoreImpl::drop_locked(const ObjectId& h) {
  if (auto it = partials.find(h); it != partials.end()) {
    if (auto p = it->second.lock()) {
      // Handles may still be open; the mark tells them that the blob is gone, and shutdown skips
      // their flush because of it.
      p->removed = true;
    }
    partials.erase(it);
  }
  cache.erase(h);
  looked_past_record.erase(h);
  std::error_code ec;
  // The record goes first. If the process stops after this step, the remaining files have no
  // record and are swept at the next open; in the other order a record could name data that no
  // longer exists.
  fs::remove(meta_path(h), ec);
  if (ec) return std::unexpected(Error::from_error_code(ec).context("cannot remove blob " + h.short_hex(), ErrorKind::io));
  HV_TRYV(sync_names(meta_dir));
  // Errors from here on are not reported: without its record the blob is already gone, and the
  // sweep gets what stays behind.
  fs::remove(data_path(h), ec);
  fs::remove(cvs_path(h), ec);
  fs::remove(ob_path(h), ec);
  return {};
}

namespace {

// Serves one whole blob from its open files. Reads fill the windows kept in the object, so calls
// on one source must not overlap. Both files stay open for the source's lifetime, so removing the
// blob meanwhile does not cut a reader off.
class FileBlobSource final : public BlobSource {
 public:
  FileBlobSource(const ObjectId& root, uint64_t size, Fd data, std::string data_name, Fd ob, std::string ob_name,
                 bool trusted)
      : root_(root), size_(size), data_(std::move(data)), data_name_(std::move(data_name)), ob_(std::move(ob)),
        ob_name_(std::move(ob_name)), trusted_(trusted) {}
  const ObjectId& root() const override { return root_; }
  bool trusted() const override { return trusted_; }
  uint64_t size() const override { return size_; }
  // Groups are read in windows too: one call per MiB instead of one per group.
  Result<> read_data(uint64_t offset, uint8_t* buf, size_t len) override {
    // Written as a subtraction because `offset + len` could wrap around for huge values; the first
    // test keeps the subtraction from going below zero.
    if (offset > size_ || len > size_ - offset) return fail("read past the end of " + data_name_, ErrorKind::io);
    constexpr uint64_t kDataWindow = 1u << 20;
    // A read larger than the window goes straight to the file and leaves the window as it was.
    if (len > kDataWindow) return pread_all(data_.fd, buf, len, offset, data_name_);
    if (offset < data_start_ || offset + len > data_start_ + data_window_.size()) {
      data_start_ = offset;
      // The window starts at the offset asked for and stops at the end of the blob: for 1,100,000
      // bytes and offset 1,048,576 it holds 51,424. The request still fits, as both limits were
      // checked against `len` above.
      size_t n = size_t(std::min(kDataWindow, size_ - offset));
      // Filled by the read below; GCC 12 may offer more room than asked, so the size is named here.
      data_window_.resize_and_overwrite(n, [n](char*, size_t) { return n; });
      if (auto r = pread_all(data_.fd, data_window_.data(), n, offset, data_name_); !r) {
        // An emptied window matches no later read, so bytes of a failed read are not handed out.
        data_window_.clear();
        return r;
      }
    }
    std::memcpy(buf, data_window_.data() + (offset - data_start_), len);
    return {};
  }
  // Adjacent groups in one vectored read, straight into the answer.
  Result<> read_data_into(uint64_t offset, std::span<const DataPiece> pieces) override {
    // The pieces lie back to back in the file from `offset`, so their sum is what has to fit in
    // the blob.
    uint64_t total = 0;
    iov_.clear();
    for (const DataPiece& p : pieces) {
      iov_.push_back({p.buf, p.len});
      total += p.len;
    }
    if (offset > size_ || total > size_ - offset) return fail("read past the end of " + data_name_, ErrorKind::io);
    return preadv_all(data_.fd, iov_, offset, data_name_);
  }
  // Pairs are read in windows: a pre-order walk asks for them in ascending order.
  Result<> read_pair(uint64_t index, uint8_t out[64]) override {
    uint64_t pairs = blob_group_count(size_) - 1;
    // There is one pair fewer than groups. A blob of one group has none, so each index is refused
    // before the unopened outboard is touched.
    if (index >= pairs) return fail("read past the end of " + ob_name_, ErrorKind::io);
    constexpr uint64_t kWindow = 1024;
    if (window_.empty() || index < window_start_ || index >= window_start_ + window_.size() / kBlobPairLen) {
      window_start_ = index;
      uint64_t n = std::min(kWindow, pairs - index);
      window_.resize(n * kBlobPairLen);
      HV_TRYV(pread_all(ob_.fd, window_.data(), window_.size(), index * kBlobPairLen, ob_name_));
    }
    std::memcpy(out, window_.data() + (index - window_start_) * kBlobPairLen, kBlobPairLen);
    return {};
  }

 private:
  ObjectId root_;
  uint64_t size_;
  Fd data_;
  std::string data_name_;
  // Not open for a blob of one group, which has no outboard file.
  Fd ob_;
  std::string ob_name_;
  Bytes window_;
  // Counted in pairs, unlike `data_start_`, which is a byte offset.
  uint64_t window_start_ = 0;
  Bytes data_window_;
  uint64_t data_start_ = 0;
  // Kept between calls so that its memory is reused.
  std::vector<iovec> iov_;
  bool trusted_;
};

}  // namespace


BlobStore::BlobStore(std::shared_ptr<BlobStoreImpl> impl) : impl_(std::move(impl)) {}
BlobStore::~BlobStore() = default;
const fs::path& BlobStore::root() const { return impl_->root; }

// Runs in two parts: first, without the store's mutex, it hashes the file and fills temporaries;
// then, under the mutex, it checks whether the blob is already there and commits. Other store
// calls are thus not held up by the hashing of a large file.
Result<AddedBlob> BlobStore::add_file(const fs::path& path_in, AddMode mode, const BlobProgress& progress) {
  auto& s = *impl_;
  std::error_code ec;
  // A reference stores this path in its record, and a relative one would change its meaning with
  // the working directory.
  const fs::path path = fs::absolute(path_in, ec);
  if (ec) return std::unexpected(Error::from_error_code(ec).context("cannot add " + path_in.string(), ErrorKind::io));
  const std::string name = path.string();
  Fd src(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src) {
    int err = errno;
    return std::unexpected(Error::from_errno(err).context("cannot read " + name, err == ENOENT ? ErrorKind::not_found : ErrorKind::io));
  }
  // The size is fixed here for the whole call, and a reference also records the modification time
  // taken here.
  struct stat before;
  if (::fstat(src.fd, &before) != 0) return std::unexpected(sys_error(errno, "cannot read " + name));
  if (!S_ISREG(before.st_mode)) return fail(name + " is not a regular file", ErrorKind::invalid);
  const uint64_t size = uint64_t(before.st_size);
  const std::string stem = "add";

  Fd copy;
  fs::path copy_temp;
  auto drop_copy = [&] {
    if (!copy_temp.empty()) ::unlink(copy_temp.c_str());
  };
  // A copy is built under a temporary name in the directory it will end up in, so a later rename
  // can put it in place in one step.
  if (mode == AddMode::copy) {
    copy_temp = s.data_dir / (stem + ".data" + temp_suffix());
    copy = Fd(::open(copy_temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!copy) return std::unexpected(sys_error(errno, "cannot create " + copy_temp.string()));
    if (auto r = s.reserve(copy.fd, size); !r) {
      drop_copy();
      return std::unexpected(std::move(r).error().context("cannot add " + name));
    }
  }
  auto built = build_outboard_file(s, src.fd, name, size, copy ? copy.fd : -1, copy_temp.string(), progress, stem);
  if (built && copy) {
    if (auto r = s.sync_file(copy.fd, copy_temp.string()); !r) built = std::unexpected(std::move(r).error());
  }
  if (!built) {
    drop_copy();
    return std::unexpected(std::move(built).error().context("cannot add " + name));
  }
  auto drop_all = [&] {
    drop_copy();
    if (!built->temp.empty()) ::unlink(built->temp.c_str());
  };
  struct stat after;
  // A reference goes on using the user's file, so the file must be the same after hashing as
  // before. A copy needs no such test, because it holds the bytes that were hashed.
  if (mode == AddMode::reference &&
      (::fstat(src.fd, &after) != 0 || after.st_size != before.st_size || mtime_ns(after) != mtime_ns(before))) {
    drop_all();
    return fail(name + " changed while it was being added");
  }
  const ObjectId h = built->root;
  // Works through the descriptor, so the file is read-only before it gets its final name.
  if (copy) ::fchmod(copy.fd, 0444);

  std::lock_guard g(s.mu);
  // The hash was unknown until now, and another call may have stored the same blob during the
  // hashing. In that case the stored one stays as it is and the new files are dropped.
  auto existing = s.complete_entry_locked(h);
  if (!existing) {
    drop_all();
    return std::unexpected(std::move(existing).error());
  }
  if (*existing) {
    drop_all();
    return AddedBlob{h, size};
  }
  // Outboard, then data, then record: the record must not appear before the files it stands for. A
  // stop in between leaves files that the next open sweeps if no record names them.
  auto commit = [&]() -> Result<> {
    if (!built->temp.empty()) {
      HV_TRYV(rename_file(built->temp, s.ob_path(h)));
      // An empty name tells `drop_all` that this temporary has been moved and there is nothing
      // left to unlink.
      built->temp.clear();
      HV_TRYV(s.sync_names(s.ob_dir));
    }
    if (copy) {
      // This may replace the half-filled file of a running fetch. That fetch keeps its descriptor
      // on the old file, so its writes do not reach the new one.
      HV_TRYV(rename_file(copy_temp, s.data_path(h)));
      copy_temp.clear();
      HV_TRYV(s.sync_names(s.data_dir));
    }
    Entry e;
    e.state = BlobStatus::State::complete;
    e.size = size;
    if (mode == AddMode::reference) {
      e.external = true;
      e.ext_path = name;
      e.ext_size = size;
      e.ext_mtime = mtime_ns(before);
    }
    HV_TRYV(s.write_entry_locked(h, e));
    // A fetch of the same blob still running has nothing left to do.
    if (auto it = s.partials.find(h); it != s.partials.end()) {
      if (auto p = it->second.lock()) p->complete = true;
      s.partials.erase(it);
    }
    // A reference reads from the user's file, so data that a fetch had begun to collect is of no
    // more use. In copy mode this same path holds the new data and must stay.
    if (mode == AddMode::reference) ::unlink(s.data_path(h).c_str());
    ::unlink(s.cvs_path(h).c_str());
    return {};
  };
  if (auto r = commit(); !r) {
    drop_all();
    return std::unexpected(std::move(r).error().context("cannot add " + name));
  }
  return AddedBlob{h, size};
}

// Writes the bytes to a temporary file and lets add_file do the rest, so for a moment the data
// takes twice its size on disk.
Result<AddedBlob> BlobStore::add_bytes(BytesView data) {
  auto& s = *impl_;
  fs::path temp = s.data_dir / ("bytes.in" + temp_suffix());
  {
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(sys_error(errno, "cannot create " + temp.string()));
    auto r = s.reserve(fd.fd, data.size());
    if (r) r = pwrite_all(fd.fd, data.data(), data.size(), 0, temp.string());
    if (!r) {
      ::unlink(temp.c_str());
      return std::unexpected(std::move(r).error());
    }
  }
  // Must be a copy: the temporary is unlinked right after, and a reference to it would point at
  // nothing.
  auto added = add_file(temp, AddMode::copy);
  ::unlink(temp.c_str());
  return added;
}

// An unknown blob gives the default status, not an error. Asking can also change the store: a
// reference whose file has changed is dropped and reported like an unknown blob.
Result<BlobStatus> BlobStore::status(const ObjectId& h) {
  auto& s = *impl_;
  BlobStatus st;
  // Filled under the store's mutex and read after its release, so that mutex is not held while
  // waiting for the partial blob's own.
  std::shared_ptr<PartialBlobImpl> live;
  {
    std::lock_guard g(s.mu);
    auto e = s.load_locked(h);
    if (!e) return st;
    if (e->state == BlobStatus::State::complete) {
      if (e->external && !BlobStoreImpl::external_intact(*e)) {
        HV_TRYV(s.drop_locked(h));
        return st;
      }
      st.state = BlobStatus::State::complete;
      st.size = e->size;
      st.held = GroupRanges::all(blob_group_count(e->size));
      st.held_bytes = e->size;
      return st;
    }
    if (auto it = s.partials.find(h); it != s.partials.end()) live = it->second.lock();
    if (!live) HV_TRYV(s.take_past_record_locked(h, *e));
    st.state = BlobStatus::State::partial;
    st.size = e->size;
    st.held = e->held;
  }
  if (live) {
    std::lock_guard g(live->mu);
    // The live state is ahead of the record while groups are not yet flushed, so it replaces the
    // ranges read from the entry.
    st.held = live->held;
  }
  st.held_bytes = blob_bytes_in(st.size, st.held);
  return st;
}

// Puts a whole blob at `target` by a hard link or a copy. Both are made under a temporary name and
// renamed, so the target shows either its old content or the finished file.
Result<> BlobStore::export_blob(const ObjectId& h, const fs::path& target, ExportMode mode) {
  auto& s = *impl_;
  const std::string what = "cannot export blob " + h.short_hex() + " to " + target.string();
  if (!target.is_absolute() || !target.has_filename()) return fail(what + ": not an absolute file path", ErrorKind::invalid);
  Entry e;
  {
    std::lock_guard g(s.mu);
    auto got = HV_TRY(s.complete_entry_locked(h));
    if (!got) return fail(what + ": the store does not hold it whole", ErrorKind::not_found);
    // Copied out so that the mutex is free during what may be a long copy.
    e = *got;
  }
  const std::string src_name = e.external ? e.ext_path : s.data_path(h).string();
  struct stat src_st, dst_st;
  if (::stat(src_name.c_str(), &src_st) != 0) return std::unexpected(sys_error(errno, what));
  // Besides saving work this keeps the link path correct: renaming one link over another link of
  // the same file does nothing and would leave the temporary behind.
  if (::stat(target.c_str(), &dst_st) == 0 && dst_st.st_dev == src_st.st_dev && dst_st.st_ino == src_st.st_ino)
    return {};  // the target is that very file already
  // In the target's own directory, because a rename cannot cross file systems.
  const fs::path temp = target.parent_path() / ("." + target.filename().string() + temp_suffix());

  if (mode == ExportMode::reference && !e.external) {
    // Linked to the temporary name first, since link fails when the target exists while rename
    // replaces it.
    if (::link(src_name.c_str(), temp.c_str()) == 0) {
      auto r = rename_file(temp, target);
      if (r) r = s.sync_names(target.parent_path());
      if (!r) {
        ::unlink(temp.c_str());
        return std::unexpected(std::move(r).error().context(what));
      }
      return {};
    }
    int err = errno;
    // With these errors a copy can still succeed: another file system, links not supported or not
    // permitted, or too many links to the file. Other errors end the export.
    if (err != EXDEV && err != EPERM && err != EMLINK && err != ENOTSUP && err != EACCES)
      return std::unexpected(sys_error(err, what));
  }

  // A copy, written beside the target and renamed over it when whole.
  Fd src(::open(src_name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src) return std::unexpected(sys_error(errno, what));
  // Opened for reading too, because the check of a referenced file reads the copy back.
  Fd dst(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!dst) return std::unexpected(sys_error(errno, what));
  auto run = [&]() -> Result<> {
    HV_TRYV(s.reserve(dst.fd, e.size));
    uint64_t done = 0;
    while (done < e.size) {
      // Both offsets are set again from `done` on each round, so an interrupted or short copy
      // resumes at the right place.
      loff_t in_off = loff_t(done), out_off = loff_t(done);
      ssize_t n = ::copy_file_range(src.fd, &in_off, dst.fd, &out_off, size_t(std::min<uint64_t>(e.size - done, 1u << 30)), 0);
      if (n < 0 && errno == EINTR) continue;
      // Zero means no progress although bytes are missing, and is treated like a file system that
      // cannot do it. The loop below goes on from `done`: if the first 1 GiB was copied before the
      // failure, it starts at 1 GiB.
      if (n <= 0) {
        if (n < 0 && errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
          return std::unexpected(sys_error(errno, "cannot copy " + src_name));
        // Plain reads and writes where the kernel cannot copy.
        std::vector<char> buf(1 << 20);
        while (done < e.size) {
          size_t len = size_t(std::min<uint64_t>(buf.size(), e.size - done));
          HV_TRYV(pread_all(src.fd, buf.data(), len, done, src_name));
          HV_TRYV(pwrite_all(dst.fd, buf.data(), len, done, temp.string()));
          done += len;
        }
        break;
      }
      done += uint64_t(n);
    }
    HV_TRYV(s.sync_file(dst.fd, temp.string()));
    if (e.external) {
      // A referenced file is outside the store's care: check what was copied.
      OutboardIo io;
      // Reads the finished copy, not the source, so what is checked is exactly what will be at the
      // target.
      io.read = [&](uint64_t offset, uint8_t* buf, size_t len) { return pread_all(dst.fd, buf, len, offset, temp.string()); };
      // Only the root is wanted here, so the pairs are thrown away.
      io.write_pairs = [](uint64_t, const uint8_t*, size_t) -> Result<> { return {}; };
      auto root = HV_TRY(build_outboard(e.size, io, s.opts.threads));
      // A mismatch returns before the rename, so the target keeps its old content and the
      // temporary is unlinked below.
      if (root != h) {
        std::lock_guard g(s.mu);
        (void)s.drop_locked(h);
        return fail(e.ext_path + " no longer holds the blob; it was dropped from the store", ErrorKind::not_found);
      }
    }
    HV_TRYV(rename_file(temp, target));
    return s.sync_names(target.parent_path());
  };
  if (auto r = run(); !r) {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(r).error().context(what));
  }
  return {};
}

// A source opened earlier can read on, since its descriptors keep the unlinked files alive.
Result<> BlobStore::remove(const ObjectId& h) {
  std::lock_guard g(impl_->mu);
  return impl_->drop_locked(h);
}

// The files are opened after the mutex is released, so a removal in that gap shows as a failed
// open. Once open, the source no longer depends on the store.
Result<std::unique_ptr<BlobSource>> BlobStore::open_source(const ObjectId& h) {
  auto& s = *impl_;
  Entry e;
  {
    std::lock_guard g(s.mu);
    auto got = HV_TRY(s.complete_entry_locked(h));
    if (!got) return fail("the store does not hold blob " + h.short_hex() + " whole", ErrorKind::not_found);
    e = *got;
  }
  const std::string data_name = e.external ? e.ext_path : s.data_path(h).string();
  Fd data(::open(data_name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!data) return std::unexpected(sys_error(errno, "cannot read " + data_name));
  Fd ob;
  const std::string ob_name = s.ob_path(h).string();
  if (blob_group_count(e.size) > 1) {
    ob = Fd(::open(ob_name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!ob) return std::unexpected(sys_error(errno, "cannot read " + ob_name));
  }
  // The store's own files were checked when they were stored and are
  // read-only. A referenced file is the user's and may have been edited in
  // place, and so may a file of the store that an export linked elsewhere.
  struct stat st;
  // A hard-linked export raises the link count to 2, which makes the flag false, and so does a
  // failed fstat.
  const bool trusted = !e.external && ::fstat(data.fd, &st) == 0 && st.st_nlink == 1;
  return std::make_unique<FileBlobSource>(h, e.size, std::move(data), data_name, std::move(ob), ob_name, trusted);
}

// Writes out what live partial blobs hold beyond their last flush. Their handles are gathered
// first, so that the store's mutex is not held during the flushes.
Result<> BlobStore::shutdown() {
  std::vector<std::shared_ptr<PartialBlobImpl>> live;
  {
    std::lock_guard g(impl_->mu);
    for (auto& [hash, weak] : impl_->partials)
      if (auto p = weak.lock()) live.push_back(std::move(p));
  }
  Result<> first;
  for (auto& p : live) {
    if (p->complete) continue;
    std::lock_guard s(p->sync_mu);
    std::lock_guard g(p->mu);
    if (p->unflushed == 0 || p->removed) continue;
    auto flushed = p->flush_locked();
    // `first` counts as true until a failure is stored in it, so the earliest error is returned
    // while the remaining blobs are still flushed.
    if (!flushed && first) first = std::move(flushed);
  }
  return first;
}

// Gives a handle on a blob being received. It joins the live state if there is one, else resumes
// from the record, else starts with new files. A size that differs from the live or recorded one
// is refused, since the group count and file lengths follow from it.
Result<std::shared_ptr<PartialBlob>> BlobStore::open_partial(const ObjectId& h, uint64_t size) {
  auto& s = *impl_;
  // Declared before the lock: a handle let go of here must flush without it.
  std::shared_ptr<PartialBlobImpl> live;
  std::lock_guard g(s.mu);
  const std::string name = "blob " + h.short_hex();
  if (auto it = s.partials.find(h); it != s.partials.end()) {
    if (auto p = live = it->second.lock()) {
      if (p->size != size)
        return fail(name + " is being received with size " + std::to_string(p->size) + ", not " + std::to_string(size),
                    ErrorKind::invalid);
      return std::make_shared<PartialBlob>(p);
    }
  }
  auto p = std::make_shared<PartialBlobImpl>();
  p->store = impl_;
  p->hash = h;
  p->size = size;
  p->groups = blob_group_count(size);

  auto e = s.load_locked(h);
  // The referenced file has changed, so the blob counts as not held and is received from the
  // start.
  if (e && e->external && !BlobStoreImpl::external_intact(*e)) {
    HV_TRYV(s.drop_locked(h));
    e.reset();
  }
  if (e && e->size != size)
    return fail(name + " is recorded with size " + std::to_string(e->size) + ", not " + std::to_string(size),
                ErrorKind::invalid);
  if (e && e->state == BlobStatus::State::complete) {
    // Nothing is left to receive: the handle opens no files and is not entered in `partials`.
    p->complete = true;
    return std::make_shared<PartialBlob>(p);
  }
  const fs::path data = s.data_path(h);
  const fs::path cvs = s.cvs_path(h);
  // One 32-byte value per group, so 10 groups need 320 bytes. A blob of one group gets no such
  // file.
  const uint64_t cvs_len = p->groups > 1 ? p->groups * 32 : 0;
  auto sized = [](const Fd& fd, uint64_t len) {
    struct stat st;
    return fd && ::fstat(fd.fd, &st) == 0 && uint64_t(st.st_size) == len;
  };
  if (e) {
    p->fd = Fd(::open(data.c_str(), O_RDWR | O_CLOEXEC));
    if (cvs_len) p->cvs = Fd(::open(cvs.c_str(), O_RDWR | O_CLOEXEC));
    // Both files must have exactly the expected length before the record's held ranges are
    // believed; a missing or shortened file means starting again.
    if (sized(p->fd, size) && (!cvs_len || sized(p->cvs, cvs_len))) {
      HV_TRYV(s.take_past_record_locked(h, *e, p->fd.fd, p->cvs.fd));
      p->held = e->held;
    } else {
      // The record outlived its data: start again.
      p->fd.reset();
      p->cvs.reset();
      HV_TRYV(s.drop_locked(h));
    }
  }
  // Reached without a descriptor either when there was no usable record or when the record was
  // just dropped.
  if (!p->fd) {
    p->fd = Fd(::open(data.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!p->fd) return std::unexpected(sys_error(errno, "cannot create " + data.string()));
    auto r = s.reserve(p->fd.fd, size);
    // Gives the file its full length now, so groups can be written at their offsets in arbitrary
    // order and the length test passes when the blob is opened again.
    if (r && ::ftruncate(p->fd.fd, off_t(size)) != 0) r = std::unexpected(sys_error(errno, "cannot size " + data.string()));
    if (r && cvs_len) {
      p->cvs = Fd(::open(cvs.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (!p->cvs) r = std::unexpected(sys_error(errno, "cannot create " + cvs.string()));
      if (r) r = s.reserve(p->cvs.fd, cvs_len);
      if (r && ::ftruncate(p->cvs.fd, off_t(cvs_len)) != 0)
        r = std::unexpected(sys_error(errno, "cannot size " + cvs.string()));
    }
    Entry fresh;
    fresh.state = BlobStatus::State::partial;
    fresh.size = size;
    // Lost in a crash, it takes nothing with it: the files it names are
    // then removed as leftovers, and every later record is synced.
    if (r) r = s.write_entry_locked(h, fresh, false);
    // New files hold nothing past their record.
    if (r) s.looked_past_record.insert(h);
    if (!r) {
      p->fd.reset();
      p->cvs.reset();
      ::unlink(data.c_str());
      ::unlink(cvs.c_str());
      return std::unexpected(std::move(r).error().context("no room to receive " + name + " (" + std::to_string(size) + " bytes)"));
    }
  }
  // The map holds a weak pointer, so an entry does not keep the state alive once the last handle
  // is gone.
  s.partials[h] = p;
  return std::make_shared<PartialBlob>(p);
}

// Creates the directories, takes the lock and then clears leftovers. The lock has to come first: a
// sweep without it would delete the temporaries of another process that is still writing them.
Result<std::shared_ptr<BlobStore>> open_blob_store(const fs::path& root, BlobStoreOptions options) {
  auto s = std::make_shared<BlobStoreImpl>();
  s->root = root;
  s->meta_dir = root / "meta";
  s->data_dir = root / "data";
  s->ob_dir = root / "outboard";
  s->opts = std::move(options);
  const std::string what = "cannot open the blob store at " + root.string();
  std::error_code ec;
  for (const auto& d : {s->meta_dir, s->data_dir, s->ob_dir}) {
    fs::create_directories(d, ec);
    if (ec) return std::unexpected(Error::from_error_code(ec).context(what, ErrorKind::io));
  }
  s->lock_fd = Fd(::open((root / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!s->lock_fd) return std::unexpected(sys_error(errno, what));
  // Does not wait when another process has the lock. The kernel releases it when the descriptor
  // closes, also after a crash, so a lock file left on disk blocks nobody.
  if (::flock(s->lock_fd.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail(what + ": it is in use by another process");
    return std::unexpected(sys_error(errno, what));
  }
  // Leftovers of interrupted writes: temporaries, and files whose record was never written.
  auto sweep = [&](const fs::path& dir, std::initializer_list<std::string_view> exts) {
    for (const auto& ent : fs::directory_iterator(dir, ec)) {
      std::string fname = ent.path().filename().string();
      bool keep = false;
      for (std::string_view ext : exts) {
        // A kept name is exactly 64 characters of object id plus the extension. A temporary such
        // as "add.data" with its suffix does not fit and is removed.
        if (fname.size() == 64 + ext.size() && fname.ends_with(ext)) {
          auto id = parse_object_id(std::string_view(fname).substr(0, 64));
          // A record stands for itself, while a data, cvs or outboard file needs its record to
          // exist.
          keep = id && (ext == ".meta" || fs::exists(s->meta_path(*id)));
        }
      }
      if (!keep) fs::remove(ent.path(), ec);
    }
  };
  sweep(s->meta_dir, {".meta"});
  sweep(s->data_dir, {".data", ".cvs"});
  sweep(s->ob_dir, {".obao"});
  return std::make_shared<BlobStore>(s);
}

// Gives the hash a blob of this content would have, without storing anything. The caller supplies
// the size, and reads follow it, so it must be the file's real length.
Result<ObjectId> hash_file_on_every_core(const std::string& path, uint64_t size, unsigned threads) {
  // Below this, threads cost more than they save.
  constexpr uint64_t kThreadedFrom = 8u << 20;
  // A file of exactly 8 MiB (8,388,608 bytes) already takes the threaded way; one byte less goes
  // to hash_file.
  if (size < kThreadedFrom) return hash_file(path);
  Fd src(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (src.fd < 0) return std::unexpected(sys_error(errno, "cannot open " + path));
  OutboardIo io;
  io.read = [&](uint64_t offset, uint8_t* buf, size_t len) { return pread_all(src.fd, buf, len, offset, path); };
  io.write_pairs = [](uint64_t, const uint8_t*, size_t) -> Result<> { return {}; };
  return build_outboard(size, io, threads);
}

}  // namespace holvan
