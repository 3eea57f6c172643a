#include "blobs/blob_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "atomic_file.hpp"
#include "random_bytes.hpp"
#include "temp_dir.hpp"

using namespace holvan;
namespace fs = std::filesystem;

namespace holvan {
// Group sets in failures as "0-5 7-9".
[[maybe_unused]] static void PrintTo(const GroupRanges& groups, std::ostream* os) {
  const char* sep = "";
  for (const auto& r : groups.ranges()) {
    *os << sep << r.begin << "-" << r.end;
    sep = " ";
  }
  if (groups.empty()) *os << "none";
}
}  // namespace holvan

namespace {

constexpr uint64_t G = kBlobGroupLen;

using testkit::random_bytes;

void write_plain(const fs::path& p, BytesView data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), std::streamsize(data.size()));
}

Bytes read_plain(const fs::path& p) { return read_file(p).value_or("<unreadable>"); }

size_t files_in(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// Feeds the whole response for `ranges` through a decoder into `partial`.
void receive(BlobSource& src, PartialBlob& partial, const GroupRanges& ranges) {
  Bytes stream = *encode_ranges(src, ranges);
  RangeDecoder dec(src.root(), src.size(), ranges);
  auto r = dec.feed(stream, [&](const VerifiedGroup& g) -> Result<> {
    HV_TRY(partial.write(g));
    return {};
  });
  ASSERT_TRUE(r) << r.error().long_form();
  ASSERT_TRUE(dec.done());
}

struct StoreFixture : ::testing::Test {
  testkit::TempDir dir;
  std::shared_ptr<BlobStore> store = open(dir / "store");
  static std::shared_ptr<BlobStore> open(const fs::path& root, BlobStoreOptions opts = {}) {
    auto s = open_blob_store(root, std::move(opts));
    EXPECT_TRUE(s) << s.error().long_form();
    return s ? *s : nullptr;
  }
};

TEST(BlobHashText, HexAndBase32) {
  ObjectId h = hash_bytes("x");
  EXPECT_EQ(*parse_blob_hash(h.hex()), h);
  std::string b32 = blob_hash_base32(h);
  EXPECT_EQ(b32.size(), 52u);
  EXPECT_EQ(*parse_blob_hash(b32), h);
  std::string upper = b32;
  for (auto& c : upper) c = char(std::toupper(c));
  EXPECT_EQ(*parse_blob_hash(upper), h);
  std::string noncanonical = b32;
  noncanonical.back() = noncanonical.back() == 'a' ? 'b' : 'a';  // sets a padding bit or changes the value
  auto nc = parse_blob_hash(noncanonical);
  EXPECT_TRUE(!nc || *nc != h);
  for (std::string bad : {h.hex().substr(1), std::string("../") + h.hex().substr(3), b32.substr(1) + "1", std::string()})
    EXPECT_FALSE(parse_blob_hash(bad)) << bad;
}

TEST_F(StoreFixture, AddThenExportInEveryMode) {
  for (uint64_t size : {uint64_t{0}, uint64_t{5000}, 3 * 64 * G + 77}) {
    for (AddMode add : {AddMode::copy, AddMode::reference}) {
      for (ExportMode exp : {ExportMode::copy, ExportMode::reference}) {
        std::string label = std::to_string(size) + (add == AddMode::copy ? " copy" : " reference") +
                            (exp == ExportMode::copy ? " -> copy" : " -> reference");
        SCOPED_TRACE(label);
        Bytes data = random_bytes(size, size + 1);
        fs::path src = dir / "src.bin";
        write_plain(src, data);
        uint64_t last = 0, calls = 0;
        auto added = store->add_file(src, add, [&](uint64_t done, uint64_t total) {
          EXPECT_GT(done, last);
          EXPECT_EQ(total, size);
          last = done;
          ++calls;
        });
        ASSERT_TRUE(added) << added.error().long_form();
        EXPECT_EQ(added->hash, hash_bytes(data));
        EXPECT_EQ(added->size, size);
        if (size) {
          EXPECT_EQ(last, size);
        }
        auto st = store->status(added->hash);
        ASSERT_TRUE(st);
        EXPECT_TRUE(st->complete());
        EXPECT_EQ(st->held_bytes, size);

        fs::path target = dir / "out.bin";
        auto ex = store->export_blob(added->hash, target, exp);
        ASSERT_TRUE(ex) << ex.error().long_form();
        EXPECT_EQ(read_plain(target), data);
        struct stat ts;
        ASSERT_EQ(::stat(target.c_str(), &ts), 0);
        if (add == AddMode::copy && exp == ExportMode::reference) {
          // The store's own read-only file, linked.
          EXPECT_GE(ts.st_nlink, 2u);
          EXPECT_EQ(ts.st_mode & 0222, 0u);
        } else {
          EXPECT_EQ(ts.st_nlink, 1u);
        }
        ASSERT_TRUE(store->remove(added->hash));
        EXPECT_EQ(store->status(added->hash)->state, BlobStatus::State::absent);
        // The referenced source and the exported file are not the store's to delete.
        EXPECT_EQ(read_plain(src), data);
        EXPECT_EQ(read_plain(target), data);
        fs::remove(target);
      }
    }
  }
  EXPECT_EQ(files_in(store->root() / "data"), 0u);
  EXPECT_EQ(files_in(store->root() / "meta"), 0u);
  EXPECT_EQ(files_in(store->root() / "outboard"), 0u);
}

// A folder on another file system than `near` (/dev/shm or the temporary
// folder), removed with its contents; empty when every candidate shares it.
struct OtherFileSystemDir {
  fs::path path;
  explicit OtherFileSystemDir(const fs::path& near) {
    struct stat here {};
    if (::stat(near.c_str(), &here) != 0) return;
    for (const char* base : {"/dev/shm", "/tmp", "/var/tmp"}) {
      struct stat there {};
      if (::stat(base, &there) != 0 || there.st_dev == here.st_dev) continue;
      std::string name = std::string(base) + "/holvan-export-XXXXXX";
      if (::mkdtemp(name.data())) {
        path = name;
        return;
      }
    }
  }
  ~OtherFileSystemDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// While blobs are exported over one file again and again, a reader that opens
// and reads it in a loop finds one of them whole every time: never no file,
// never a part. Nothing is left beside it.
TEST_F(StoreFixture, AReaderSeesTheOldOrTheNewFileWholeDuringEachExport) {
  const Bytes a = random_bytes(2 << 20, 1), b = random_bytes(3 << 20, 2);
  const ObjectId ha = store->add_bytes(a)->hash, hb = store->add_bytes(b)->hash;
  OtherFileSystemDir other(dir.path());
  struct Case {
    const char* what;
    ExportMode mode;
    bool other_fs;
  } cases[] = {{"linked", ExportMode::reference, false},
               {"copied", ExportMode::copy, false},
               {"to another file system, copied instead of linked", ExportMode::reference, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.other_fs && other.path.empty()) {
      std::fprintf(stderr, "skipped (%s): no folder on another file system\n", c.what);
      continue;
    }
    const fs::path folder = c.other_fs ? other.path / "out" : dir / ("out-" + std::to_string(int(c.mode)));
    fs::create_directories(folder);
    const fs::path target = folder / "clip.mov";
    ASSERT_TRUE(store->export_blob(ha, target, c.mode));
    std::atomic<bool> stop{false};
    std::atomic<size_t> reads{0}, absent{0}, partial{0};
    std::thread reader([&] {
      while (!stop) {
        auto got = read_file(target);
        if (!got)
          ++absent;
        else if (*got != a && *got != b)
          ++partial;
        ++reads;
      }
    });
    for (int i = 0; i < 20; ++i) {
      const bool to_b = i % 2 == 0;
      auto done = store->export_blob(to_b ? hb : ha, target, c.mode);
      ASSERT_TRUE(done) << done.error().long_form();
    }
    // The reader has read the last one too.
    const size_t seen = reads;
    while (reads < seen + 2) std::this_thread::yield();
    stop = true;
    reader.join();
    EXPECT_EQ(absent, 0u);
    EXPECT_EQ(partial, 0u);
    EXPECT_EQ(read_plain(target), a);
    EXPECT_EQ(files_in(folder), 1u) << "a temporary was left";
    struct stat ts {}, ss {};
    ASSERT_EQ(::stat(target.c_str(), &ts), 0);
    ASSERT_EQ(::stat(store->root().c_str(), &ss), 0);
    if (c.other_fs) {
      EXPECT_NE(ts.st_dev, ss.st_dev);
      EXPECT_EQ(ts.st_nlink, 1u) << "a copy of its own";
    }
  }
}

// A copy that does not fit the destination's disk fails, and the file that
// stood there stays whole, with no temporary beside it.
TEST_F(StoreFixture, AnExportThatDoesNotFitLeavesTheOldFileWhole) {
  const Bytes old_bytes = random_bytes(5000, 3), big = random_bytes(3 << 20, 4);
  const ObjectId h = store->add_bytes(big)->hash;
  BlobStoreOptions opts;
  opts.reserve = [](int, uint64_t len) -> Result<> {
    if (len > 1000) return std::unexpected(Error::from_errno(ENOSPC).context("cannot reserve", ErrorKind::io));
    return {};
  };
  store.reset();
  store = open(dir / "store", opts);
  OtherFileSystemDir other(dir.path());
  for (const ExportMode mode : {ExportMode::copy, ExportMode::reference}) {
    const fs::path folder =
        mode == ExportMode::reference && !other.path.empty() ? other.path / "full" : dir / "full-copy";
    fs::create_directories(folder);
    const fs::path target = folder / "clip.mov";
    write_plain(target, old_bytes);
    const bool copies = mode == ExportMode::copy || !other.path.empty();
    auto done = store->export_blob(h, target, mode);
    if (!copies) {
      EXPECT_TRUE(done) << "a link needs no space";
      continue;
    }
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().long_form().find("No space left on device"), std::string::npos) << done.error().long_form();
    EXPECT_EQ(read_plain(target), old_bytes);
    EXPECT_EQ(files_in(folder), 1u) << "a temporary was left";
  }
}

TEST_F(StoreFixture, ChangedReferencedFileIsNotServed) {
  Bytes data = random_bytes(10 * G, 5);
  fs::path src = dir / "photo.raw";
  write_plain(src, data);
  auto added = *store->add_file(src, AddMode::reference);

  // Edited in place with the old size and time put back: only the check of the bytes can tell.
  struct stat st;
  ASSERT_EQ(::stat(src.c_str(), &st), 0);
  {
    int fd = ::open(src.c_str(), O_WRONLY);
    char x = char(~data[7 * G + 3]);
    ASSERT_EQ(::pwrite(fd, &x, 1, off_t(7 * G + 3)), 1);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(fd, times);
    ::close(fd);
  }
  auto source = store->open_source(added.hash);
  ASSERT_TRUE(source);
  auto enc = encode_ranges(**source, GroupRanges::all(10));
  ASSERT_FALSE(enc);
  EXPECT_NE(enc.error().message().find("group 7"), std::string::npos) << enc.error().message();
  auto ex = store->export_blob(added.hash, dir / "copy.raw", ExportMode::copy);
  ASSERT_FALSE(ex);
  EXPECT_FALSE(fs::exists(dir / "copy.raw"));

  // A visible change (new size) makes the blob absent at once.
  Bytes other = random_bytes(3 * G, 6);
  write_plain(dir / "b.raw", other);
  auto b = *store->add_file(dir / "b.raw", AddMode::reference);
  write_plain(dir / "b.raw", other + "more");
  EXPECT_EQ(store->status(b.hash)->state, BlobStatus::State::absent);
  EXPECT_FALSE(store->open_source(b.hash));
}

// The store serves its own files without hashing them again, but not one an
// export linked elsewhere: that name may be made writable and edited.
TEST_F(StoreFixture, StoreFileLinkedOutIsCheckedWhenServed) {
  Bytes data = random_bytes(6 * G, 9);
  auto added = *store->add_bytes(data);
  EXPECT_TRUE((*store->open_source(added.hash))->trusted());
  const fs::path target = dir / "linked.bin";
  ASSERT_TRUE(store->export_blob(added.hash, target, ExportMode::reference));
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  {
    int fd = ::open(target.c_str(), O_WRONLY);
    char x = char(~data[4 * G + 9]);
    ASSERT_EQ(::pwrite(fd, &x, 1, off_t(4 * G + 9)), 1);
    ::close(fd);
  }
  auto source = store->open_source(added.hash);
  ASSERT_TRUE(source);
  EXPECT_FALSE((*source)->trusted());
  auto enc = encode_ranges(**source, GroupRanges::all(6));
  ASSERT_FALSE(enc);
  EXPECT_NE(enc.error().message().find("group 4"), std::string::npos) << enc.error().message();
}

TEST_F(StoreFixture, PartialBlobSurvivesReopenAndResumes) {
  Bytes data = random_bytes(40 * G + 999, 8);
  MemoryBlobSource src(make_outboard(data), data);
  const ObjectId h = src.root();
  {
    auto partial = *store->open_partial(h, data.size());
    GroupRanges first;
    first.add(0, 10);
    first.add(30, 35);
    receive(src, *partial, first);
    // Dropping the last handle records what arrived.
  }
  store.reset();
  store = open(dir / "store");
  auto st = *store->status(h);
  EXPECT_EQ(st.state, BlobStatus::State::partial);
  EXPECT_EQ(st.size, data.size());
  EXPECT_EQ(st.held.ranges(), (std::vector<GroupRange>{{0, 10}, {30, 35}}));
  EXPECT_EQ(st.held_bytes, 15 * G);
  EXPECT_FALSE(store->export_blob(h, dir / "early.bin", ExportMode::copy));

  auto partial = *store->open_partial(h, data.size());
  EXPECT_FALSE(*partial->finish());
  GroupRanges rest = partial->missing();
  EXPECT_EQ(rest.count(), 41u - 15u);
  receive(src, *partial, rest);
  ASSERT_TRUE(*partial->finish());
  EXPECT_TRUE(store->status(h)->complete());
  ASSERT_TRUE(store->export_blob(h, dir / "whole.bin", ExportMode::copy));
  EXPECT_EQ(read_plain(dir / "whole.bin"), data);
  // A complete blob serves the same response as the in-memory one.
  auto served = store->open_source(h);
  ASSERT_TRUE(served);
  EXPECT_EQ(*encode_ranges(**served, GroupRanges::all(41)), *encode_ranges(src, GroupRanges::all(41)));
  // Another size for the same hash is refused.
  auto other = store->open_partial(hash_bytes("x"), 5);
  ASSERT_TRUE(other);
  EXPECT_FALSE(store->open_partial(hash_bytes("x"), 6));
}

// A store that flushes nothing (one that lives for one run) holds, resumes,
// serves, exports and removes blobs as a durable one does.
TEST(BlobStoreNotDurable, KeepsAndServesBlobsAlike) {
  testkit::TempDir dir;
  BlobStoreOptions opts;
  opts.durable = false;
  auto store = *open_blob_store(dir / "store", opts);
  const Bytes small = random_bytes(5000, 3);
  write_plain(dir / "small.bin", small);
  auto added = store->add_file(dir / "small.bin", AddMode::copy);
  ASSERT_TRUE(added) << added.error().long_form();
  ASSERT_TRUE(store->export_blob(added->hash, dir / "small.out", ExportMode::copy));
  EXPECT_EQ(read_plain(dir / "small.out"), small);

  const Bytes data = random_bytes(20 * G + 17, 4);
  MemoryBlobSource src(make_outboard(data), data);
  {
    auto partial = *store->open_partial(src.root(), data.size());
    GroupRanges first;
    first.add(0, 8);
    receive(src, *partial, first);
  }
  store.reset();
  store = *open_blob_store(dir / "store", opts);
  EXPECT_EQ(store->status(src.root())->held.ranges(), (std::vector<GroupRange>{{0, 8}}));
  auto partial = *store->open_partial(src.root(), data.size());
  receive(src, *partial, partial->missing());
  ASSERT_TRUE(*partial->finish());
  auto served = store->open_source(src.root());
  ASSERT_TRUE(served);
  EXPECT_EQ(*encode_ranges(**served, GroupRanges::all(21)), *encode_ranges(src, GroupRanges::all(21)));
  ASSERT_TRUE(store->export_blob(src.root(), dir / "whole.out", ExportMode::copy));
  EXPECT_EQ(read_plain(dir / "whole.out"), data);
  ASSERT_TRUE(store->remove(src.root()));
  EXPECT_EQ(store->status(src.root())->state, BlobStatus::State::absent);
}

// A store whose records live in memory (one never opened again) receives,
// serves and exports blobs as the others do, writes no record file, and
// holds nothing once it is opened again.
TEST(BlobStoreRecordsInMemory, KeepsServesAndForgets) {
  testkit::TempDir dir;
  BlobStoreOptions opts;
  opts.durable = false;
  opts.records_on_disk = false;
  auto store = *open_blob_store(dir / "store", opts);
  const Bytes data = random_bytes(20 * G + 17, 5);
  MemoryBlobSource src(make_outboard(data), data);
  {
    auto partial = *store->open_partial(src.root(), data.size());
    GroupRanges first;
    first.add(0, 8);
    receive(src, *partial, first);
  }
  EXPECT_EQ(store->status(src.root())->held.ranges(), (std::vector<GroupRange>{{0, 8}}));
  auto partial = *store->open_partial(src.root(), data.size());
  receive(src, *partial, partial->missing());
  ASSERT_TRUE(*partial->finish());
  EXPECT_TRUE(store->status(src.root())->complete());
  auto served = store->open_source(src.root());
  ASSERT_TRUE(served);
  EXPECT_EQ(*encode_ranges(**served, GroupRanges::all(21)), *encode_ranges(src, GroupRanges::all(21)));
  ASSERT_TRUE(store->export_blob(src.root(), dir / "whole.out", ExportMode::reference));
  EXPECT_EQ(read_plain(dir / "whole.out"), data);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "store" / "meta"));
  served->reset();
  partial.reset();
  store.reset();
  store = *open_blob_store(dir / "store", opts);
  EXPECT_EQ(store->status(src.root())->state, BlobStatus::State::absent);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "store" / "data"));
  EXPECT_EQ(read_plain(dir / "whole.out"), data);
}

