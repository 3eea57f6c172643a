// Fetching one medium from the teammates online, in process: Bob's node
// fetches from Ann (the project's owner) and Carl, whose daemons answer
// "media" through the sync server's hook and serve their blob stores over
// the memory network; every connection is counted where it is served.
#include "media/fetch.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>

#include <cerrno>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <system_error>

#include "apps/app_tasks.hpp"
#include "apps/cadra/cadra_node.hpp"
#include "apps/create_project.hpp"
#include "async_test_util.hpp"
#include "atomic_file.hpp"
#include "blobs/blob_protocol.hpp"
#include "media/media_files.hpp"
#include "node/media_service.hpp"
#include "node/project_folder.hpp"
#include "random_bytes.hpp"
#include "sync/daemon_mesh.hpp"

using namespace holvan;
using namespace holvan::nodetest;
using holvan::testing::eventually;
using namespace std::chrono_literals;

namespace {

const std::string kSync(kSyncAlpn);
const std::string kBlobs(kBlobAlpn);
const std::string kNotHere = "the original is not on this computer";

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

template <typename T>
T get_within(std::future<T>& pending) {
  return holvan::testing::get_within(pending, "the fetch");
}

// --- What a teammate's daemon serves -------------------------------------------

// Every connection accepted, by protocol, and how each ended.
struct Served {
  struct Conn {
    std::string alpn;
    std::weak_ptr<PeerConnection> conn;
    std::optional<CloseInfo> closed;
  };
  mutable std::mutex mu;
  std::vector<Conn> conns;

  size_t count(const std::string& alpn) const {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const Conn& c : conns) n += c.alpn == alpn;
    return n;
  }
  size_t open(const std::string& alpn) const {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const Conn& c : conns) n += c.alpn == alpn && !c.closed;
    return n;
  }
  // How the connections of `alpn` that ended did, in the order accepted.
  std::vector<CloseInfo> closes(const std::string& alpn) const {
    std::lock_guard lock(mu);
    std::vector<CloseInfo> out;
    for (const Conn& c : conns)
      if (c.alpn == alpn && c.closed) out.push_back(*c.closed);
    return out;
  }
  std::shared_ptr<PeerConnection> last(const std::string& alpn) const {
    std::lock_guard lock(mu);
    for (auto it = conns.rbegin(); it != conns.rend(); ++it)
      if (it->alpn == alpn) return it->conn.lock();
    return nullptr;
  }
};

Task<> note_close(std::shared_ptr<Served> served, size_t index, std::shared_ptr<PeerConnection> conn) {
  CloseInfo info = co_await conn->closed();
  std::lock_guard lock(served->mu);
  served->conns[index].closed = info;
}

Task<> serve_counted(std::shared_ptr<Served> served, std::string alpn, std::shared_ptr<ProtocolHandler> inner,
                     std::shared_ptr<PeerConnection> conn) {
  size_t index = 0;
  {
    std::lock_guard lock(served->mu);
    index = served->conns.size();
    served->conns.push_back({alpn, conn, std::nullopt});
  }
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, note_close(served, index, conn), asio::detached);
  co_await inner->accept(std::move(conn));
}

std::shared_ptr<ProtocolHandler> counted(std::shared_ptr<Served> served, const std::string& alpn,
                                         std::shared_ptr<ProtocolHandler> inner) {
  return make_handler([served, alpn, inner](std::shared_ptr<PeerConnection> conn) {
    return serve_counted(served, alpn, inner, std::move(conn));
  });
}

// The teammate's answers to the blob protocol: every connection is allowed,
// a request only for a blob not in `refused`.
struct Provider {
  std::mutex mu;
  std::set<ObjectId> refused;
  size_t gets = 0;
  size_t requests() {
    std::lock_guard lock(mu);
    return gets;
  }
};

Task<> answer_blob_events(std::shared_ptr<ProviderEventReceiver> rx, std::shared_ptr<Provider> p) {
  for (;;) {
    auto ev = co_await rx->next();
    if (!ev) break;
    std::lock_guard lock(p->mu);
    if (auto* c = std::get_if<BlobClientConnected>(&*ev)) {
      c->reply.allow();
    } else if (auto* g = std::get_if<BlobGetRequestReceived>(&*ev)) {
      ++p->gets;
      if (p->refused.contains(g->hash)) g->reply.refuse();
      else g->reply.allow();
    }
  }
}

// The teammate's answer to "media": the test's, else an offer of a blob its
// store holds whole, else "not on this computer".
struct MediaAnswers {
  std::mutex mu;
  std::shared_ptr<BlobStore> store;
  std::function<Json(const Json&)> answer;
  std::vector<Json> asked;
  std::shared_ptr<EndFlag> gate;  // when set: every answer waits until it is open

  void set(std::function<Json(const Json&)> fn) {
    std::lock_guard lock(mu);
    answer = std::move(fn);
  }
  size_t count() {
    std::lock_guard lock(mu);
    return asked.size();
  }
};

Json not_here() { return Json(JsonObject{{"error", Json(kNotHere)}}); }

Task<Json> answer_media(std::shared_ptr<MediaAnswers> a, Json request) {
  std::function<Json(const Json&)> fn;
  std::shared_ptr<EndFlag> gate;
  {
    std::lock_guard lock(a->mu);
    a->asked.push_back(request);
    fn = a->answer;
    gate = a->gate;
  }
  if (gate) co_await gate->wait();
  if (fn) co_return fn(request);
  const Json* hash = request.get("hash");
  auto id = parse_blob_hash(hash ? hash->as_string() : std::string());
  if (!id) co_return not_here();
  auto status = a->store->status(*id);
  if (!status || !status->complete()) co_return not_here();
  co_return offer_to_value(Offer{id->hex(), status->size, "clip.mov"});
}

struct Teammate {
  Daemon d;
  std::shared_ptr<BlobStore> store;
  std::shared_ptr<Served> served = std::make_shared<Served>();
  std::shared_ptr<Provider> provider = std::make_shared<Provider>();
  std::shared_ptr<MediaAnswers> media = std::make_shared<MediaAnswers>();

  Teammate(uint8_t device, testkit::ClaimSpec spec) : d(device, std::move(spec)) {}
  std::string device() const { return d.device(); }
  std::string short_id() const { return device().substr(0, 8); }
  ObjectId add(BytesView bytes) { return store->add_bytes(bytes)->hash; }

  void start(Runtime& rt, MemoryNetwork& net, ManualTaskClock& clock, PeerAdmission& admission) {
    BlobStoreOptions options;
    options.durable = false;
    auto opened = open_blob_store(d.home.home() / "media" / "store", options);
    ASSERT_TRUE(opened) << opened.error().long_form();
    store = *opened;
    media->store = store;
    d.endpoint = net.bind(secret_of(d.home.key), {kSync, kBlobs});
    d.hub->endpoint.set(d.endpoint);
    SyncServerEnv env;
    env.clock = &clock;
    env.admission = &admission;
    std::shared_ptr<MediaAnswers> answers = media;
    env.serve_media = [answers](std::shared_ptr<Hub>, std::shared_ptr<Project>, Json request) {
      return answer_media(answers, std::move(request));
    };
    auto events = make_provider_event_channel(rt.executor());
    asio::co_spawn(rt.executor(), answer_blob_events(events.receiver, provider), asio::detached);
    d.router = Router::create(d.endpoint);
    d.router->accept(kSync, counted(served, kSync, sync_protocol_handler(d.hub, env)));
    d.router->accept(kBlobs, counted(served, kBlobs, make_blob_protocol_handler(store, events.sender)));
    d.router->spawn();
  }
};

// Fails the store's reservations with `err` while it is not 0.
struct Reservations {
  std::atomic<int> err{0};
};

