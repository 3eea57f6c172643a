/*
 * Tests the transfer of hashed blobs between two stores over in-memory streams that can be cut or
 * corrupted. A Connection runs a provider thread that reads requests from one Pipe and writes
 * answers to another, while the test calls request_blob_size or fetch_blob on the other ends. The
 * requester's store keeps its verified groups between connections, so a test can spoil one answer,
 * open a new Connection and check that the rest is fetched. Wrappers around the answer source flip
 * a byte or count what is read.
 */
#include "blobs/blob_transfer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "atomic_file.hpp"
#include "random_bytes.hpp"
#include "temp_dir.hpp"

using namespace holvan;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t G = kBlobGroupLen;

using testkit::random_bytes;

// One direction of an in-memory stream with a small buffer. After `budget`
// bytes it is cut: the reader sees the end, the writer an error.
class Pipe {
 public:
  explicit Pipe(uint64_t budget = UINT64_MAX) : budget_(budget) {}

  // Bytes go in one at a time, so a cut falls exactly at the budget, even in the middle of a call.
  // Waiting on a full buffer gives up the lock, which lets the reader drain it.
  Result<> write(BytesView bytes) {
    std::unique_lock l(mu_);
    for (char c : bytes) {
      cv_.wait(l, [&] { return buf_.size() < kCap || closed_; });
      if (closed_) return fail("the stream was closed", ErrorKind::io);
      // The cut comes only when one more byte is offered. With a budget of 10, a write of 10 bytes
      // succeeds, and the 11th byte closes the pipe and wakes a waiting reader.
      if (budget_ == 0) {
        closed_ = true;
        cv_.notify_all();
        return fail("the connection dropped", ErrorKind::io);
      }
      --budget_;
      buf_.push_back(c);
      cv_.notify_all();
    }
    return {};
  }
  // Blocks until there is a byte or the pipe is closed, then takes what is buffered, up to `cap`.
  // A closed pipe still hands out its remaining bytes first, so with a nonzero `cap` a result of 0
  // means the end.
  Result<size_t> read(char* out, size_t cap) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !buf_.empty() || closed_; });
    size_t n = 0;
    while (n < cap && !buf_.empty()) {
      out[n++] = buf_.front();
      buf_.pop_front();
    }
    cv_.notify_all();
    return n;
  }
  // Wakes both sides: a blocked writer fails, and a blocked reader gets 0. A second call changes
  // nothing.
  void close() {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  // A writer this far ahead has to wait, so an answer longer than this needs a reader running at
  // the same time.
  static constexpr size_t kCap = 64 << 10;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<char> buf_;
  bool closed_ = false;
  uint64_t budget_;
};

struct PipeIn : ByteSource {
  Pipe& p;
  explicit PipeIn(Pipe& pipe) : p(pipe) {}
  Result<size_t> read(char* buf, size_t cap) override { return p.read(buf, cap); }
};
struct PipeOut : ByteSink {
  Pipe& p;
  explicit PipeOut(Pipe& pipe) : p(pipe) {}
  Result<> write(BytesView b) override { return p.write(b); }
};

// Flips one byte of what passes at a given position.
struct Corrupting : ByteSource {
  ByteSource& in;
  uint64_t at, pos = 0;
  Corrupting(ByteSource& i, uint64_t where) : in(i), at(where) {}
  Result<size_t> read(char* buf, size_t cap) override {
    size_t n = HV_TRY(in.read(buf, cap));
    // `at` counts from the start of the stream, across reads. With `at` 100, 96 bytes already
    // passed and 8 just read, buf[4] is changed.
    if (at >= pos && at < pos + n) buf[at - pos] ^= 0x20;
    pos += n;
    return n;
  }
};