TEST_F(StoreFixture, FullDiskFailsCleanly) {
  BlobStoreOptions opts;
  opts.reserve = [](int, uint64_t len) -> Result<> {
    if (len > 1000) return std::unexpected(Error::from_errno(ENOSPC).context("cannot reserve", ErrorKind::io));
    return {};
  };
  store.reset();
  store = open(dir / "store", opts);
  const ObjectId h = hash_bytes("big");
  auto p = store->open_partial(h, 50 * G);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().long_form().find("No space left on device"), std::string::npos) << p.error().long_form();
  EXPECT_EQ(store->status(h)->state, BlobStatus::State::absent);
  write_plain(dir / "big.bin", random_bytes(5 * G, 1));
  EXPECT_FALSE(store->add_file(dir / "big.bin", AddMode::copy));
  EXPECT_EQ(files_in(store->root() / "data"), 0u);
  EXPECT_EQ(files_in(store->root() / "meta"), 0u);
  EXPECT_EQ(files_in(store->root() / "outboard"), 0u);
}

// Runs in a child with a 1 MiB file size limit, which fails a reservation the way a full disk does.
[[noreturn]] void reserve_past_limit(const fs::path& root) {
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim;
  lim.rlim_cur = lim.rlim_max = 1 << 20;
  ::setrlimit(RLIMIT_FSIZE, &lim);
  auto store = open_blob_store(root);
  if (!store) ::_exit(2);
  auto big = (*store)->open_partial(hash_bytes("big"), 64 << 20);
  bool clean = !big && (*store)->status(hash_bytes("big"))->state == BlobStatus::State::absent &&
               files_in(root / "data") == 0;
  auto small = (*store)->open_partial(hash_bytes("small"), 1000);
  ::_exit(clean && small ? 0 : 1);
}