// Points of one fetch's progress, and a hook the test runs at each.
struct Points {
  std::mutex mu;
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  std::function<void(uint64_t, uint64_t)> at;
  std::vector<std::pair<uint64_t, uint64_t>> get() {
    std::lock_guard lock(mu);
    return seen;
  }
  void clear() {
    std::lock_guard lock(mu);
    seen.clear();
  }
};

struct TeammateFetch : ::testing::Test {
  Lines logs;
  Runtime rt{2, 2};
  MemoryNetwork net{rt.executor()};
  ManualTaskClock clock;         // Bob's
  ManualTaskClock server_clock;  // the teammates' daemons', never moved
  PeerAdmission admission;
  Teammate ann{1, {}};
  Teammate carl{carl_seed(), {.account = "carl", .name = "Carl"}};
  Daemon bob{2, {.account = "bob", .name = "Bob"}};
  std::shared_ptr<Project> mine;
  std::shared_ptr<MediaService> media;
  std::shared_ptr<Reservations> reservations = std::make_shared<Reservations>();
  std::atomic<uint64_t> free_bytes{uint64_t(1) << 40};
  std::atomic<size_t> space_reads{0};

  // A device of Carl's whose id sorts before Ann's: the owner goes first all the same.
  static uint8_t carl_seed() {
    const std::string owner = testkit::test_key(1).public_key().hex();
    for (uint8_t seed = 3; seed < 100; ++seed)
      if (testkit::test_key(seed).public_key().hex() < owner) return seed;
    return 3;
  }

  TeammateFetch() {
    ann.d.hub = ann.d.home.load();
    auto made = create_project_folder(ann.d.hub, "P", Binding{},
                                      {{"bob", Member{Role::editor, {}}}, {"carl", Member{Role::editor, {}}}}, "live");
    EXPECT_TRUE(made) << made.error().long_form();
    const std::shared_ptr<Project> theirs = *made;
    for (NodeHome* home : {&carl.d.home, &bob.home}) {
      const fs::path to = home->projects() / theirs->folder.filename();
      fs::create_directories(to);
      fs::copy(theirs->folder, to, fs::copy_options::recursive);
    }
    carl.d.hub = carl.d.home.load();
    bob.hub = bob.home.load();
    mine = bob.project();
    EXPECT_TRUE(write_file_atomic(mine->folder / "names.json",
                                  R"({")" + ann.device() + R"(":{"account":")" + mine->info.owner +
                                      R"(","name":"Ann"},")" + carl.device() + R"(":{"account":"carl","name":"Carl"}})"));

    // Bob's media service, on a store whose reservations the test can fail.
    BlobStoreOptions options;
    options.durable = false;
    std::shared_ptr<Reservations> r = reservations;
    options.reserve = [r](int fd, uint64_t length) -> Result<> {
      if (const int err = r->err.load()) return std::unexpected(Error::from_errno(err));
      return reserve_file_space(fd, length);
    };
    const fs::path media_dir = bob.home.home() / "media";
    auto store = open_blob_store(media_dir / "store", options);
    EXPECT_TRUE(store) << store.error().long_form();
    media = std::make_shared<MediaService>(*store, media_dir, PreviewIndex{});
    bob.endpoint = net.bind(secret_of(bob.home.key), {});
    bob.hub->endpoint.set(bob.endpoint);
    AppTaskParts parts;
    parts.clock = &clock;
    install_app_tasks(*bob.hub, rt.executor(), rt.blocking_pool(), std::move(parts));
  }
  ~TeammateFetch() override {
    bob.endpoint->shutdown();
    std::vector<Daemon*> serving;
    for (Teammate* t : {&ann, &carl})
      if (t->d.router) serving.push_back(&t->d);
    EXPECT_TRUE(end_watchers(serving, server_clock));
  }

  void start_media() { bob.hub->media.set(media); }
  // Bob's node started, and the teammates online.
  void start(const std::vector<Teammate*>& online) {
    start_media();
    for (Teammate* t : online) {
      t->start(rt, net, server_clock, admission);
      mine->connected_teammates.with([&](auto& m) { m[t->device()] = t->d.home.cert.body.name; });
    }
  }

  FetchRunOptions run_options() {
    FetchRunOptions o;
    o.free_space = [this](const fs::path&) -> Result<uint64_t> {
      ++space_reads;
      return free_bytes.load();
    };
    return o;
  }
  std::shared_ptr<FetchRun> make_run() { return FetchRun::make(bob.hub, mine, run_options()); }

  // An originals fetch of `hash`: the request's hash is the blob fetched.
  FetchPolicy policy(const ObjectId& hash, std::shared_ptr<Points> points = nullptr) {
    FetchPolicy p;
    p.request = Json(JsonObject{{"hash", Json(hash.hex())}, {"op", Json("media")}, {"role", Json("original")}});
    const std::string blob = hash.hex();
    p.blob = [blob](const Offer&) { return blob; };
    if (points) {
      p.progress = [points](uint64_t done, uint64_t total) {
        std::function<void(uint64_t, uint64_t)> at;
        {
          std::lock_guard lock(points->mu);
          points->seen.emplace_back(done, total);
          at = points->at;
        }
        if (at) at(done, total);
      };
    }
    return p;
  }

  using Outcome = std::expected<Fetched, FetchFailure>;
  Outcome fetch(FetchPolicy p, std::shared_ptr<FetchRun> run) {
    if (!run) run = make_run();
    auto pending = asio::co_spawn(rt.executor(), fetch_from_teammates(bob.hub, mine, std::move(p), run), asio::use_future);
    return get_within(pending);
  }
  Outcome fetch(FetchPolicy p) { return fetch(std::move(p), nullptr); }

  BlobStatus held(const ObjectId& hash) { return *media->store->status(hash); }
  // Each write between Bob and `t` waits `delay` first: a megabyte batch of
  // a blob at a time, so that a cut comes before the whole blob was sent.
  void slow_link(Teammate& t, std::chrono::milliseconds delay) {
    net.set_link(secret_of(bob.home.key).public_key(), secret_of(t.d.home.key).public_key(), LinkMode::up, delay);
  }
  bool space_check_file_left() const { return fs::exists(bob.home.home() / "media" / ".space-check"); }
};

std::string failures_of(const TeammateFetch::Outcome& out) {
  if (out) return "(fetched)";
  std::string all;
  for (const std::string& f : out.error().failures) all += (all.empty() ? "" : " | ") + f;
  return all;
}

// --- Helpers -----------------------------------------------------------------------

TEST(FetchHelpers, ARefusedSizeRequestIsARefusalOnlyWhenItSpeaksOfPermission) {
  struct Case {
    Error failed;
    std::string expected;
  } cases[] = {
      {Error("Permission denied by the provider"), "that teammate refused this device (Permission denied by the provider)"},
      {Error("blob request refused").context("connection closed: permission denied"),
       "that teammate refused this device (connection closed: permission denied: blob request refused)"},
      {Error("the provider does not have blob 1234abcd"),
       "that teammate does not have this file (the provider does not have blob 1234abcd)"},
      {Error("PERMISSION"), "that teammate does not have this file (PERMISSION)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failed.joined());
    EXPECT_EQ(teammate_refusal_error(c.failed).joined(), c.expected);
  }
}

TEST(FetchHelpers, TheSpaceCheckComparesTheFreeBytesWithWhatIsNeededAndMakesTheFolder) {
  testkit::TempDir dir;
  const fs::path folder = dir.path() / "media" / "deeper";
  const uint64_t needed = 56'777'216;
  struct Case {
    const char* what;
    Result<uint64_t> free;
    std::optional<std::string> error;
  } cases[] = {
      {"one byte short", needed - 1, errno_text(ENOSPC)},
      {"exactly enough", needed, std::nullopt},
      {"nothing free", uint64_t(0), errno_text(ENOSPC)},
      {"the reader fails", fail("cannot read the free space"), "cannot read the free space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir.path() / "media");
    auto got = check_space(folder, needed, [&](const fs::path& asked) {
      EXPECT_EQ(asked, folder);
      return c.free;
    });
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().joined(), *c.error);
    } else {
      EXPECT_TRUE(got) << got.error().long_form();
    }
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_FALSE(fs::exists(folder / ".space-check"));
  }
  // statvfs on a real folder: any disk has more than nothing free, and less than everything.
  EXPECT_TRUE(check_space(folder, 0, statvfs_free_space()));
  auto too_much = check_space(folder, ~uint64_t(0), {});
  ASSERT_FALSE(too_much);
  EXPECT_EQ(too_much.error().joined(), errno_text(ENOSPC));
  // A folder that cannot be made.
  ASSERT_TRUE(write_file_atomic(dir.path() / "file", "x"));
  EXPECT_FALSE(check_space(dir.path() / "file" / "below", 0, statvfs_free_space()));
}

