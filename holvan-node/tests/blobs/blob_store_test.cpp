#include "blobs/blob_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "atomic_file.hpp"
#include "random_bytes.hpp"
#include "temp_dir.hpp"

using namespace holvan;
namespace fs = std::filesystem;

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

// How a child that received 12 groups ends before it dies without cleaning up.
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

TEST(BlobStoreCrash, OnlySyncedGroupsCountAfterACrash) {
  Bytes data = random_bytes(20 * G + 5, 12);
  MemoryBlobSource src(make_outboard(data), data);
  // The groups held after the crash: [0, low..high).
  struct Case {
    Ending ending;
    uint64_t low, high;
  };
  for (auto [ending, low, high] : {Case{Ending::flushed, 8, 8}, Case{Ending::background, 8, 12},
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