TEST(BlobStoreDisk, ReservationFailsPastTheLimit) {
  testkit::TempDir dir;
  EXPECT_EXIT(reserve_past_limit(dir / "store"), ::testing::ExitedWithCode(0), "");
}

// How a child that received 12 groups ends before it exits without cleaning up.
enum class Ending {
  flushed,     // it flushed after the first 8 itself
  background,  // the store synced in the background after 8, and the child waited for the record
  shut_down,   // the store was shut down after all 12
};

[[noreturn]] void crash_midway(const fs::path& root, const Bytes& data, Ending ending) {
  BlobStoreOptions opts;
  opts.flush_every = ending == Ending::background ? 8 * G : uint64_t{1} << 40;
  auto store = *open_blob_store(root, opts);
  MemoryBlobSource src(make_outboard(data), data);
  auto partial = *store->open_partial(src.root(), data.size());
  GroupRanges first, second;
  first.add(0, 8);
  second.add(8, 12);
  receive(src, *partial, first);
  if (ending == Ending::flushed && !partial->flush()) ::_exit(1);
  receive(src, *partial, second);
  const fs::path meta = root / "meta" / (src.root().hex() + ".meta");
  for (int i = 0; ending == Ending::background && read_plain(meta).find("held 0-") == std::string::npos; ++i) {
    if (i == 500) ::_exit(2);
    ::usleep(10000);
  }
  if (ending == Ending::shut_down && !store->shutdown()) ::_exit(1);
  ::_exit(0);
}