TEST(FetchHelpers, TheOriginalsMessageListsEveryTeammateOrSaysNobodyWasOnline) {
  struct Case {
    FetchFailure failure;
    std::string expected;
  } cases[] = {
      {FetchFailure{Error("nobody online"), {}, false}, "no teammate online could send the original (nobody online)"},
      {FetchFailure{Error("x"), {"aaaaaaaa: the original is not on this computer", "bbbbbbbb: not reachable"}, false},
       "no teammate online could send the original (aaaaaaaa: the original is not on this computer; bbbbbbbb: not "
       "reachable)"},
      {FetchFailure{Error("media not started"), {}, true}, "media not started"},
  };
  for (const Case& c : cases) EXPECT_EQ(no_teammate_could_send(c.failure).joined(), c.expected);
}

// --- Asking in turn ----------------------------------------------------------------

TEST_F(TeammateFetch, NobodyIsAskedWhenNobodyIsOnlineOrMediaHasNotStarted) {
  // Before the media service: nobody is asked, whoever is online.
  ann.start(rt, net, server_clock, admission);
  mine->connected_teammates.with([&](auto& m) { m[ann.device()] = "Ann"; });
  const ObjectId hash = ann.add("bytes");
  auto early = fetch(policy(hash));
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().before_asking);
  EXPECT_EQ(no_teammate_could_send(early.error()).joined(), "media not started");
  EXPECT_EQ(ann.served->count(kSync), 0u);

  start_media();
  mine->connected_teammates.with([](auto& m) { m.clear(); });
  auto nobody = fetch(policy(hash));
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(nobody.error().failures.empty());
  EXPECT_EQ(no_teammate_could_send(nobody.error()).joined(),
            "no teammate online could send the original (nobody online)");
  EXPECT_EQ(ann.served->count(kSync), 0u);
  EXPECT_EQ(ann.served->count(kBlobs), 0u);
}

TEST_F(TeammateFetch, TheOwnerIsAskedFirstAndEveryFailureIsListedInTurn) {
  start({&ann, &carl});
  ASSERT_LT(carl.device(), ann.device());
  // A connected device id that does not read is asked last, and fails alone.
  const std::string unreadable = "zz-not-a-device";
  mine->connected_teammates.with([&](auto& m) { m[unreadable] = "?"; });
  const ObjectId hash = hash_bytes(std::string_view("held by nobody"));
  auto out = fetch(policy(hash));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().failures, (std::vector<std::string>{ann.short_id() + ": " + kNotHere,
                                                            carl.short_id() + ": " + kNotHere,
                                                            "zz-not-a: bad device id"}));
  EXPECT_EQ(no_teammate_could_send(out.error()).joined(),
            "no teammate online could send the original (" + ann.short_id() + ": " + kNotHere + "; " +
                carl.short_id() + ": " + kNotHere + "; zz-not-a: bad device id)");
  // Each was asked the request as it was given, and nobody's blob store was dialled.
  for (Teammate* t : {&ann, &carl}) {
    ASSERT_EQ(t->media->count(), 1u);
    EXPECT_EQ(write_json(t->media->asked[0]), write_json(policy(hash).request));
    EXPECT_EQ(t->served->count(kBlobs), 0u);
  }
}

// What went wrong with Ann's attempt: her entry, then Carl is asked; once
// Carl can send it, the fetch ends with his blob.
TEST_F(TeammateFetch, AFailedAttemptIsListedAndTheNextTeammateIsAsked) {
  start({&ann, &carl});
  const Bytes bytes = testkit::random_bytes(600'000, 7);
  const ObjectId hash = carl.add(bytes);
  const ObjectId big = ann.add(testkit::random_bytes(1'500'000, 8));
  const ObjectId absent = hash_bytes(std::string_view("another blob"));
  const Json malformed = Json(JsonObject{{"hash", Json(hash.hex())}, {"size", Json("big")}});
  const std::string malformed_error = offer_from_value(malformed).error().joined();
  auto offering = [](const ObjectId& h) {
    return [h](const Json&) { return offer_to_value(Offer{h.hex(), 5, "clip.mov"}); };
  };

  struct Case {
    const char* what;
    std::function<Json(const Json&)> answer;  // Ann's
    bool refused;                             // Ann's store refuses the blob
    std::string entry;                        // how Ann's entry begins after her short id and ": "
    bool whole = true;                        // ... or is exactly that
  } cases[] = {
      {"she answers an error", [](const Json&) { return not_here(); }, false, kNotHere},
      {"her answer is no offer", [&](const Json&) { return malformed; }, false, malformed_error},
      {"her store lacks the blob she offers", offering(absent), false, "that teammate does not have this file (",
       false},
      {"her store refuses this device", offering(hash), true, "that teammate refused this device (", false},
      {"her file is larger than the fetcher takes", offering(big), false, "that teammate's file is too large (1 MB)"},
  };
  ann.add(bytes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(media->store->remove(hash));
    ann.media->set(c.answer);
    {
      std::lock_guard lock(ann.provider->mu);
      ann.provider->refused.clear();
      if (c.refused) ann.provider->refused.insert(hash);
    }
    FetchPolicy p = policy(hash);
    p.blob = {};  // the offer's blob, as previews take it
    p.largest = 1'000'000;

    carl.media->set([](const Json&) { return not_here(); });
    auto failed = fetch(p);
    ASSERT_FALSE(failed);
    ASSERT_EQ(failed.error().failures.size(), 2u) << failures_of(failed);
    const std::string& entry = failed.error().failures[0];
    if (c.whole) {
      EXPECT_EQ(entry, ann.short_id() + ": " + c.entry);
    } else {
      EXPECT_TRUE(entry.starts_with(ann.short_id() + ": " + c.entry)) << entry;
      EXPECT_TRUE(entry.ends_with(")")) << entry;
    }
    EXPECT_EQ(failed.error().failures[1], carl.short_id() + ": " + kNotHere);

    carl.media->set({});
    auto out = fetch(p);
    ASSERT_TRUE(out) << failures_of(out);
    EXPECT_EQ(out->offer, (Offer{hash.hex(), bytes.size(), "clip.mov"}));
    EXPECT_EQ(out->received, bytes.size());
    EXPECT_TRUE(held(hash).complete());
  }
}

// --- The blob ----------------------------------------------------------------------

TEST_F(TeammateFetch, ABlobHeldWholeNeedsNoConnectionNoSpaceCheckAndNoProgress) {
  start({&ann});
  const Bytes bytes = testkit::random_bytes(300'000, 3);
  const ObjectId hash = ann.add(bytes);
  ASSERT_EQ(media->store->add_bytes(bytes)->hash, hash);
  free_bytes = 0;  // a check would fail
  auto points = std::make_shared<Points>();
  auto out = fetch(policy(hash, points));
  ASSERT_TRUE(out) << failures_of(out);
  EXPECT_EQ(out->offer.hash, hash.hex());
  EXPECT_EQ(out->received, 0u);
  EXPECT_EQ(ann.media->count(), 1u);
  EXPECT_EQ(ann.served->count(kBlobs), 0u);
  EXPECT_EQ(space_reads, 0u);
  EXPECT_TRUE(points->get().empty());
}

TEST_F(TeammateFetch, TheProgressGoesFromWhatIsHeldToTheWholeSize) {
  start({&ann});
  const Bytes bytes = testkit::random_bytes(2'000'000, 4);
  const ObjectId hash = ann.add(bytes);
  auto points = std::make_shared<Points>();
  auto out = fetch(policy(hash, points));
  ASSERT_TRUE(out) << failures_of(out);
  const auto seen = points->get();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front(), std::make_pair(uint64_t(0), uint64_t(bytes.size())));
  EXPECT_EQ(seen.back(), std::make_pair(uint64_t(bytes.size()), uint64_t(bytes.size())));
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GE(seen[i].first, seen[i - 1].first);
    EXPECT_LE(seen[i].first, bytes.size());
    EXPECT_EQ(seen[i].second, bytes.size());
  }
  EXPECT_EQ(out->received, bytes.size());
  // The fetch's own run closed its session and connection when it ended.
  for (const std::string& alpn : {kSync, kBlobs}) {
    EXPECT_TRUE(eventually([&] { return ann.served->closes(alpn).size() == 1; })) << alpn;
    EXPECT_EQ(ann.served->closes(alpn).at(0).reason, "done") << alpn;
  }
}