// A provider thread serving `store` over a fresh pair of pipes.
struct Connection {
  Pipe requests;
  Pipe answers;
  PipeIn req_in{requests}, ans_in{answers};
  PipeOut req_out{requests}, ans_out{answers};
  // Declared last, so that the thread starts after the pipes and adapters it uses exist and is
  // joined before they are destroyed.
  std::jthread provider;
  // The budget limits the answers only; requests pass uncut. The thread closes the answer pipe
  // when serving ends, since the requester would otherwise wait for bytes that never come.
  Connection(BlobStore& store, uint64_t budget, std::function<bool(const BlobRequest&)> allow = {})
      : answers(budget), provider([this, &store, allow] {
          (void)serve_blob_stream(store, req_in, ans_out, allow);
          answers.close();
        }) {}
  // The provider may be blocked reading a request or writing an answer. Closing both pipes first
  // releases it, or the join that follows would not return.
  ~Connection() {
    requests.close();
    answers.close();
  }
};

struct TransferFixture : ::testing::Test {
  // Declared before the stores, so the directory is removed after the fixture has let go of them.
  testkit::TempDir dir;
  std::shared_ptr<BlobStore> provider = *open_blob_store(dir / "provider");
  std::shared_ptr<BlobStore> requester = *open_blob_store(dir / "requester");
};

// Fetches each blob over a series of connections with random budgets until one succeeds. Counting
// how often each group is newly stored shows that resuming neither loses nor repeats a group.
TEST_F(TransferFixture, CutAtRandomPointsThenResume) {
  for (uint64_t size : {uint64_t{0}, uint64_t{700}, 3 * G, 150 * G + 4321}) {
    SCOPED_TRACE("size " + std::to_string(size));
    Bytes data = random_bytes(size, size);
    const ObjectId h = provider->add_bytes(data)->hash;
    const uint64_t groups = blob_group_count(size);
    std::map<uint64_t, int> stored;  // group -> times stored
    std::mt19937_64 rng(size + 1);
    int attempts = 0;
    for (;;) {
      // The number of rounds is random, so this limit turns a transfer that makes no progress into
      // a failure instead of an endless loop.
      ASSERT_LT(++attempts, 200);
      // From 1 byte up to a quarter of the blob plus 2 * G, shared by the size proof and the
      // groups. For 150 * G + 4321 that is at most 39.5 * G + 1080, too little for the whole blob.
      uint64_t budget = rng() % (size / 4 + 2 * G) + 1;
      Connection c(*provider, budget);
      auto proven = request_blob_size(h, c.ans_in, c.req_out);
      if (!proven) continue;  // cut during the size proof
      ASSERT_EQ(*proven, size);
      uint64_t before = requester->status(h)->held_bytes;
      auto partial = *requester->open_partial(h, size);
      // The complement of what is missing is what is held. It is taken before the fetch, so that
      // the groups gained by this attempt can be told from older ones.
      GroupRanges before_held = partial->missing().complement(groups);
      auto r = fetch_blob(*requester, h, size, c.ans_in, c.req_out);
      GroupRanges after = partial->missing().complement(groups);
      for (const auto& rg : after.ranges())
        for (uint64_t g = rg.begin; g < rg.end; ++g)
          if (!before_held.contains(g)) ++stored[g];
      EXPECT_GE(requester->status(h)->held_bytes, before);
      if (r) break;
      // A cut has to be reported as a stream that ended, not as a group that failed its check.
      EXPECT_NE(r.error().message().find("ended"), std::string::npos) << r.error().long_form();
    }
    // No budget covers much more than a quarter of the large blob, so finishing it within two
    // attempts would mean that the cuts had no effect.
    EXPECT_GT(attempts, size > 10 * G ? 2 : 0);
    // An empty blob counts as one group, so it too must appear here once.
    EXPECT_EQ(stored.size(), groups);
    for (const auto& [g, times] : stored) EXPECT_EQ(times, 1) << "group " << g;
    ASSERT_TRUE(requester->status(h)->complete());
    ASSERT_TRUE(requester->export_blob(h, dir / "got.bin", ExportMode::copy));
    EXPECT_EQ(*read_file(dir / "got.bin"), data);
    fs::remove(dir / "got.bin");
  }
}