TEST(BlobStoreCrash, EveryGroupWrittenCountsAfterACrash) {
  Bytes data = random_bytes(20 * G + 5, 12);
  MemoryBlobSource src(make_outboard(data), data);
  // The groups held after the crash: [0, low..high). Those past the last
  // record are found again in the files, however the child ended.
  struct Case {
    Ending ending;
    uint64_t low, high;
  };
  for (auto [ending, low, high] : {Case{Ending::flushed, 12, 12}, Case{Ending::background, 12, 12},
                                   Case{Ending::shut_down, 12, 12}}) {
    SCOPED_TRACE(int(ending));
    testkit::TempDir dir;
    EXPECT_EXIT(crash_midway(dir / "store", data, ending), ::testing::ExitedWithCode(0), "");
    auto store = *open_blob_store(dir / "store");
    auto st = *store->status(src.root());
    EXPECT_EQ(st.state, BlobStatus::State::partial);
    ASSERT_EQ(st.held.ranges().size(), 1u);
    EXPECT_EQ(st.held.ranges()[0].begin, 0u);
    EXPECT_GE(st.held.ranges()[0].end, low);
    EXPECT_LE(st.held.ranges()[0].end, high);
    auto partial = *store->open_partial(src.root(), data.size());
    receive(src, *partial, partial->missing());
    ASSERT_TRUE(*partial->finish());
    ASSERT_TRUE(store->export_blob(src.root(), dir / "whole.bin", ExportMode::copy));
    EXPECT_EQ(read_plain(dir / "whole.bin"), data);
    // The outboard built from the chaining values kept across the crash is the hashed one.
    EXPECT_EQ(read_plain(store->root() / "outboard" / (src.root().hex() + ".obao")), make_outboard(data).pairs);
    EXPECT_FALSE(fs::exists(store->root() / "data" / (src.root().hex() + ".cvs")));
  }
}