// The free space read is compared with what is missing plus 16 MiB; a blob
// partly held needs room only for the rest.
TEST_F(TeammateFetch, AFullDiskStopsTheFetchBeforeAnyTransferAndClosesWithNoSpace) {
  start({&ann});
  const uint64_t size = 10'000'000;
  const Bytes bytes = testkit::random_bytes(size, 5);
  const ObjectId hash = ann.add(bytes);

  // Some of the blob arrives first: the connection is cut after a megabyte.
  auto cut = std::make_shared<Points>();
  std::shared_ptr<Served> served = ann.served;
  cut->at = [served](uint64_t done, uint64_t) {
    if (done >= 1'000'000)
      if (auto conn = served->last(kBlobs)) conn->close(0, "cut");
  };
  slow_link(ann, 30ms);
  ASSERT_FALSE(fetch(policy(hash, cut)));
  slow_link(ann, 0ms);
  const uint64_t held_part = held(hash).held_bytes;
  ASSERT_GT(held_part, 0u);
  ASSERT_LT(held_part, size);

  struct Case {
    const char* what;
    bool partly_held;
    int64_t spare;  // free bytes beyond what is needed
  } cases[] = {
      {"some held, one byte short", true, -1},
      {"some held, just enough", true, 0},
      {"nothing held, one byte short", false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.partly_held) {
      ASSERT_TRUE(media->store->remove(hash));
    }
    const uint64_t held_now = held(hash).held_bytes;
    ASSERT_EQ(held_now, c.partly_held ? held_part : 0u);
    const uint64_t needed = size - held_now + kSpaceMargin;
    free_bytes = uint64_t(int64_t(needed) + c.spare);
    const size_t gets = ann.provider->requests();
    const size_t closes = ann.served->closes(kBlobs).size();
    auto out = fetch(policy(hash));
    EXPECT_TRUE(eventually([&] { return ann.served->closes(kBlobs).size() == closes + 1; }));
    const CloseInfo how = ann.served->closes(kBlobs).back();
    EXPECT_EQ(how.code, 0u);
    if (c.spare >= 0) {
      ASSERT_TRUE(out) << failures_of(out);
      EXPECT_EQ(out->received, size - held_now);
      EXPECT_EQ(how.reason, "done");
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().failures, (std::vector<std::string>{
                                        ann.short_id() + ": not enough disk space: this needs " +
                                        std::to_string(needed / 1'000'000) + " MB more (" + errno_text(ENOSPC) +
                                        "). Free some space and ask again; nothing already received is lost."}));
    EXPECT_EQ(how.reason, "no space");
    // Only the size was asked for; nothing more came, nothing was lost.
    EXPECT_EQ(ann.provider->requests(), gets + 1);
    EXPECT_EQ(held(hash).held_bytes, held_now);
    EXPECT_FALSE(space_check_file_left());
  }
}

// The store's own reservation of a new blob's space, failing as a full disk,
// a full quota or a file too large does, gives the same message and close.
TEST_F(TeammateFetch, TheStoresReservationFailingForLackOfSpaceReadsAsAFullDisk) {
  start({&ann});
  const uint64_t size = 2'500'000;
  const ObjectId hash = ann.add(testkit::random_bytes(size, 6));
  const uint64_t needed = size + kSpaceMargin;
  struct Case {
    int err;
    bool space;
  } cases[] = {{ENOSPC, true}, {EDQUOT, true}, {EFBIG, true}, {EIO, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(errno_text(c.err));
    reservations->err = c.err;
    const size_t closes = ann.served->closes(kBlobs).size();
    auto out = fetch(policy(hash));
    ASSERT_FALSE(out);
    ASSERT_EQ(out.error().failures.size(), 1u);
    const std::string& entry = out.error().failures[0];
    EXPECT_NE(entry.find(errno_text(c.err)), std::string::npos) << entry;
    EXPECT_TRUE(eventually([&] { return ann.served->closes(kBlobs).size() == closes + 1; }));
    if (c.space) {
      EXPECT_TRUE(entry.starts_with(ann.short_id() + ": not enough disk space: this needs " +
                                    std::to_string(needed / 1'000'000) + " MB more (no room to receive "))
          << entry;
      EXPECT_TRUE(entry.ends_with("). Free some space and ask again; nothing already received is lost.")) << entry;
      EXPECT_EQ(ann.served->closes(kBlobs).back().reason, "no space");
    } else {
      EXPECT_TRUE(entry.starts_with(ann.short_id() + ": stopped after 0 MB (no room to receive ")) << entry;
      EXPECT_EQ(ann.served->closes(kBlobs).back().reason, "");
    }
    EXPECT_EQ(held(hash).state, BlobStatus::State::absent);
  }
  reservations->err = 0;
  auto out = fetch(policy(hash));
  ASSERT_TRUE(out) << failures_of(out);
  EXPECT_EQ(out->received, size);
}

// A transfer cut at random points: each fetch reports what it moved before
// the cut, and the next one moves only the rest.
TEST_F(TeammateFetch, ATransferCutAtRandomPointsGoesOnWhereItStopped) {
  start({&ann});
  const uint64_t size = 8'000'000 + 4321;
  const ObjectId hash = ann.add(testkit::random_bytes(size, 9));
  std::mt19937_64 rng(11);
  auto points = std::make_shared<Points>();
  std::shared_ptr<Served> served = ann.served;
  auto run = make_run();
  slow_link(ann, 20ms);
  size_t cuts = 0;
  bool done = false;
  for (int attempt = 0; attempt < 60 && !done; ++attempt) {
    const uint64_t before = held(hash).held_bytes;
    const uint64_t cut_after = before + rng() % (size / 4) + 1;
    points->clear();
    points->at = [served, cut_after](uint64_t at, uint64_t) {
      if (at >= cut_after)
        if (auto conn = served->last(kBlobs)) conn->close(0, "cut");
    };
    auto out = fetch(policy(hash, points), run);
    const auto seen = points->get();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().first, before);
    const uint64_t after = held(hash).held_bytes;
    EXPECT_GE(after, before);
    if (out) {
      EXPECT_EQ(out->received, size - before);
      EXPECT_TRUE(held(hash).complete());
      done = true;
      break;
    }
    ++cuts;
    // What the last progress point showed beyond what was held at the start.
    const uint64_t moved = seen.back().first - before;
    ASSERT_EQ(out.error().failures.size(), 1u);
    const std::string& entry = out.error().failures[0];
    EXPECT_TRUE(entry.starts_with(ann.short_id() + ": stopped after " + std::to_string(moved / 1'000'000) + " MB ("))
        << entry << " after " << moved;
    EXPECT_TRUE(entry.ends_with("); ask again to continue where it stopped")) << entry;
    EXPECT_NE(entry.find("cut"), std::string::npos) << entry;
  }
  ASSERT_TRUE(done);
  EXPECT_GT(cuts, 0u);
  // Every cut connection was replaced by a new one on the next attempt.
  EXPECT_EQ(ann.served->count(kBlobs), cuts + 1);
  EXPECT_EQ(ann.served->count(kSync), 1u);
}