// Counts what the requester reads.
struct CountingIn : ByteSource {
  ByteSource& in;
  uint64_t read_bytes = 0;
  explicit CountingIn(ByteSource& i) : in(i) {}
  Result<size_t> read(char* buf, size_t cap) override {
    size_t n = HV_TRY(in.read(buf, cap));
    read_bytes += n;
    return n;
  }
};

// The proof is every byte of the answer that is not a group's: what was read
// less the answer's head (status and size) and the group bytes.
TEST_F(TransferFixture, ProofCountsThePairsRead) {
  struct Case {
    uint64_t size;
    uint64_t held_before;  // group bytes a cut first fetch left behind (0: none)
  } cases[] = {{0, 0}, {1, 0}, {G, 0}, {G + 1, 0}, {7 * G + 5, 0}, {200 * G + 17, 0}, {200 * G + 17, 90 * G}};
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + ", held " + std::to_string(c.held_before));
    // The last two cases have the same size and seed, hence the same hash. With a store for each
    // case, the blob completed by one is not already there for the next.
    testkit::TempDir here;
    auto store = *open_blob_store(here / "requester");
    const ObjectId h = provider->add_bytes(random_bytes(c.size, c.size + 3))->hash;
    if (c.held_before > 0) {
      // Cut after the head and a little more than the groups wanted.
      Connection cut(*provider, 9 + c.held_before + 40 * kBlobPairLen);
      (void)fetch_blob(*store, h, c.size, cut.ans_in, cut.req_out);
      // Confirms that the cut fell where the case needs it: some groups stored, but not all.
      ASSERT_FALSE(store->status(h)->complete());
      ASSERT_GT(store->status(h)->held_bytes, 0u);
    }
    const uint64_t held = store->status(h)->held_bytes;
    Connection conn(*provider, UINT64_MAX);
    CountingIn in(conn.ans_in);
    auto r = fetch_blob(*store, h, c.size, in, conn.req_out);
    ASSERT_TRUE(r) << r.error().long_form();
    EXPECT_EQ(r->received, c.size - held);
    EXPECT_EQ(r->proof, in.read_bytes - 9 - r->received);
    // A whole blob from nothing carries every pair of its tree once.
    if (held == 0) {
      // For 200 * G + 17 there are 201 groups, so a binary tree over them has 200 parents and as
      // many pairs.
      EXPECT_EQ(r->proof, blob_outboard_len(c.size));
    }
  }
}

TEST_F(TransferFixture, LyingProviderIsCaughtAtTheBadGroup) {
  const uint64_t size = 30 * G + 5;
  Bytes data = random_bytes(size, 77);
  const ObjectId h = provider->add_bytes(data)->hash;
  // Where group 12's bytes lie in the answer: the answer head, then the walk.
  auto src = *provider->open_source(h);
  Bytes stream = *encode_ranges(*src, GroupRanges::all(31));
  uint64_t end12 = 0;
  RangeDecoder probe(h, size, GroupRanges::all(31));
  // Feeding single bytes makes the position at which a group is delivered the exact end of its
  // bytes. Once end12 is set, the loop stops.
  for (size_t i = 0; i < stream.size() && !end12; ++i)
    (void)probe.feed(stream.substr(i, 1), [&](const VerifiedGroup& g) -> Result<> {
      if (g.index() == 12) end12 = i + 1;
      return {};
    });
  ASSERT_GT(end12, 0u);
  {
    Connection c(*provider, UINT64_MAX);
    // Hits the last byte of group 12: 9 bytes of answer head, then offset end12 - 1 in the encoded
    // stream.
    Corrupting bad(c.ans_in, 9 + end12 - 1);
    uint64_t progress_calls = 0;
    auto r = fetch_blob(*requester, h, size, bad, c.req_out, [&](uint64_t) { ++progress_calls; });
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("group 12 does not match"), std::string::npos) << r.error().long_form();
    // Groups 0 to 11 came before the bad one, with one call each, and they stay stored although
    // the fetch failed.
    EXPECT_EQ(progress_calls, 12u);
    auto st = *requester->status(h);
    EXPECT_EQ(st.state, BlobStatus::State::partial);
    EXPECT_EQ(st.held.ranges(), (std::vector<GroupRange>{{0, 12}}));
  }
  // An honest provider finishes it from there.
  Connection c(*provider, UINT64_MAX);
  auto r = fetch_blob(*requester, h, size, c.ans_in, c.req_out);
  ASSERT_TRUE(r) << r.error().long_form();
  EXPECT_EQ(r->groups, 31u - 12u);
  EXPECT_TRUE(requester->status(h)->complete());
}