GroupRanges groups_of(std::initializer_list<GroupRange> ranges) {
  GroupRanges out;
  for (auto r : ranges) out.add(r.begin, r.end);
  return out;
}

// A process that receives `recorded` and flushes, then receives `unrecorded`
// and is killed before anything records those.
[[noreturn]] void killed_after(const fs::path& root, const Bytes& data, const GroupRanges& recorded,
                               const GroupRanges& unrecorded) {
  BlobStoreOptions opts;
  opts.flush_every = uint64_t{1} << 40;
  auto store = *open_blob_store(root, opts);
  MemoryBlobSource src(make_outboard(data), data);
  auto partial = *store->open_partial(src.root(), data.size());
  if (!recorded.empty()) receive(src, *partial, recorded);
  if (!partial->flush()) ::_exit(1);
  receive(src, *partial, unrecorded);
  ::raise(SIGKILL);
  ::_exit(1);
}

// Overwrites `len` bytes at `offset` of a file with `fill`, or flips one bit.
enum class Damage { zeros, flip };
void damage_file(const fs::path& p, uint64_t offset, uint64_t len, Damage how) {
  Bytes bytes = read_plain(p);
  ASSERT_LE(offset + len, bytes.size());
  for (uint64_t i = offset; i < offset + len; ++i) bytes[i] = how == Damage::zeros ? '\0' : char(bytes[i] ^ 0x10);
  write_plain(p, bytes);
}