// Ann's daemon starts again in the middle of a transfer. Bob's daemon hears
// it (a new "boot" on a session of hers), or meets it first as a connection
// that her new daemon resets: what the run held with her is closed at once,
// not left to the idle time-out, and she is asked again, so the transfer
// goes on where it stopped. One who starts again at every attempt is given
// up after a bounded number of them.
TEST_F(TeammateFetch, ATeammateThatStartedAgainMidTransferIsAskedAgainWhereItStopped) {
  start({&ann, &carl});
  enum class Cut {
    heard,       // Bob's daemon hears of the restart
    reset,       // her new daemon resets the connections of the old one
    heard_late,  // ... and is heard of afterwards: the attempt with it goes on
  };
  struct Case {
    const char* what;
    std::vector<Cut> cuts;  // one each attempt, a megabyte into it
    size_t attempts;
    bool fetched;
    size_t closed_as_restarted;  // blob connections Bob's run closed for it
  } cases[] = {
      {"heard once", {Cut::heard}, 2, true, 1},
      {"reset, then heard", {Cut::reset, Cut::heard_late}, 2, true, 0},
      {"heard at every attempt", std::vector<Cut>(kRestartRetries + 1, Cut::heard), kRestartRetries + 1, false,
       kRestartRetries + 1},
  };
  uint8_t seed = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t size = 8'000'000;
    const ObjectId hash = ann.add(testkit::random_bytes(size, ++seed));
    const size_t blob_conns = ann.served->count(kBlobs), sessions = ann.served->count(kSync);
    const size_t closes = ann.served->closes(kBlobs).size();
    slow_link(ann, 20ms);
    auto run = make_run();
    // Another teammate's restart touches nothing of Ann's.
    mine->teammate_restarts.notify(carl.device());
    struct Cuts {
      std::mutex mu;
      std::vector<Cut> left;
      std::optional<uint64_t> start;  // this attempt's first point
      std::vector<uint64_t> starts;
    };
    auto cuts = std::make_shared<Cuts>();
    cuts->left = c.cuts;
    auto points = std::make_shared<Points>();
    std::shared_ptr<Project> project = mine;
    MemoryNetwork* network = &net;
    const DeviceId ann_id = secret_of(ann.d.home.key).public_key(), bob_id = secret_of(bob.home.key).public_key();
    points->at = [=](uint64_t done, uint64_t) {
      std::unique_lock lock(cuts->mu);
      if (!cuts->start) {
        cuts->start = done;
        cuts->starts.push_back(done);
        return;
      }
      if (cuts->left.empty() || done < *cuts->start + 1'000'000) return;
      const Cut cut = cuts->left.front();
      cuts->left.erase(cuts->left.begin());
      if (cut != Cut::heard_late) cuts->start.reset();
      lock.unlock();
      if (cut == Cut::reset) network->reset_connections(ann_id, bob_id);
      else project->teammate_restarts.notify(ann_id.hex());
    };
    std::vector<std::string> failed;
    FetchPolicy p = policy(hash, points);
    p.failed = [&failed](const std::string& who, const Error& e, bool) {
      failed.push_back(who.substr(0, 8) + ": " + e.joined());
    };
    auto out = fetch(std::move(p), run);
    slow_link(ann, 0ms);

    const std::vector<uint64_t> starts = cuts->starts;
    ASSERT_EQ(starts.size(), c.attempts);
    EXPECT_TRUE(cuts->left.empty());
    // Each of Ann's attempts that was cut, then Carl's when she was given up.
    const size_t cut_attempts = c.attempts - (c.fetched ? 1 : 0);
    EXPECT_EQ(failed.size(), cut_attempts + (c.fetched ? 0 : 1)) << ::testing::PrintToString(failed);
    // Each attempt starts from what the one before it had brought: nothing is fetched twice.
    for (size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i], starts[i - 1] + 1'000'000) << i;
    EXPECT_EQ(ann.served->count(kBlobs), blob_conns + c.attempts);
    EXPECT_EQ(ann.served->count(kSync), sessions + c.attempts);
    ASSERT_TRUE(eventually([&] { return ann.served->closes(kBlobs).size() >= closes + cut_attempts; }));
    const std::vector<CloseInfo> ended = ann.served->closes(kBlobs);
    EXPECT_EQ(std::count_if(ended.begin() + closes, ended.end(),
                            [](const CloseInfo& info) { return info.reason == kRestartedReason; }),
              c.closed_as_restarted);
    EXPECT_EQ(run->restarts_of(ann.device()), cut_attempts);
    EXPECT_EQ(run->restarts_of(carl.device()), 0u);
    EXPECT_EQ(carl.media->count(), c.fetched ? 0u : 1u) << "Carl is asked only once Ann is given up";
    if (c.fetched) {
      ASSERT_TRUE(out) << failures_of(out);
      EXPECT_EQ(out->received, size - starts.back());
      EXPECT_TRUE(held(hash).complete());
    } else {
      ASSERT_FALSE(out);
      // One entry for Ann (her last attempt's) and Carl's.
      ASSERT_EQ(out.error().failures.size(), 2u) << failures_of(out);
      EXPECT_TRUE(out.error().failures[0].starts_with(ann.short_id() + ": stopped after ")) << failures_of(out);
      EXPECT_EQ(out.error().failures[1], carl.short_id() + ": " + kNotHere);
      EXPECT_GE(held(hash).held_bytes, starts.back() + 1'000'000);
    }
    run->close();
  }
}

// --- One run ------------------------------------------------------------------------

TEST_F(TeammateFetch, AThousandBlobsThroughOneRunCostOneSessionAndOneConnectionPerTeammate) {
  start({&ann, &carl});
  // Ann has the even ones; the odd ones only Carl.
  std::vector<ObjectId> blobs;
  for (int i = 0; i < 1000; ++i) {
    const std::string text = "small blob " + std::to_string(i);
    blobs.push_back(carl.add(text));
    if (i % 2 == 0) ann.add(text);
  }
  auto run = make_run();
  for (size_t i = 0; i < blobs.size(); ++i) {
    auto out = fetch(policy(blobs[i]), run);
    ASSERT_TRUE(out) << i << ": " << failures_of(out);
    ASSERT_EQ(out->received, ("small blob " + std::to_string(i)).size());
  }
  EXPECT_EQ(ann.media->count(), 1000u);
  EXPECT_EQ(carl.media->count(), 500u);
  for (Teammate* t : {&ann, &carl}) {
    EXPECT_EQ(t->served->count(kSync), 1u);
    EXPECT_EQ(t->served->count(kBlobs), 1u);
  }
  EXPECT_EQ(run->sessions_open(), 2u);
  EXPECT_EQ(run->blob_connections_open(), 2u);

  // Unused for 10 s on the run's clock, each is closed with "done".
  clock.advance(kFetchIdleMs - 1);
  EXPECT_EQ(run->sessions_open(), 2u);
  EXPECT_EQ(run->blob_connections_open(), 2u);
  clock.advance(1);
  for (Teammate* t : {&ann, &carl}) {
    for (const std::string& alpn : {kSync, kBlobs}) {
      EXPECT_TRUE(eventually([&] { return t->served->open(alpn) == 0; })) << alpn;
      ASSERT_EQ(t->served->closes(alpn).size(), 1u);
      EXPECT_EQ(t->served->closes(alpn)[0].code, 0u);
      EXPECT_EQ(t->served->closes(alpn)[0].reason, "done");
    }
  }
  EXPECT_EQ(run->sessions_open(), 0u);
  EXPECT_EQ(clock.sleepers(), 0u);

  // The next fetch opens them anew.
  auto again = fetch(policy(blobs[0]), run);
  ASSERT_TRUE(again) << failures_of(again);
  EXPECT_EQ(ann.served->count(kSync), 2u);
  EXPECT_EQ(ann.served->count(kBlobs), 1u) << "held whole: no blob connection";
}

