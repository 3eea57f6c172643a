/*
 * Checks how length-prefixed frames are read and written, and how the JSON requests and push
 * headers they carry are parsed. The stream tests feed bytes into a FedStream while the read runs
 * as a coroutine on an AsyncRunner, and a Reading ties together the stream, a clock moved by hand
 * and the future result. Deadlines pass only when a test advances that clock, so limits of over an
 * hour are checked at once, but the alarm must be armed before the clock is moved. The parsing
 * tests need no stream: they hand whole texts to the readers and compare the ids and members that
 * come out.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <cctype>

#include <cstdio>
#include <deque>
#include <mutex>

#include "apps/imara/raw_tiles.hpp"
#include "async_test_util.hpp"
#include "json_text.hpp"
#include "sync/frames.hpp"
#include "sync/watcher.hpp"

using namespace holvan;
using holvan::testing::AsyncRunner;
using holvan::testing::eventually;

namespace {

// One direction of a stream, fed by the test: reads wait for bytes that
// have not come yet, and end with a failure once the feed is closed.
class FedStream final : public PeerStream {
 public:
  void feed(BytesView bytes) {
    {
      std::lock_guard lock(mu_);
      in_.append(bytes);
    }
    more_.notify();
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    more_.notify();
  }
  // Bytes the reader asked for and has not had yet.
  size_t taken() {
    std::lock_guard lock(mu_);
    return taken_;
  }
  Bytes written() {
    std::lock_guard lock(mu_);
    return out_;
  }

  // Gives all the bytes asked for or none, and loops because a wake-up may bring too few. The
  // Deadline is ignored, so a slow frame can only be ended by the clock handed to the frame
  // reader.
  asio::awaitable<Result<void>> read_exact(std::span<uint8_t> out, Deadline) override {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (in_.size() >= out.size()) {
          std::copy_n(in_.begin(), out.size(), reinterpret_cast<char*>(out.data()));
          in_.erase(0, out.size());
          taken_ += out.size();
          co_return Result<void>{};
        }
        // Looked at after the bytes, so what was fed before close() can still be read. With a
        // header for 10 bytes, "abc" and a close, the header read succeeds and only the payload
        // read fails.
        if (closed_) co_return fail("stream ended");
      }
      // Waits outside the lock's scope: holding the mutex here would block feed() and close(), the
      // two calls that can end the wait.
      co_await more_.wait();
    }
  }
  asio::awaitable<Result<size_t>> read_some(std::span<uint8_t>, Deadline) override { co_return fail("unused"); }
  asio::awaitable<Result<void>> write_all(BytesView data, Deadline) override {
    std::lock_guard lock(mu_);
    // Written bytes go to their own buffer and never come back through read_exact; a test that
    // wants them read must feed written() to a stream.
    out_.append(data);
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> finish() override { co_return Result<void>{}; }
  asio::awaitable<Result<void>> stopped(Deadline) override { co_return Result<void>{}; }
  void stop(uint64_t) override {}

 private:
  std::mutex mu_;
  Bytes in_;
  Bytes out_;
  // Running total of bytes read_exact has handed out, the 4 header bytes included.
  size_t taken_ = 0;
  bool closed_ = false;
  Notifier more_;
};

// The length goes out as four bytes, lowest first: 65537 is 0x00010001 and becomes 01 00 01 00.
Bytes header(uint32_t length) {
  return Bytes{static_cast<char>(length), static_cast<char>(length >> 8), static_cast<char>(length >> 16),
               static_cast<char>(length >> 24)};
}

// State of one read. The running coroutine uses the clock held here, so a read still waiting on it
// should be over before the Reading goes away.
struct Reading {
  std::shared_ptr<FedStream> stream = std::make_shared<FedStream>();
  ManualTaskClock clock;
  std::future<Result<Bytes>> result;
  void start(AsyncRunner& runner, uint32_t cap) {
    result = asio::co_spawn(runner.executor(), read_frame(stream, clock, cap), asio::use_future);
  }
  // Polls without blocking and leaves the result in place for get(). Needs start() first, as a
  // future with no shared state must not be waited on.
  bool done() { return result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }
};

TEST(Frames, LimitsAndDeadlines) {
  // The rows pin the payload's time at 30 s plus 1 s for each full 16384 bytes: 16383 bytes have
  // 30 s, 16384 have 31 s, and 67108864 have 4096 + 30 = 4126 s. A row that ends one millisecond
  // before its limit must still be waiting.
  struct Case {
    const char* what;
    uint32_t cap;
    uint32_t announced;
    uint32_t sent;            // payload bytes fed
    uint64_t wait_ms;         // clock moved after the bytes are in
    std::string error;        // empty: the frame arrives whole
  } cases[] = {
      {"empty frame", kMaxFramePayload, 0, 0, 0, ""},
      {"largest frame is accepted", kMaxFramePayload, kMaxFramePayload, 0, (4096 + 30) * 1000 - 1, "pending"},
      {"largest frame has 4126 s", kMaxFramePayload, kMaxFramePayload, 0, (4096 + 30) * 1000,
       "frame of 67108864 bytes too slow"},
      {"one byte over is refused before its payload", kMaxFramePayload, kMaxFramePayload + 1, 0, 0,
       "frame of 67108865 bytes refused"},
      {"16384 bytes have 31 s", kMaxFramePayload, 16384, 16383, 30000, "pending"},
      {"16384 bytes after 31 s", kMaxFramePayload, 16384, 16383, 31000, "frame of 16384 bytes too slow"},
      {"16383 bytes have 30 s", kMaxFramePayload, 16383, 16382, 30000, "frame of 16383 bytes too slow"},
      {"a whole payload in time", kMaxFramePayload, 3 << 20, 3 << 20, 0, ""},
      {"handshake cap", kHandshakeFramePayload, kHandshakeFramePayload + 1, 0, 0, "frame of 65537 bytes refused"},
      {"handshake cap itself", kHandshakeFramePayload, kHandshakeFramePayload, kHandshakeFramePayload, 0, ""},
      {"live push header cap", push_header_cap(false), kLivePushHeaderPayload + 1, 0, 0, "frame of 4097 bytes refused"},
      {"live push header cap itself", push_header_cap(false), kLivePushHeaderPayload, kLivePushHeaderPayload, 0, ""},
      {"approval push header cap", push_header_cap(true), kApprovePushHeaderPayload + 1, 0, 0,
       "frame of 25165825 bytes refused"},
  };
  AsyncRunner runner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new Reading for each row starts with its own clock and an empty stream, so a read left
    // over from one row cannot disturb the next.
    Reading r;
    r.start(runner, c.cap);
    Bytes payload(c.sent, 'p');
    r.stream->feed(header(c.announced) + payload);
    // Only an accepted frame with payload still to come has a deadline to wait for. A refused
    // frame never arms one, and a whole frame may be finished before a sleeper could be seen.
    if (c.announced <= c.cap && c.sent < c.announced) {
      // The payload's deadline is armed once the header is read.
      ASSERT_TRUE(eventually([&] { return r.clock.sleepers() == 1; }));
      r.clock.advance(c.wait_ms);
    }
    // "pending" is a marker of this table and not an error text: the time given has not run out,
    // so there must be no result yet.
    if (c.error == "pending") {
      EXPECT_EQ(r.clock.sleepers(), 1u);  // its deadline is still armed
      EXPECT_FALSE(r.done());
      r.stream->close();  // the read in the background ends with the stream
      // Waits for the coroutine to finish before the row's Reading, and the clock in it, is
      // destroyed.
      ASSERT_TRUE(eventually([&] { return r.done(); }));
      continue;
    }
    ASSERT_TRUE(eventually([&] { return r.done(); }));
    auto got = r.result.get();
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().long_form();
      EXPECT_EQ(got->size(), c.announced);
      EXPECT_EQ(*got, payload);
      EXPECT_EQ(r.clock.sleepers(), 0u);  // a deadline met leaves no alarm behind
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      // The 4 bytes are the header: the announced length alone must be enough to refuse the frame.
      if (c.announced > c.cap) {
        EXPECT_EQ(r.stream->taken(), 4u);  // no payload byte read
      }
      r.stream->close();
    }
  }
}

// The header alone is held to its limit; the payload then has its own time,
// counted from the header, so a frame may take longer than either limit.
TEST(Frames, AHeaderLimitLeavesThePayloadItsOwnTime) {
  AsyncRunner runner;
  // The result has two layers: the outer one is empty when no header came within 30000 ms, and the
  // inner one holds the payload or the frame's error.
  auto within = [&](Reading& r) {
    return asio::co_spawn(runner.executor(), read_frame_within(r.stream, r.clock, 30000, kMaxFramePayload),
                          asio::use_future);
  };
  auto ready = [](auto& f) { return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; };
  {
    Reading r;
    auto got = within(r);
    ASSERT_TRUE(eventually([&] { return r.clock.sleepers() == 1; }));
    r.clock.advance(29999);
    EXPECT_FALSE(ready(got));
    r.clock.advance(1);
    ASSERT_TRUE(eventually([&] { return ready(got); }));
    EXPECT_FALSE(got.get()) << "no header in time: nothing";
    r.stream->close();  // ends the read left behind
  }
  {
    Reading r;
    auto got = within(r);
    ASSERT_TRUE(eventually([&] { return r.clock.sleepers() == 1; }));
    // Stops one millisecond short of the header's limit, so the header fed next is barely in time.
    r.clock.advance(29999);
    // Two read steps: once the first is taken, the payload's alarm (158 s) has replaced the header's.
    const Bytes payload(2u << 20, 'g');
    r.stream->feed(header(2u << 20) + payload.substr(0, 1u << 20));
    ASSERT_TRUE(eventually([&] { return r.stream->taken() == 4 + (1u << 20); }));
    EXPECT_EQ(r.clock.sleepers(), 1u);
    // The clock now stands at 129999 ms, far past the header's 30000, yet within the payload's own
    // limit of 29999 + 158000 = 187999 ms. Had the header's alarm stayed armed, the read would
    // have ended here.
    r.clock.advance(100000);
    EXPECT_FALSE(ready(got));
    r.stream->feed(payload.substr(1u << 20));
    ASSERT_TRUE(eventually([&] { return ready(got); }));
    auto frame = got.get();
    ASSERT_TRUE(frame);
    ASSERT_TRUE(*frame) << frame->error().long_form();
    EXPECT_EQ(**frame, payload);
  }
  {
    Reading r;
    auto got = within(r);
    r.stream->feed(header(kMaxFramePayload + 1));
    ASSERT_TRUE(eventually([&] { return ready(got); }));
    auto frame = got.get();
    // The header did come in time, so the outer layer is filled and the refusal is found in the
    // inner one.
    ASSERT_TRUE(frame);
    ASSERT_FALSE(*frame);
    EXPECT_EQ(frame->error().message(), "frame of 67108865 bytes refused");
  }
}

TEST(Frames, PayloadInPiecesAndAStreamThatEnds) {
  AsyncRunner runner;
  {
    Reading r;
    r.start(runner, kMaxFramePayload);
    const Bytes payload = "{\"request\":\"heads\"}";
    r.stream->feed(header(static_cast<uint32_t>(payload.size())));
    // Each byte wakes the reader, but read_exact hands nothing over until the full payload is in.
    for (char c : payload) r.stream->feed(BytesView(&c, 1));
    auto got = r.result.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, payload);
  }
  {
    Reading r;
    r.start(runner, kMaxFramePayload);
    r.stream->feed(header(10) + "abc");
    r.stream->close();
    auto got = r.result.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "stream ended");
  }
  {
    Reading r;
    r.start(runner, kMaxFramePayload);
    // Half a header. The length is passed explicitly because the second byte is zero and would end
    // a C string early.
    r.stream->feed(Bytes("\x01\x00", 2));
    r.stream->close();
    ASSERT_FALSE(r.result.get());
  }
}

TEST(Frames, WrittenFramesReadBack) {
  AsyncRunner runner;
  auto out = std::make_shared<FedStream>();
  // The empty payload makes a frame that is only a header, and 70000 does not fit in 16 bits, so
  // the third length byte is used as well.
  const std::vector<Bytes> payloads = {"", "x", Bytes(70000, 'y'), "refused: no such project on this device"};
  runner.run([&]() -> asio::awaitable<void> {
    // EXPECT and not ASSERT, since ASSERT leaves with a plain return, which a coroutine does not
    // allow.
    for (const auto& p : payloads) EXPECT_TRUE(co_await write_frame(*out, p));
  });
  Reading r;
  // All four frames lie in the stream back to back, so each read must stop exactly at its frame's
  // end for the next one to match.
  r.stream->feed(out->written());
  ManualTaskClock& clock = r.clock;
  runner.run([&]() -> asio::awaitable<void> {
    for (const auto& p : payloads) {
      auto got = co_await read_frame(r.stream, clock);
      EXPECT_TRUE(got && *got == p);
    }
  });
  EXPECT_EQ(out->written().substr(0, 4), header(0));
}

// Trailing spaces keep the JSON valid while bringing it to an exact size. The text must not be
// longer than `bytes`, as the subtraction is unsigned.
std::string padded(std::string_view text, size_t bytes) { return std::string(text) + std::string(bytes - text.size(), ' '); }

// Requests are read without building the whole value: the id lists come out
// as ids, and a request that carries no list is held to its own cap.
TEST(Frames, RequestsAreReadWithinWhatTheyCarry) {
  const ObjectId a = hash_bytes(std::string_view("a"));
  const ObjectId b = hash_bytes(std::string_view("b"));
  const std::string a_text = "\"" + hash_hex(a) + "\"";
  // The same id with its first character escaped.
  char escape[8];
  std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(hash_hex(b)[0]));
  const std::string b_escaped = "\"" + std::string(escape) + hash_hex(b).substr(1) + "\"";
  const size_t big = 8u << 20;
  struct Case {
    const char* what;
    std::string frame;
    std::string error;  // empty: read
    std::string op;
    // Ids expected from the top level of "have", in order. In the row of ids among others, the
    // number, "zz", null and the nested array are passed over, so the `a` inside that array is not
    // counted a second time.
    std::vector<ObjectId> have;
  } cases[] = {
      {"heads", R"({"boot":7,"op":"heads"})", "", "heads", {}},
      {"a small request at its cap", padded(R"({"op":"heads"})", kSmallRequestPayload), "", "heads", {}},
      {"one byte over", padded(R"({"op":"heads"})", kSmallRequestPayload + 1), "frame of 65537 bytes refused", "", {}},
      {"an op of a megabyte", R"({"op":")" + std::string(1u << 20, 'w') + "\"}", "frame of 1048585 bytes refused", "", {}},
      {"zeros as the have list", R"({"op":"watch","have":)" + testkit::repeated_json("[", "0", big, "]") + "}", "", "watch", {}},
      {"empty arrays as the have list", R"({"op":"watch","have":)" + testkit::repeated_json("[", "[]", big, "]") + "}", "", "watch", {}},
      {"members as the have list", R"({"op":"watch","have":)" + testkit::repeated_json("{", R"("a":0)", big, "}") + "}", "", "watch", {}},
      {"long strings as the have list",
       R"({"op":"watch","have":)" + testkit::repeated_json("[", "\"" + std::string(1u << 20, 's') + "\"", big, "]") + "}", "", "watch", {}},
      {"zeros in an unknown member", R"({"op":"watch","x":)" + testkit::repeated_json("[", "0", big, "]") + "}", "", "watch", {}},
      {"ids among others", R"({"have":[)" + a_text + R"(,5,"zz",null,[)" + a_text + "]," + b_escaped + R"(],"op":"watch"})",
       "", "watch", {a, b}},
      {"a repeated list keeps its last", R"({"have":[)" + a_text + R"(],"have":"none","op":"watch"})", "", "watch", {}},
      {"a list of hashes", R"({"hashes":)" + testkit::repeated_json("[", a_text, big, "]") + R"(,"op":"tiles-packed"})", "",
       "tiles-packed", {}},
      {"not an object", "[1,2]", "", "", {}},
      {"not JSON", R"({"op":"watch")", "*", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto request = read_sync_request(c.frame);
    if (!c.error.empty()) {
      ASSERT_FALSE(request);
      // "*" stands for a row that must fail with whatever text the parser gives.
      if (c.error != "*") {
        EXPECT_EQ(request.error().message(), c.error);
      }
      continue;
    }
    ASSERT_TRUE(request) << request.error().message();
    const Json* op = request->get("op");
    // The row with [1,2] is read without an error but has no op, so a missing op is compared as
    // the empty string.
    EXPECT_EQ(op && op->is_string() ? op->as_string() : "", c.op);
    EXPECT_EQ(request->ids("have"), c.have);
    // A list the request never carried comes out empty and is not an error.
    EXPECT_TRUE(request->ids("have_refs").empty());
  }
  auto heads = read_sync_request(R"({"boot":7,"op":"heads"})");
  ASSERT_TRUE(heads && heads->get("boot"));
  EXPECT_EQ(heads->get("boot")->as_u64(), 7u);
}

TEST(Frames, TheNamesListKeepsHashesAsWrittenAmongItsFirstElements) {
  const ObjectId a = hash_bytes(std::string_view("a")), b = hash_bytes(std::string_view("b")),
                 c = hash_bytes(std::string_view("c"));
  std::string upper = hash_hex(c);
  // The cast matters because toupper is undefined for negative char values.
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  char escape[8];
  std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(hash_hex(b)[0]));
  const std::string b_escaped = std::string(escape) + hash_hex(b).substr(1);
  // Of the first four elements: a, an uppercase text, a number, b escaped; c comes too late.
  const std::string frame = R"({"hashes":[")" + hash_hex(a) + R"(",")" + upper + R"(",7,")" + b_escaped + R"(",")" +
                            hash_hex(c) + R"("],"op":"tiles-packed"})";
  // The 4 limits the elements looked at, not the hashes found: the uppercase text and the 7 use up
  // two places, so only `a` and `b` are kept.
  auto read = read_frame_object(frame, {}, NameList{"hashes", 4});
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->names, (std::vector<ObjectId>{a, b}));
  // A list read as names is not kept a second time among the small members.
  EXPECT_EQ(read->small.get("hashes"), nullptr);

  auto request = read_sync_request(R"({"hashes":)" + testkit::repeated_json("[", "\"" + hash_hex(a) + "\"", 8u << 20, "]") +
                                   R"(,"op":"tiles-packed"})");
  ASSERT_TRUE(request);
  // The list repeats one id, so reaching the full limit also shows that duplicates are kept and
  // counted.
  EXPECT_EQ(request->names.size(), kTilesAskedAtMost);
}

TEST(Frames, PushHeadersReadTheirListsAsIds) {
  const ObjectId a = hash_bytes(std::string_view("a"));
  const std::string a_text = "\"" + hash_hex(a) + "\"";
  auto live = read_push_header(R"({"head":)" + a_text + R"(,"ms":5,"raw":9,"records":1})");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->head, a);
  EXPECT_EQ(live->raw, 9u);
  EXPECT_EQ(live->ms, 5u);
  // Members of the wrong kind do not fail the header: the text "9" leaves raw at 0, 1.5 leaves ms
  // empty, and the 1 among the members and the zeros in refs are dropped.
  auto approve = read_push_header(R"({"head":null,"members":[)" + a_text + R"(,1],"ms":1.5,"raw":"9","refs":)" +
                                  testkit::repeated_json("[", "0", 1u << 20, "]") + "}");
  ASSERT_TRUE(approve);
  EXPECT_FALSE(approve->head);
  EXPECT_EQ(approve->raw, 0u);
  EXPECT_FALSE(approve->ms);
  EXPECT_EQ(approve->members, std::vector<ObjectId>{a});
  EXPECT_TRUE(approve->refs.empty());
  // Text that breaks off is no JSON at all, and that does fail the header.
  EXPECT_FALSE(read_push_header("{\"head\":"));
}

}  // namespace