// Groups that a killed process wrote after its last record count as held
// once their bytes hash to their kept chaining values; one that does not
// check (torn, never written, its value torn) stays missing, and the blob
// still completes and verifies.
TEST(BlobStoreCrash, GroupsPastTheRecordCountOnlyWhenTheyCheck) {
  const uint64_t groups = 21;  // the last one short
  const Bytes data = random_bytes(20 * G + 5, 31);
  MemoryBlobSource src(make_outboard(data), data);
  const ObjectId h = src.root();
  const GroupRanges recorded = groups_of({{0, 5}});
  const GroupRanges written = groups_of({{5, 12}, {20, 21}});
  struct Case {
    const char* what;
    std::string file;  // "data" or "cvs"
    uint64_t offset, len;
    Damage how;
    GroupRanges held;
  };
  const std::vector<Case> cases = {
      {"intact", "data", 0, 0, Damage::zeros, groups_of({{0, 12}, {20, 21}})},
      {"the second half of a group torn", "data", 7 * G + G / 2, G / 2, Damage::zeros,
       groups_of({{0, 7}, {8, 12}, {20, 21}})},
      {"a group of zeros whose value was written", "data", 9 * G, G, Damage::zeros,
       groups_of({{0, 9}, {10, 12}, {20, 21}})},
      {"one bit of a group changed", "data", 6 * G + 77, 1, Damage::flip, groups_of({{0, 6}, {7, 12}, {20, 21}})},
      {"the short last group changed", "data", 20 * G + 4, 1, Damage::flip, groups_of({{0, 12}})},
      {"half a chaining value torn", "cvs", 10 * 32 + 16, 16, Damage::zeros, groups_of({{0, 10}, {11, 12}, {20, 21}})},
      {"a chaining value never written", "cvs", 11 * 32, 32, Damage::zeros, groups_of({{0, 11}, {20, 21}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempDir dir;
    const fs::path root = dir / "store";
    EXPECT_EXIT(killed_after(root, data, recorded, written), ::testing::KilledBySignal(SIGKILL), "");
    if (c.len > 0) damage_file(root / "data" / (h.hex() + "." + c.file), c.offset, c.len, c.how);
    {
      // Seen by a status after the restart, before any fetch opens the blob.
      auto store = *open_blob_store(root);
      auto st = *store->status(h);
      EXPECT_EQ(st.state, BlobStatus::State::partial);
      EXPECT_EQ(st.held, c.held);
      EXPECT_EQ(st.held_bytes, blob_bytes_in(data.size(), c.held));
    }
    // Recorded, so that the next open has nothing to look at past the record.
    std::string held_line = "held";
    for (const auto& r : c.held.ranges()) held_line += " " + std::to_string(r.begin) + "-" + std::to_string(r.end);
    EXPECT_NE(read_plain(root / "meta" / (h.hex() + ".meta")).find(held_line + "\n"), std::string::npos);
    auto store = *open_blob_store(root);
    auto partial = *store->open_partial(h, data.size());
    EXPECT_EQ(partial->missing(), c.held.complement(groups));
    receive(src, *partial, partial->missing());
    ASSERT_TRUE(*partial->finish());
    ASSERT_TRUE(store->export_blob(h, dir / "whole.bin", ExportMode::copy));
    EXPECT_EQ(read_plain(dir / "whole.bin"), data);
    EXPECT_EQ(read_plain(root / "outboard" / (h.hex() + ".obao")), src.outboard().pairs);
  }
}

// A blob of one group keeps no chaining values: its bytes count when they hash to the blob's hash.
TEST(BlobStoreCrash, TheOneGroupOfASmallBlobCountsWhenItHashesToTheBlob) {
  const Bytes data = random_bytes(5000, 32);
  MemoryBlobSource src(make_outboard(data), data);
  const ObjectId h = src.root();
  for (bool torn : {false, true}) {
    SCOPED_TRACE(torn ? "torn" : "intact");
    testkit::TempDir dir;
    const fs::path root = dir / "store";
    EXPECT_EXIT(killed_after(root, data, {}, GroupRanges::all(1)), ::testing::KilledBySignal(SIGKILL), "");
    if (torn) damage_file(root / "data" / (h.hex() + ".data"), 2500, 2500, Damage::zeros);
    auto store = *open_blob_store(root);
    auto partial = *store->open_partial(h, data.size());
    EXPECT_EQ(partial->missing().empty(), !torn);
    if (torn) receive(src, *partial, partial->missing());
    ASSERT_TRUE(*partial->finish());
    ASSERT_TRUE(store->export_blob(h, dir / "whole.bin", ExportMode::copy));
    EXPECT_EQ(read_plain(dir / "whole.bin"), data);
  }
}

// The files of a partial blob as stores have always laid them out: the
// record, the data in place and 32 bytes of chaining value per group (zeros
// where none arrived). It opens, finds the groups past its record and resumes.
TEST(BlobStoreCrash, AStoreLaidOutBeforeResumes) {
  testkit::TempDir dir;
  const fs::path root = dir / "store";
  const Bytes data = random_bytes(12 * G + 100, 33);
  MemoryBlobSource src(make_outboard(data), data);
  const ObjectId h = src.root();
  const uint64_t groups = 13;
  Bytes bytes(data.size(), '\0'), cvs(groups * 32, '\0');
  for (uint64_t g : {0, 1, 2, 6, 7, 8}) {
    const uint64_t len = blob_group_len(data.size(), g);
    std::memcpy(bytes.data() + g * G, data.data() + g * G, len);
    auto cv = blob_group_cv(reinterpret_cast<const uint8_t*>(data.data()) + g * G, len, g);
    std::memcpy(cvs.data() + g * 32, cv.data(), 32);
  }
  fs::create_directories(root / "meta");
  fs::create_directories(root / "data");
  write_plain(root / "meta" / (h.hex() + ".meta"),
              "holvan-blob 1\nsize " + std::to_string(data.size()) + "\nstate partial\nheld 0-3\n");
  write_plain(root / "data" / (h.hex() + ".data"), bytes);
  write_plain(root / "data" / (h.hex() + ".cvs"), cvs);

  auto store = *open_blob_store(root);
  EXPECT_EQ(store->status(h)->held, groups_of({{0, 3}, {6, 9}}));
  auto partial = *store->open_partial(h, data.size());
  EXPECT_EQ(partial->missing(), groups_of({{3, 6}, {9, 13}}));
  receive(src, *partial, partial->missing());
  ASSERT_TRUE(*partial->finish());
  ASSERT_TRUE(store->export_blob(h, dir / "whole.bin", ExportMode::copy));
  EXPECT_EQ(read_plain(dir / "whole.bin"), data);
}

TEST_F(StoreFixture, OneProcessAtATimeAndLeftoversSwept) {
  auto second = open_blob_store(dir / "store");
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("in use"), std::string::npos);
  auto added = *store->add_bytes("kept");
  store.reset();
  const fs::path root = dir / "store";
  write_plain(root / "data" / "add.data.part1-1", "x");
  write_plain(root / "data" / (hash_bytes("orphan").hex() + ".data"), "x");
  write_plain(root / "meta" / (hash_bytes("y").hex() + ".tmp77"), "x");
  store = open(root);
  EXPECT_EQ(files_in(root / "data"), 1u);
  EXPECT_EQ(files_in(root / "meta"), 1u);
  EXPECT_TRUE(store->status(added.hash)->complete());
}

}  // namespace