// A session or connection that the teammate ended is replaced at the next
// use; the run's end closes what is open with "done" and leaves nothing armed.
TEST_F(TeammateFetch, WhatTheTeammateEndedIsReplacedAndTheRunsEndClosesTheRest) {
  start({&ann});
  std::vector<ObjectId> blobs;
  for (int i = 0; i < 4; ++i) blobs.push_back(ann.add("blob " + std::to_string(i)));
  auto run = make_run();
  ASSERT_TRUE(fetch(policy(blobs[0]), run));

  struct Case {
    const char* what;
    std::string ended;  // the kind of connection Ann ends
  } cases[] = {{"Ann ended the session", kSync}, {"Ann ended the blob connection", kBlobs}};
  size_t next = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t sessions = ann.served->count(kSync), connections = ann.served->count(kBlobs);
    ann.served->last(c.ended)->close(0, "gone");
    ASSERT_TRUE(eventually([&] { return ann.served->open(c.ended) == 0; }));
    auto out = fetch(policy(blobs[next++]), run);
    ASSERT_TRUE(out) << failures_of(out);
    EXPECT_EQ(ann.served->count(kSync), sessions + (c.ended == kSync));
    EXPECT_EQ(ann.served->count(kBlobs), connections + (c.ended == kBlobs));
  }

  // The run goes: what it held is closed with "done", and no idle alarm is left.
  EXPECT_GT(clock.sleepers(), 0u);
  const size_t sessions = ann.served->closes(kSync).size(), connections = ann.served->closes(kBlobs).size();
  run.reset();
  EXPECT_TRUE(eventually([&] { return clock.sleepers() == 0; }));
  EXPECT_TRUE(eventually([&] { return ann.served->open(kSync) == 0 && ann.served->open(kBlobs) == 0; }));
  ASSERT_EQ(ann.served->closes(kSync).size(), sessions + 1);
  ASSERT_EQ(ann.served->closes(kBlobs).size(), connections + 1);
  EXPECT_EQ(ann.served->closes(kSync).back().reason, "done");
  EXPECT_EQ(ann.served->closes(kBlobs).back().reason, "done");
}

// --- Questions at once -------------------------------------------------------------

size_t busy_closes(const Teammate& t) {
  size_t n = 0;
  for (const CloseInfo& c : t.served->closes(kSync)) n += c.kind == CloseInfo::Kind::application && c.code == 1;
  return n;
}

// Each original's fetch has a run of its own: their questions to one
// teammate share the project's few sessions, one question at a time on
// each, and the rest wait their turn; a teammate that admits as many as
// this daemon does never turns one away.
TEST_F(TeammateFetch, QuestionsAtOnceShareAFewSessionsAndWaitTheirTurn) {
  start({&ann});
  const ObjectId hash = ann.add("asked for by many");
  auto gate = std::make_shared<EndFlag>();
  ann.media->gate = gate;
  const std::shared_ptr<QuestionSessions> sessions = QuestionSessions::of(*mine);
  constexpr size_t kAsked = 12;
  std::vector<std::shared_ptr<FetchRun>> runs;
  std::vector<std::future<Result<Json>>> answers;
  for (size_t i = 0; i < kAsked; ++i) {
    runs.push_back(make_run());
    answers.push_back(
        asio::co_spawn(rt.executor(), runs.back()->ask(ann.device(), policy(hash).request), asio::use_future));
  }
  ASSERT_TRUE(eventually([&] {
    return ann.media->count() == kQuestionSessionsPerTeammate &&
           sessions->waiting_for(ann.device()) == kAsked - kQuestionSessionsPerTeammate;
  })) << ann.media->count() << " asked, " << sessions->waiting_for(ann.device()) << " waiting";
  EXPECT_EQ(sessions->open_with(ann.device()), kQuestionSessionsPerTeammate);
  EXPECT_EQ(ann.served->count(kSync), kQuestionSessionsPerTeammate);

  gate->set();
  for (auto& pending : answers) {
    Result<Json> got = get_within(pending);
    ASSERT_TRUE(got) << got.error().joined();
    EXPECT_TRUE(offer_from_value(*got)) << write_json(*got);
  }
  EXPECT_EQ(ann.media->count(), kAsked);
  EXPECT_EQ(ann.served->count(kSync), kQuestionSessionsPerTeammate)
      << "the later questions went on sessions open already";
  EXPECT_EQ(busy_closes(ann), 0u);

  // Once no run holds them, they are closed with "done".
  runs.clear();
  ASSERT_TRUE(eventually([&] { return ann.served->open(kSync) == 0; }));
  for (const CloseInfo& c : ann.served->closes(kSync)) EXPECT_EQ(c.reason, "done") << c.describe();
  EXPECT_EQ(sessions->open(), 0u);
  EXPECT_EQ(clock.sleepers(), 0u);
}

// A teammate that admits fewer question sessions of a device than this
// daemon opens closes the oldest "busy": the question on it waits a while
// and is asked again, on no more sessions than that teammate kept.
TEST_F(TeammateFetch, ATeammateThatAdmitsFewerSessionsIsWaitedOutAndEveryQuestionIsAnswered) {
  struct Case {
    const char* what;
    uint32_t admits;
  } cases[] = {{"one at a time", 1}, {"two at a time", 2}};
  start({&ann});
  const ObjectId hash = ann.add("asked for by many");
  const std::shared_ptr<QuestionSessions> sessions = QuestionSessions::of(*mine);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(admission.mu);
      admission.questions_per_project = c.admits;
    }
    auto gate = std::make_shared<EndFlag>();
    ann.media->gate = gate;
    const size_t accepted = ann.served->count(kSync), turned_away_before = busy_closes(ann);
    const size_t asked_before = ann.media->count();
    std::vector<std::shared_ptr<FetchRun>> runs;
    std::vector<std::future<Result<Json>>> answers;
    for (int i = 0; i < 6; ++i) {
      runs.push_back(make_run());
      answers.push_back(
          asio::co_spawn(rt.executor(), runs.back()->ask(ann.device(), policy(hash).request), asio::use_future));
    }
    // Sessions beyond her share are closed "busy" while their questions wait
    // at her gate (how many depends on how far the others had come when the
    // first was), until Bob holds only as many as she keeps; each question
    // turned away waits out its pause.
    size_t turned_away = 0;
    ASSERT_TRUE(eventually([&] {
      turned_away = busy_closes(ann) - turned_away_before;
      return turned_away > 0 && sessions->pausing() == turned_away &&
             sessions->open_with(ann.device()) == c.admits;
    })) << turned_away << " closed busy, " << sessions->pausing() << " pausing, "
        << sessions->open_with(ann.device()) << " open";
    EXPECT_LE(turned_away, kQuestionSessionsPerTeammate - c.admits);

    gate->set();
    clock.advance(kBusyPausesMs[0]);
    for (auto& pending : answers) {
      Result<Json> got = get_within(pending);
      ASSERT_TRUE(got) << got.error().joined();
      EXPECT_TRUE(offer_from_value(*got)) << write_json(*got);
    }
    EXPECT_GE(ann.media->count(), asked_before + 6);
    EXPECT_EQ(busy_closes(ann), turned_away_before + turned_away) << "none was turned away a second time";
    EXPECT_EQ(ann.served->count(kSync), accepted + c.admits + turned_away)
        << "those asked again went on the sessions she kept";
    EXPECT_EQ(sessions->open_with(ann.device()), c.admits);
    runs.clear();
    ASSERT_TRUE(eventually([&] { return ann.served->open(kSync) == 0; }));
  }
}