// Two fetches of one blob at once share its partial data and both end with the whole blob.
TEST_F(TransferFixture, ConcurrentFetchesOfOneBlob) {
  const uint64_t size = 200 * G + 17;
  Bytes data = random_bytes(size, 21);
  const ObjectId h = provider->add_bytes(data)->hash;
  std::atomic<uint64_t> stored{0};
  auto run = [&] {
    Connection c(*provider, UINT64_MAX);
    auto r = fetch_blob(*requester, h, size, c.ans_in, c.req_out);
    EXPECT_TRUE(r) << r.error().long_form();
    // A failed EXPECT_TRUE does not leave the function, so the result is tested again before it is
    // used.
    if (r) stored += r->groups;
  };
  {
    // Both threads are joined at the end of this block, so the total below is final.
    std::jthread a(run), b(run);
  }
  // A group that both received is stored once.
  EXPECT_EQ(stored.load(), blob_group_count(size));
  ASSERT_TRUE(requester->status(h)->complete());
  ASSERT_TRUE(requester->export_blob(h, dir / "got.bin", ExportMode::copy));
  EXPECT_EQ(*read_file(dir / "got.bin"), data);
}

TEST_F(TransferFixture, LyingSizeIsRefused) {
  Bytes data = random_bytes(5 * G + 100, 3);
  const ObjectId h = provider->add_bytes(data)->hash;
  auto src = *provider->open_source(h);
  Bytes proof = *encode_size_proof(*src);
  // The first two lies keep the count of 6 groups and change only the length of the last; 4 * G
  // also changes the shape of the tree.
  for (uint64_t lie : {uint64_t(data.size() - 1), uint64_t(data.size() + 1), uint64_t(4 * G)}) {
    // One status byte goes ahead of the proof, so the size field lies in bytes 1 to 8 of the
    // answer. It is overwritten lowest byte first, while the rest of the proof stays genuine.
    Bytes answer(1, '\0');
    answer += proof;
    for (int i = 0; i < 8; ++i) answer[1 + i] = char(uint8_t(lie >> (8 * i)));
    struct Canned : ByteSource {
      Bytes b;
      size_t at = 0;
      Result<size_t> read(char* out, size_t cap) override {
        // Gives 0 once the answer is used up, so a reader that wants more bytes for the false size
        // sees the end instead of blocking.
        size_t n = std::min(cap, b.size() - at);
        std::memcpy(out, b.data() + at, n);
        at += n;
        return n;
      }
    } in;
    in.b = answer;
    struct Null : ByteSink {
      Result<> write(BytesView) override { return {}; }
    } out;
    auto r = request_blob_size(h, in, out);
    EXPECT_FALSE(r) << "lie " << lie;
  }
}

TEST_F(TransferFixture, RefusedAndMissingBlobs) {
  const ObjectId h = provider->add_bytes(random_bytes(3 * G, 1))->hash;
  {
    Connection c(*provider, UINT64_MAX, [](const BlobRequest&) { return false; });
    auto r = request_blob_size(h, c.ans_in, c.req_out);
    ASSERT_FALSE(r);
    // Leaving out the first letter lets the message start with either case.
    EXPECT_NE(r.error().message().find("ermission"), std::string::npos);
  }
  Connection c(*provider, UINT64_MAX);
  // This hash belongs to no blob in the provider's store, and the error kind must tell that apart
  // from a refusal.
  auto r = request_blob_size(hash_bytes("nothing"), c.ans_in, c.req_out);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::not_found));
  // The stream stays usable after a refusal.
  EXPECT_EQ(*request_blob_size(h, c.ans_in, c.req_out), 3 * G);
}

}  // namespace