// A question waiting for its answer from a teammate heard to have started
// again is not left to its time-out: its session is closed, and it is asked
// anew on a fresh one.
TEST_F(TeammateFetch, AQuestionToATeammateThatStartedAgainIsAskedAnew) {
  start({&ann});
  const ObjectId hash = ann.add("asked across a restart");
  auto gate = std::make_shared<EndFlag>();
  ann.media->gate = gate;
  auto run = make_run();
  auto pending = asio::co_spawn(rt.executor(), run->ask(ann.device(), policy(hash).request), asio::use_future);
  ASSERT_TRUE(eventually([&] { return ann.media->count() == 1; }));
  mine->teammate_restarts.notify(ann.device());
  ASSERT_TRUE(eventually([&] { return ann.media->count() == 2; }));
  gate->set();
  Result<Json> got = get_within(pending);
  ASSERT_TRUE(got) << got.error().joined();
  EXPECT_EQ(ann.served->count(kSync), 2u);
  const std::vector<CloseInfo> closed = ann.served->closes(kSync);
  ASSERT_FALSE(closed.empty());
  EXPECT_EQ(closed[0].reason, kTeammateRestartedReason);
}

// A question on a connection of its own (as the raw-tile question is
// asked) takes one of the teammate's places: it waits while they are all
// in use, and makes room by closing the longest idle session.
TEST_F(TeammateFetch, AQuestionOnAConnectionOfItsOwnTakesOneOfTheTeammatesPlaces) {
  start({&ann});
  const ObjectId hash = ann.add("asked on its own");
  const std::shared_ptr<QuestionSessions> sessions = QuestionSessions::of(*mine);
  const Json request = policy(hash).request;
  auto ask_alone = [&] {
    return asio::co_spawn(rt.executor(), ask_teammate(bob.hub, mine, ann.device(), request, clock), asio::use_future);
  };
  auto gate = std::make_shared<EndFlag>();
  ann.media->gate = gate;
  std::vector<std::shared_ptr<FetchRun>> runs;
  std::vector<std::future<Result<Json>>> answers;
  for (size_t i = 0; i < kQuestionSessionsPerTeammate; ++i) {
    runs.push_back(make_run());
    answers.push_back(asio::co_spawn(rt.executor(), runs.back()->ask(ann.device(), request), asio::use_future));
  }
  ASSERT_TRUE(eventually([&] { return ann.media->count() == kQuestionSessionsPerTeammate; }));
  auto alone = ask_alone();
  ASSERT_TRUE(eventually([&] { return sessions->waiting_for(ann.device()) == 1; }));
  EXPECT_EQ(ann.served->count(kSync), kQuestionSessionsPerTeammate);
  gate->set();
  for (auto& pending : answers) ASSERT_TRUE(get_within(pending));
  Result<Json> got = get_within(alone);
  ASSERT_TRUE(got) << got.error().joined();
  // The session whose place it took, and its own after the answer, both with "done".
  ASSERT_TRUE(eventually([&] { return ann.served->closes(kSync).size() == 2; }));
  for (const CloseInfo& c : ann.served->closes(kSync)) EXPECT_EQ(c.reason, "done") << c.describe();
  EXPECT_EQ(ann.served->count(kSync), kQuestionSessionsPerTeammate + 1);
  EXPECT_EQ(sessions->open_with(ann.device()), kQuestionSessionsPerTeammate - 1);

  // Every place taken by a session kept idle: the longest idle one makes room.
  auto closed_gate = std::make_shared<EndFlag>();
  ann.media->gate = closed_gate;
  const size_t asked = ann.media->count();
  answers.clear();
  for (const auto& run : runs)
    answers.push_back(asio::co_spawn(rt.executor(), run->ask(ann.device(), request), asio::use_future));
  ASSERT_TRUE(eventually([&] { return ann.media->count() == asked + kQuestionSessionsPerTeammate; }));
  closed_gate->set();
  for (auto& pending : answers) ASSERT_TRUE(get_within(pending));
  EXPECT_EQ(ann.served->count(kSync), kQuestionSessionsPerTeammate + 2) << "one more for the place given up";
  EXPECT_EQ(sessions->open_with(ann.device()), kQuestionSessionsPerTeammate);
  auto last = ask_alone();
  Result<Json> again = get_within(last);
  ASSERT_TRUE(again) << again.error().joined();
  ASSERT_TRUE(eventually([&] { return ann.served->closes(kSync).size() == 4; }));
  for (const CloseInfo& c : ann.served->closes(kSync)) EXPECT_EQ(c.reason, "done") << c.describe();
  EXPECT_EQ(sessions->open_with(ann.device()), kQuestionSessionsPerTeammate - 1);
  EXPECT_EQ(busy_closes(ann), 0u);
}

// A question whose asker stops waiting while it waits its turn (the
// raw-tile question's own time limit) opens nothing and takes no place.
TEST_F(TeammateFetch, AQuestionGivenUpWhileWaitingItsTurnOpensNothing) {
  start({&ann});
  const ObjectId hash = ann.add("asked, then given up");
  const std::shared_ptr<QuestionSessions> sessions = QuestionSessions::of(*mine);
  const Json request = policy(hash).request;
  auto gate = std::make_shared<EndFlag>();
  ann.media->gate = gate;
  std::vector<std::shared_ptr<FetchRun>> runs;
  std::vector<std::future<Result<Json>>> answers;
  for (size_t i = 0; i < kQuestionSessionsPerTeammate; ++i) {
    runs.push_back(make_run());
    answers.push_back(asio::co_spawn(rt.executor(), runs.back()->ask(ann.device(), request), asio::use_future));
  }
  ASSERT_TRUE(eventually([&] { return ann.media->count() == kQuestionSessionsPerTeammate; }));
  auto closer = std::make_shared<ConnectionCloser>();
  auto given_up =
      asio::co_spawn(rt.executor(), ask_teammate(bob.hub, mine, ann.device(), request, clock, closer), asio::use_future);
  ASSERT_TRUE(eventually([&] { return sessions->waiting_for(ann.device()) == 1; }));
  closer->close();
  gate->set();
  for (auto& pending : answers) ASSERT_TRUE(get_within(pending));
  EXPECT_FALSE(get_within(given_up));
  EXPECT_EQ(ann.served->count(kSync), kQuestionSessionsPerTeammate);
  EXPECT_EQ(sessions->open_with(ann.device()), kQuestionSessionsPerTeammate) << "none was closed to make room";
  EXPECT_TRUE(ann.served->closes(kSync).empty());
}

// Ann, asked first, takes the questions and never answers. Each fetch waits
// for her no longer than its 120 s for an answer, whether it had one of her
// sessions or waited for one: none goes on before, and all go on to Carl
// together when that time runs out, the waiting ones without reaching her.
TEST_F(TeammateFetch, QuestionsWaitingBehindATeammateThatNeverAnswersGoOnWhenTheirTimeRunsOut) {
  start({&ann, &carl});
  auto never = std::make_shared<EndFlag>();
  ann.media->gate = never;
  const std::shared_ptr<QuestionSessions> sessions = QuestionSessions::of(*mine);
  constexpr size_t kAsked = 12;
  struct Failed {
    std::mutex mu;
    std::vector<std::string> seen;  // "{device}: {error}", as each attempt failed
  };
  std::vector<ObjectId> hashes;
  std::vector<std::shared_ptr<Failed>> failed;
  std::vector<std::future<Outcome>> pending;
  for (size_t i = 0; i < kAsked; ++i) {
    hashes.push_back(carl.add(testkit::random_bytes(16 * 1024, 70 + i)));
    auto f = failed.emplace_back(std::make_shared<Failed>());
    FetchPolicy p = policy(hashes.back());
    p.failed = [f](const std::string& device, const Error& error, bool) {
      std::lock_guard lock(f->mu);
      f->seen.push_back(device + ": " + error.joined());
    };
    pending.push_back(
        asio::co_spawn(rt.executor(), fetch_from_teammates(bob.hub, mine, std::move(p)), asio::use_future));
  }
  ASSERT_TRUE(eventually([&] {
    return ann.media->count() == kQuestionSessionsPerTeammate &&
           sessions->waiting_for(ann.device()) == kAsked - kQuestionSessionsPerTeammate;
  })) << ann.media->count() << " asked, " << sessions->waiting_for(ann.device()) << " waiting";

  clock.advance(kQuestionAnswerMs - 1);
  EXPECT_EQ(sessions->waiting_for(ann.device()), kAsked - kQuestionSessionsPerTeammate) << "none is passed over early";
  clock.advance(1);
  size_t done = 0;
  EXPECT_TRUE(eventually([&] {
    done = 0;
    for (auto& f : pending) done += f.wait_for(0s) == std::future_status::ready;
    return done == kAsked;
  })) << done << " of " << kAsked << " fetched once the time ran out";
  for (size_t i = 0; i < kAsked && done == kAsked; ++i) {
    SCOPED_TRACE(i);
    Outcome out = get_within(pending[i]);
    ASSERT_TRUE(out) << failures_of(out);
    EXPECT_TRUE(held(hashes[i]).complete());
    std::lock_guard lock(failed[i]->mu);
    EXPECT_EQ(failed[i]->seen, std::vector<std::string>{ann.device() + ": no answer"});
  }
  EXPECT_EQ(ann.media->count(), kQuestionSessionsPerTeammate) << "those that waited never reached her";
  EXPECT_EQ(ann.served->count(kSync), kQuestionSessionsPerTeammate);
  EXPECT_EQ(busy_closes(ann), 0u);
  never->set();  // her sessions end, so her daemon can stop
  // Fetches that did not go on in time end at the next move of the clock.
  clock.advance(kQuestionAnswerMs);
  for (auto& f : pending)
    if (f.valid()) (void)get_within(f);
}

// Twenty fetches at once, each with a run of its own as every original's
// is: every blob arrives, over no more question sessions than the teammate
// takes beside a watch, and none is turned away "busy".
TEST_F(TeammateFetch, TwentyFetchesAtOnceAllArriveAndNoneIsTurnedAway) {
  start({&ann});
  std::vector<std::pair<ObjectId, size_t>> blobs;
  for (int i = 0; i < 20; ++i) {
    const Bytes bytes = testkit::random_bytes(64 * 1024, 40 + i);
    blobs.emplace_back(ann.add(bytes), bytes.size());
  }
  std::vector<std::future<Outcome>> pending;
  for (const auto& [hash, size] : blobs)
    pending.push_back(
        asio::co_spawn(rt.executor(), fetch_from_teammates(bob.hub, mine, policy(hash)), asio::use_future));
  for (size_t i = 0; i < pending.size(); ++i) {
    Outcome out = get_within(pending[i]);
    ASSERT_TRUE(out) << i << ": " << failures_of(out);
    EXPECT_EQ(out->received, blobs[i].second);
    EXPECT_TRUE(held(blobs[i].first).complete());
  }
  EXPECT_LE(ann.served->count(kSync), kQuestionSessionsPerTeammate);
  EXPECT_EQ(busy_closes(ann), 0u);
}

// --- Cadra ----------------------------------------------------------------------------

// A clip whose footage this computer lacks, in the stand-in editor's window.
struct RefreshCadra : ::testing::Test {
  Runtime rt{2, 2};
  cadra_test::CadraNode node;
  fs::path original = node.dir / "fetched" / "take1.mov";
  std::string key = hash_hex(hash_bytes(std::string_view("12345678")));

  void SetUp() override {
    ASSERT_TRUE(node.project);
    ASSERT_TRUE(write_file_atomic(original, "12345678"));
    const Json added = node.window->ask(Json(JsonObject{
        {"name", "take1.mov"}, {"op", "add_media"}, {"path", "/teammate/take1.mov"}, {"size", 8}}));
    node.window->add_clip(node.sequence,
                          Json(JsonObject{{"edit", JsonObject{{"cut", Json::Array{Json(0), Json(8), Json(0)}},
                                                              {"item", added.get("item")->as_u64()}}}}));
    ASSERT_TRUE(update_cadra_state(*node.project, [&](CadraState& s) -> Result<> {
      s.media[key] = CadraMedia{"take1.mov", 8, {}, {}, {}};
      return {};
    }));
    ASSERT_TRUE(node.record());
  }
  Result<uint64_t> refresh() {
    auto pending = asio::co_spawn(rt.executor(), refresh_cadra_media(node.hub, node.project), asio::use_future);
    return get_within(pending);
  }
};

std::vector<Json> saved_events(BroadcastReceiver<Json>& events) {
  std::vector<Json> out;
  for (auto got = events.try_recv(); got.kind == Received<Json>::Kind::value; got = events.try_recv())
    if (const Json* kind = got.value->get("event"); kind && kind->is_string() && kind->as_string() == "saved")
      out.push_back(*got.value);
  return out;
}

std::vector<ObjectId> heads_sent(BroadcastReceiver<ObjectId>& heads) {
  std::vector<ObjectId> out;
  for (auto got = heads.try_recv(); got.kind == Received<ObjectId>::Kind::value; got = heads.try_recv())
    out.push_back(*got.value);
  return out;
}

// The event and the head go with a recorded version, not with the count of
// footage items the window took.
TEST_F(RefreshCadra, ARecordedVersionIsAnnouncedAndTheCountIsWhatTheWindowApplied) {
  auto events = node.hub->node_events.subscribe();
  auto heads = node.project->head_updates.subscribe();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    uint64_t applied;
    bool recorded;
  } cases[] = {
      {"nothing to bring and nothing edited", [] {}, 0, false},
      {"the original arrived", [&] {
         ASSERT_TRUE(update_cadra_state(*node.project, [&](CadraState& s) -> Result<> {
           s.media[key].original = original.string();
           return {};
         }));
       },
       1, false},
      {"an edit made in the window meanwhile", [&] { node.window->trim(node.sequence, node.clip, 0, 3, 0); }, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    const std::optional<ObjectId> before = node.head();
    auto applied = refresh();
    ASSERT_TRUE(applied) << applied.error().long_form();
    EXPECT_EQ(*applied, c.applied);
    const std::vector<Json> saved = saved_events(events);
    const std::vector<ObjectId> sent = heads_sent(heads);
    EXPECT_FALSE(node.project->media_lock.locked());
    if (!c.recorded) {
      EXPECT_EQ(node.head(), before);
      EXPECT_TRUE(saved.empty());
      EXPECT_TRUE(sent.empty());
      continue;
    }
    const std::optional<ObjectId> head = node.head();
    ASSERT_TRUE(head);
    EXPECT_NE(head, before);
    EXPECT_EQ(sent, std::vector<ObjectId>{*head});
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].get("head")->as_string(), head->short_hex());
    EXPECT_EQ(saved[0].get("project")->as_string(), node.project->id().hex());
    EXPECT_TRUE(saved[0].get("now_ms")->is_u64());
    EXPECT_EQ(saved[0].as_object().size(), 4u);
  }
}

TEST_F(RefreshCadra, TheWindowsFailureIsTheResultAndTheLockIsLetGo) {
  auto events = node.hub->node_events.subscribe();
  node.window->stop();
  auto applied = refresh();
  EXPECT_FALSE(applied);
  EXPECT_FALSE(node.project->media_lock.locked());
  EXPECT_TRUE(saved_events(events).empty());
}

}  // namespace
