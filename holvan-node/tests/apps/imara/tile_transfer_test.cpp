// Raw tiles between teammates: the fetch from the teammates online (packed
// copies first), run as the window sync runs it, from the one thread of the
// app's blocking pool; and the offer of a local tile through the blob store.
#include "apps/imara/tile_transfer.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "apps/create_project.hpp"
#include "async_test_util.hpp"
#include "atomic_file.hpp"
#include "blobs/blob_protocol.hpp"
#include "connector_helpers/connector_helpers.hpp"
#include "imara/packed_objects.hpp"
#include "log_lines.hpp"
#include "node/project_folder.hpp"
#include "node_fixture.hpp"
#include "peer/memory_endpoint.hpp"
#include "program_child.hpp"
#include "random_bytes.hpp"

using namespace holvan;
using namespace holvan::nodetest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Smooth enough to pack well.
Bytes pixels(size_t n, uint64_t seed) {
  Bytes noise = testkit::random_bytes(n, seed);
  Bytes out(n, '\0');
  // Runs of 64 bytes share a base value and differ by 0 to 3: bytes 128 to 191 lie between 2 and
  // 5. The seed changes the noise, so equal sizes still give tiles with different hashes.
  for (size_t i = 0; i < n; ++i) out[i] = char((i / 64) + (uint8_t(noise[i]) & 3));
  return out;
}

std::string first8(const ObjectId& id) { return id.hex().substr(0, 8); }

// What a teammate's daemon allows and what it was asked, in order.
struct Provider {
  // One entry for each event. For "connected" and "closed" the hash is left at its default, as
  // those events concern no blob.
  struct Seen {
    std::string what;  // "connected", "size", "get", "closed"
    ObjectId hash;
    size_t present = 0;  // tiles in the fetching side's media folder at that moment
  };
  // Guards the fields below, which the answering coroutine uses on the runtime's threads. The
  // tests fill `refused` and `hold` before they start a fetch; later changes to `hold` go through
  // release().
  std::mutex mu;
  std::set<ObjectId> refused;
  // Requests whose answer waits until released (hash, size request).
  std::function<bool(const ObjectId&, bool)> hold;
  // A reply kept here is neither allowed nor refused, which leaves the fetching side waiting for
  // as long as the test wants.
  std::vector<std::pair<ObjectId, ProviderReply>> held;
  // Set by add_teammates() and emptied by the fixture's destructor; when it is empty, events are
  // logged with a count of 0.
  std::function<size_t()> present;
  std::vector<Seen> seen;

  // Returns a copy, so a test can walk the log while further events are being added.
  std::vector<Seen> log() {
    std::lock_guard lock(mu);
    return seen;
  }
  size_t held_count() {
    std::lock_guard lock(mu);
    return held.size();
  }
  std::vector<ObjectId> held_hashes() {
    std::lock_guard lock(mu);
    std::vector<ObjectId> out;
    for (const auto& [h, reply] : held) out.push_back(h);
    return out;
  }
  // Answers the held requests that `which` picks, and lets later ones of them through.
  void release(const std::function<bool(const ObjectId&)>& which) {
    // The replies are gathered under the lock and allowed after it is let go, so that no request
    // is answered while answer_events() is shut out of the mutex.
    std::vector<ProviderReply> go;
    {
      std::lock_guard lock(mu);
      auto before = hold;
      // Narrows the earlier rule and does not drop it: after release(first) with a rule that holds
      // everything, the later get for `first` passes while the other hashes still wait. The test
      // of `before` covers a provider that never had a rule.
      hold = [before, which](const ObjectId& h, bool size) { return !which(h) && before && before(h, size); };
      for (auto it = held.begin(); it != held.end();) {
        if (which(it->first)) {
          go.push_back(std::move(it->second));
          it = held.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& r : go) r.allow();
  }
  bool contacted() {
    // A bare connection already counts as contact, since "connected" is logged like the requests
    // are.
    std::lock_guard lock(mu);
    return !seen.empty();
  }
};

// Runs for one teammate until the channel gives no further event. Both pointers are taken by
// value, so the receiver and the provider live as long as the coroutine does.
asio::awaitable<void> answer_events(std::shared_ptr<ProviderEventReceiver> rx, std::shared_ptr<Provider> p) {
  for (;;) {
    auto ev = co_await rx->next();
    if (!ev) break;
    // Locked only after the wait for the event, so the mutex is never held across a suspension.
    std::lock_guard lock(p->mu);
    // This call takes the fixture's `tiles_mu` while `mu` is held. Code that holds `tiles_mu` must
    // therefore not lock a provider, or the two threads could wait for each other.
    const size_t present = p->present ? p->present() : 0;
    if (auto* c = std::get_if<BlobClientConnected>(&*ev)) {
      p->seen.push_back({"connected", ObjectId{}, present});
      c->reply.allow();
    } else if (auto* g = std::get_if<BlobGetRequestReceived>(&*ev)) {
      // A request without ranges asks for the blob's size only; one with ranges asks for its
      // bytes.
      const bool size = g->ranges.empty();
      p->seen.push_back({size ? "size" : "get", g->hash, present});
      // A refusal comes before a hold, so a hash that matches both is refused at once and does not
      // wait.
      if (p->refused.contains(g->hash)) {
        g->reply.refuse();
      } else if (p->hold && p->hold(g->hash, size)) {
        p->held.emplace_back(g->hash, std::move(g->reply));
      } else {
        g->reply.allow();
      }
    } else {
      p->seen.push_back({"closed", ObjectId{}, present});
    }
  }
}

// One simulated teammate with its own key, blob store and endpoint. The provider is shared because
// the coroutine that answers its events keeps a reference of its own.
struct Teammate {
  SecretKey key = SecretKey::generate();
  std::shared_ptr<BlobStore> store;
  std::shared_ptr<PeerEndpoint> endpoint;
  std::shared_ptr<Router> router;
  std::shared_ptr<Provider> provider = std::make_shared<Provider>();
  std::string device() const { return key.public_key().hex(); }
  std::string short_id() const { return device().substr(0, 8); }
  ObjectId add(BytesView bytes) { return store->add_bytes(bytes)->hash; }
};

// The packed-copies question as the test answers it, with what it was asked.
struct Question {
  std::mutex mu;
  // A teammate without an entry here answers that it has no packed copies, so its tiles are
  // fetched raw.
  std::map<std::string, PackedTileMap> answers;  // by device id
  std::vector<std::pair<std::string, std::vector<ObjectId>>> asked;
  ManualTaskClock* clock = nullptr;
  uint64_t takes_ms = 0;  // how far the answer moves the clock
  std::vector<std::pair<std::string, std::vector<ObjectId>>> calls() {
    std::lock_guard lock(mu);
    return asked;
  }
};

// The arguments are taken by value: a coroutine's reference parameters could dangle once the
// caller has moved on. The call is recorded before the answer is given, so an empty answer still
// shows up in calls().
Task<PackedTileMap> answer_question(std::shared_ptr<Question> q, std::string device, std::vector<ObjectId> wanted) {
  PackedTileMap out;
  {
    std::lock_guard lock(q->mu);
    q->asked.emplace_back(device, wanted);
    if (auto it = q->answers.find(device); it != q->answers.end()) out = it->second;
  }
  // Moves the clock while the fetch is waiting for this answer, which is how a test gives the
  // question a duration.
  if (q->takes_ms > 0) q->clock->advance(q->takes_ms);
  co_return out;
}

std::set<ObjectId> as_set(const std::vector<ObjectId>& v) { return {v.begin(), v.end()}; }

// Members are destroyed in reverse order, so the runtime, declared first, outlives what runs on
// its executor. The hub, the endpoint, the teammates and the question are set up here; a test adds
// tiles, builds a request() and runs it through fetch(), or through start() and finish() when it
// must act in between.
struct TileFetch : ::testing::Test {
  // One thread in the blocking pool: the fetch's caller holds it throughout.
  Runtime rt{2, 1};
  NodeHome home;
  std::shared_ptr<Hub> hub = home.load();
  std::shared_ptr<Project> project = [&] {
    auto made = create_project_folder(hub, "P", Binding{}, {}, "live");
    EXPECT_TRUE(made) << made.error().long_form();
    return *made;
  }();
  MemoryNetwork net{rt.executor()};
  // Bound with the hub's own key and with no protocol to accept: this side only dials.
  std::shared_ptr<PeerEndpoint> own = net.bind(SecretKey::from_seed(home.key.secret()), {});
  // Time on this clock passes only when a test advances it, so limits and measured durations are
  // exact and cost no real waiting.
  ManualTaskClock clock;
  fs::path media = project->folder / "imara-media";
  // A store apart from the media folder, so a test can check separately what reached the folder
  // and what the store knows of a blob.
  std::shared_ptr<BlobStore> run_store = *open_blob_store(home.home() / "media" / "run");
  std::shared_ptr<Question> question = std::make_shared<Question>();
  std::vector<std::unique_ptr<Teammate>> teammates;
  // Subscribed while the fixture is built, ahead of any fetch; tiles_events() reads from it.
  BroadcastReceiver<Json> events = hub->node_events.subscribe();
  Lines lines;

  TileFetch() {
    hub->endpoint.set(own);
    fs::create_directories(media);
    question->clock = &clock;
  }
  ~TileFetch() override {
    ::unsetenv("HOLVAN_IMARA_RAW_TILES");
    // The answerers may still see a connection's end on the runtime's
    // threads: they stop counting this fixture's tiles before it goes.
    for (auto& t : teammates) {
      // Taking the lock waits for a count already under way. `tiles` and its mutex are declared
      // after `teammates` and go first, so a later count would touch destroyed members.
      std::lock_guard lock(t->provider->mu);
      t->provider->present = nullptr;
    }
    for (auto& t : teammates) t->router->shutdown();
    own->shutdown();
  }

  // `count` teammates online, in the order the fetch asks them.
  void add_teammates(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      auto t = std::make_unique<Teammate>();
      // Keys are generated anew for each teammate, so the start of the device id gives each store
      // a folder of its own.
      t->store = *open_blob_store(home.home() / ("teammate-" + t->device().substr(0, 8)));
      t->endpoint = net.bind(t->key, {std::string(kBlobAlpn)});
      auto ch = make_provider_event_channel(rt.executor());
      t->provider->present = [this] { return tiles_present(); };
      // The answering coroutine starts before the router accepts anything, so the first connection
      // already finds somebody to allow it.
      asio::co_spawn(rt.executor(), answer_events(ch.receiver, t->provider), asio::detached);
      t->router = Router::create(t->endpoint);
      t->router->accept(std::string(kBlobAlpn), make_blob_protocol_handler(t->store, ch.sender));
      t->router->spawn();
      // This entry is what makes the teammate count as online. With the map empty, a fetch asks
      // nobody.
      project->connected_teammates.with([&](auto& m) { m[t->device()] = "x"; });
      teammates.push_back(std::move(t));
    }
    // The keys are random, so the order of creation says nothing. After sorting by device id,
    // teammates[0] is the one asked first.
    std::sort(teammates.begin(), teammates.end(), [](const auto& a, const auto& b) { return a->device() < b->device(); });
  }

  // Tiles the test wants, by name. The teammates' event answerers count the
  // present ones on the runtime's threads: the map changes under `tiles_mu`.
  std::map<std::string, Bytes> tiles;
  mutable std::mutex tiles_mu;
  // The map is ordered by name, so this is also the order in which the fetch takes the tiles. It
  // reads without the lock because only the test's own thread changes the map.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [name, bytes] : tiles) out.push_back(name);
    return out;
  }
  std::string add_tile(Bytes bytes) {
    // The name is taken from the bytes before they are moved into the map.
    std::string name = hash_bytes(bytes).hex();
    std::lock_guard lock(tiles_mu);
    tiles[name] = std::move(bytes);
    return name;
  }
  // Called between the cases of a loop, so that request() and tiles_present() do not carry over
  // tiles of an earlier case.
  void clear_tiles() {
    std::lock_guard lock(tiles_mu);
    tiles.clear();
  }
  size_t tiles_present() const {
    std::lock_guard lock(tiles_mu);
    const MediaFolder folder(media);
    size_t n = 0;
    for (const auto& [name, bytes] : tiles) n += folder.present(name);
    return n;
  }

  RawTileFetch request(std::set<std::string> wanted) {
    RawTileFetch f;
    f.media_dir = media;
    f.wanted = std::move(wanted);
    f.project = project;
    f.hub = hub;
    f.run_store = run_store;
    f.clock = &clock;
    // The lambda owns a share of the question and captures nothing else of the fixture, so the
    // callback stays valid for as long as the request holds it.
    f.ask = [q = question](std::string device, std::vector<ObjectId> w) {
      return answer_question(q, std::move(device), std::move(w));
    };
    return f;
  }
  RawTileFetch request() {
    auto n = names();
    return request(std::set<std::string>(n.begin(), n.end()));
  }

  // As the window sync runs it: on a thread of the blocking pool, which blocks on the runtime.
  std::future<Result<uint64_t>> start(RawTileFetch f) {
    // start() returns while the fetch is still running, so the posted handler shares ownership of
    // the promise and of the request.
    auto done = std::make_shared<std::promise<Result<uint64_t>>>();
    auto result = done->get_future();
    auto fetch = std::make_shared<RawTileFetch>(std::move(f));
    // block_on occupies the pool's single thread until the fetch ends. If the fetch waited for
    // other work posted to this pool, that work could never start and finish() would run into its
    // limit.
    asio::post(rt.blocking_pool(), [this, done, fetch] { done->set_value(rt.block_on(fetch_raw_tiles(*fetch))); });
    return result;
  }
  // A fetch that does not end prints every thread's stack and ends the test program.
  Result<uint64_t> finish(std::future<Result<uint64_t>>& pending) {
    if (pending.wait_for(60s) != std::future_status::ready) {
      std::fprintf(stderr, "the fetch did not end within 60 s; log:\n%s\nthreads:\n%s\n", lines.dump().c_str(),
                   testchild::thread_stacks(home.home()).c_str());
      std::fflush(stderr);
      // Returning would let the fixture be destroyed under a fetch that still uses it, and the
      // destructors could wait for the stuck thread. _Exit runs none of them, which is why stderr
      // is flushed first.
      std::_Exit(1);
    }
    return pending.get();
  }
  Result<uint64_t> fetch(RawTileFetch f) {
    auto pending = start(std::move(f));
    return finish(pending);
  }

  // Drains the queue, so each call gives the events since the last one. Events of other kinds are
  // dropped on the way.
  std::vector<Json> tiles_events() {
    std::vector<Json> out;
    for (;;) {
      auto got = events.try_recv();
      if (got.kind != Received<Json>::Kind::value) break;
      if (const Json* kind = got.value->get("event"); kind && kind->is_string() && kind->as_string() == "tiles")
        out.push_back(*got.value);
    }
    return out;
  }
  // Compares whole contents, not just presence. The name must still be in `tiles`, as at() throws
  // otherwise, so this has to come before clear_tiles().
  bool holds_tile(const std::string& name) const {
    auto got = read_file(media / name);
    return got && *got == tiles.at(name);
  }
  bool has_packed_file(const std::string& name) const { return fs::exists(packed_object_path(media, name)); }
  // No temporary file of a tile or a packed copy is left.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& dir : {media, media / "zst"}) {
      // The folder for packed copies exists only once something was written to it, and iterating
      // over a missing directory would throw.
      if (!fs::is_directory(dir)) continue;
      for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".part") != std::string::npos) out.push_back(e.path().string());
    }
    return out;
  }
};

// Only the part of the line before the amounts. Tests count it as it is when the amounts do not
// matter, or append the expected kilobytes and times.
std::string summary(size_t delivered, const Teammate& t, size_t packed) {
  return "[holvand] media: " + std::to_string(delivered) + " tile(s) from " + t.short_id() + " (" +
         std::to_string(packed) + " packed): ";
}

// A blob longer than any tile, without the disk or the memory it names: a
// sparse file the teammate's store refers to where it is.
ObjectId add_oversized_blob(Teammate& t, const fs::path& where) {
  const fs::path big = where / "oversized.bin";
  {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    // One byte over the limit, 1073741825 in all. Extending the file this way writes no data, so
    // the size costs no disk space.
    EXPECT_EQ(::ftruncate(fd, off_t(kTileAtMost + 1)), 0);
    ::close(fd);
  }
  // The store keeps pointing at the file in `where`, so that directory must outlive the fetches
  // that ask for the blob.
  auto added = t.store->add_file(big, AddMode::reference);
  EXPECT_TRUE(added) << added.error().long_form();
  return added->hash;
}

TEST_F(TileFetch, SixteenTilesMoveAtOnceAndTheSeventeenthWhenOneHasEnded) {
  add_teammates(1);
  Teammate& t = *teammates[0];
  // The sizes run from 3000 to 3016 bytes, each with its own seed, which makes seventeen different
  // hashes.
  for (int i = 0; i < 17; ++i) t.add(tiles[add_tile(pixels(3000 + i, i))]);
  // Both the size request and the get are held, so no tile can get any further until the test
  // releases it.
  t.provider->hold = [](const ObjectId&, bool) { return true; };
  auto pending = start(request());

  const std::vector<std::string> order = names();
  ASSERT_TRUE(holvan::testing::eventually([&] { return t.provider->held_count() >= 16; }, 20s));
  // The first sixteen in the list's order, each with its size request.
  std::set<ObjectId> first16;
  for (size_t i = 0; i < 16; ++i) first16.insert(*parse_object_id(order[i]));
  // Comparing whole sets also catches a seventeenth request that came too early. The order of
  // arrival is left open, since the sixteen run side by side.
  EXPECT_EQ(as_set(t.provider->held_hashes()), first16);

  const ObjectId first = *parse_object_id(order[0]), last = *parse_object_id(order[16]);
  // Both of the first tile's requests get through: the held size request is answered now, and the
  // narrowed rule lets the get that follows pass.
  t.provider->release([&](const ObjectId& h) { return h == first; });
  ASSERT_TRUE(holvan::testing::eventually(
      [&] {
        auto held = t.provider->held_hashes();
        return std::find(held.begin(), held.end(), last) != held.end();
      },
      20s));
  t.provider->release([](const ObjectId&) { return true; });
  auto result = finish(pending);
  ASSERT_TRUE(result) << result.error().long_form();
  EXPECT_EQ(*result, 17u);

  // The seventeenth was first asked for once the first tile was in place, and only it.
  for (const auto& seen : t.provider->log())
    if (seen.hash == last) {
      // Exactly one tile was in the folder when the first request for the last one arrived. A
      // place is therefore freed by a finished file, not by the arrival of its bytes.
      EXPECT_EQ(seen.present, 1u) << seen.what;
      break;
    }
  for (const auto& name : order) EXPECT_TRUE(holds_tile(name)) << name;
  EXPECT_EQ(lines.count(summary(17, t, 0)), 1u) << lines.dump();
  EXPECT_TRUE(leftovers().empty());
}

// A packed copy that cannot stand for its tile: the tile comes raw, and no
// copy is kept.
TEST_F(TileFetch, APackedCopyOfNoUseIsPassedOverForTheRawTile) {
  add_teammates(1);
  Teammate& t = *teammates[0];
  // Declared in the test body because the teammate's store refers to the oversized file inside it
  // through all the cases.
  testkit::TempDir scratch;
  const ObjectId oversized = add_oversized_blob(t, scratch.path());
  struct Case {
    std::string name;
    std::function<ObjectId(const Bytes& tile)> copy;  // the teammate's packed copy
    std::string why;                                   // in the not-usable line
  };
  const std::vector<Case> cases{
      {"no frame at all", [&](const Bytes&) { return t.add("not a frame at all, longer than a header"); },
       "Unknown frame descriptor"},
      {"the frame of other bytes", [&](const Bytes&) { return t.add(zstd_pack(pixels(5000, 99))); },
       "does not unpack to its hash"},
      {"a frame cut short",
       [&](const Bytes& tile) {
         // The first half of a valid frame: the header can be read, but the content ends too
         // early.
         Bytes p = zstd_pack(tile);
         return t.add(p.substr(0, p.size() / 2));
       },
       "Src size is incorrect"},
      {"longer than a tile may be", [&](const Bytes&) { return oversized; }, "1073741825 bytes, more than"},
      {"not held by the teammate", [&](const Bytes&) { return hash_bytes(std::string_view("never stored")); },
       "does not have blob"},
  };
  uint64_t seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new seed for each case gives a new tile, so the folder never holds the wanted one already
    // and the log lines can be told apart by name.
    const std::string name = add_tile(pixels(70000, ++seed));
    const ObjectId tile = t.add(tiles[name]);
    question->answers[t.device()] = {{tile, c.copy(tiles[name])}};
    // The log grows over all the cases and this line reads the same in each of them, so only the
    // difference counts.
    const size_t summaries_before = lines.count(summary(1, t, 0));
    auto result = fetch(request({name}));
    ASSERT_TRUE(result) << result.error().long_form();
    EXPECT_EQ(*result, 1u);
    EXPECT_TRUE(holds_tile(name));
    EXPECT_FALSE(has_packed_file(name));
    const auto unusable = lines.with("[holvand] media: packed tile " + name.substr(0, 8) + " not usable, fetching it raw: ");
    ASSERT_EQ(unusable.size(), 1u) << lines.dump();
    EXPECT_NE(unusable[0].find(c.why), std::string::npos) << unusable[0];
    EXPECT_EQ(lines.count(summary(1, t, 0)), summaries_before + 1) << lines.dump();
    auto ev = tiles_events();
    ASSERT_EQ(ev.size(), 1u);
    // The tile arrived raw, so it is not counted as packed although a packed copy was tried first.
    EXPECT_EQ(write_json(*ev[0].get("packed")), "0");
    EXPECT_TRUE(leftovers().empty());
    clear_tiles();
  }
  // The oversized copy was never fetched, only its size proven.
  for (const auto& seen : t.provider->log()) EXPECT_FALSE(seen.hash == oversized && seen.what == "get");
}

TEST_F(TileFetch, ATileDeliveredPackedIsKeptPackedOnlyWhenThatIsSmaller) {
  add_teammates(1);
  Teammate& t = *teammates[0];
  struct Case {
    std::string name;
    Bytes tile;
    bool kept;
  };
  const std::vector<Case> cases{
      {"pixels that pack", pixels(200000, 1), true},
      {"noise: the frame is longer than the tile", testkit::random_bytes(50000, 2), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = add_tile(c.tile);
    const ObjectId tile = t.add(c.tile);
    const Bytes packed = zstd_pack(c.tile);
    // Checks the premise of the case first: were the noise to pack smaller, the expectations below
    // would test nothing.
    ASSERT_EQ(packed.size() < c.tile.size(), c.kept);
    question->answers[t.device()] = {{tile, t.add(packed)}};
    auto result = fetch(request({name}));
    ASSERT_TRUE(result) << result.error().long_form();
    EXPECT_TRUE(holds_tile(name));
    EXPECT_EQ(has_packed_file(name), c.kept);
    if (c.kept) {
      EXPECT_EQ(*read_file(packed_object_path(media, name)), packed);
    }
    // Only the packed copy moved: its groups and its tree's pairs.
    const uint64_t moved = packed.size() + blob_outboard_len(packed.size());
    EXPECT_EQ(lines.count(summary(1, t, 1) + std::to_string(moved / 1000) + " KB moved for " +
                          std::to_string(c.tile.size() / 1000) + " KB of pixels"),
              1u)
        << lines.dump();
    EXPECT_EQ(lines.count("not usable"), 0u);
    // The raw tile's hash was never asked for, not even for its size, so a usable packed copy
    // replaces the raw transfer entirely.
    for (const auto& seen : t.provider->log()) EXPECT_NE(seen.hash, tile) << seen.what;
    EXPECT_TRUE(leftovers().empty());
    clear_tiles();
    (void)tiles_events();
  }
}

// The packed copy's failure to become the tile file sends the task to the
// raw tile like any other; that one fails as well, and the tile with it.
TEST_F(TileFetch, ATileFileThatCannotBeWrittenFailsTheTile) {
  add_teammates(1);
  Teammate& t = *teammates[0];
  const std::string name = add_tile(pixels(100000, 3));
  const ObjectId tile = t.add(tiles[name]);
  question->answers[t.device()] = {{tile, t.add(zstd_pack(tiles[name]))}};
  // A directory, and not an empty one, stands where the tile file has to go. Neither the unpacked
  // nor the raw bytes can take its place.
  fs::create_directories(media / name / "in the way");
  auto result = fetch(request());
  ASSERT_TRUE(result) << result.error().long_form();
  // The fetch itself succeeds. A tile that could not be delivered lowers the count and is reported
  // in the log, not as an error of the whole call.
  EXPECT_EQ(*result, 0u);
  EXPECT_EQ(lines.count("[holvand] media: packed tile " + name.substr(0, 8) + " not usable, fetching it raw: "), 1u)
      << lines.dump();
  EXPECT_EQ(lines.count("[holvand] media: tile " + name.substr(0, 8) + " from " + t.short_id() + ": "), 1u)
      << lines.dump();
  EXPECT_EQ(lines.count(summary(0, t, 0)), 1u) << lines.dump();
  // The copy was good, yet without its tile file in place it is not kept either.
  EXPECT_FALSE(has_packed_file(name));
}

TEST_F(TileFetch, WhatOneTeammateCannotDeliverIsAskedOfTheNext) {
  add_teammates(2);
  Teammate &a = *teammates[0], &b = *teammates[1];
  for (int i = 0; i < 6; ++i) add_tile(pixels(20000, 100 + i));
  const auto order = names();
  // The first holds every other tile; of the rest, one it lacks and two it refuses.
  for (size_t i = 0; i < order.size(); ++i) {
    const ObjectId h = *parse_object_id(order[i]);
    b.add(tiles[order[i]]);
    // With six tiles, a holds 0, 2 and 4, lacks 1, and refuses 3 and 5. The refusal is answered
    // before the store is looked at, so the two kinds of failure give different reasons.
    if (i % 2 == 0) a.add(tiles[order[i]]);
    else if (i > 1) a.provider->refused.insert(h);
  }
  auto result = fetch(request());
  ASSERT_TRUE(result) << result.error().long_form();
  EXPECT_EQ(*result, 6u);
  for (const auto& name : order) EXPECT_TRUE(holds_tile(name));

  std::set<ObjectId> all, rest;
  for (size_t i = 0; i < order.size(); ++i) {
    all.insert(*parse_object_id(order[i]));
    // Tiles 1, 3 and 5, the ones that are left over for the second teammate.
    if (i % 2 == 1) rest.insert(*parse_object_id(order[i]));
  }
  const auto asked = question->calls();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].first, a.device());
  EXPECT_EQ(asked[0].second.size(), 6u);
  EXPECT_EQ(as_set(asked[0].second), all);
  EXPECT_EQ(asked[1].first, b.device());
  // The question to the second teammate names only what is still missing, not the three tiles that
  // have already arrived.
  EXPECT_EQ(as_set(asked[1].second), rest);
  for (const auto& seen : b.provider->log()) {
    if (seen.what == "size" || seen.what == "get") {
      EXPECT_TRUE(rest.contains(seen.hash)) << seen.what;
    }
  }

  // One failure line for each tile the first could not give, with the reason.
  for (size_t i = 1; i < order.size(); i += 2) {
    const auto line = lines.with("[holvand] media: tile " + order[i].substr(0, 8) + " from " + a.short_id() + ": ");
    ASSERT_EQ(line.size(), 1u) << lines.dump();
    EXPECT_NE(line[0].find(i == 1 ? "does not have blob" : "permission denied"), std::string::npos) << line[0];
  }
  // Counted without a teammate's name, so this also shows that the second one failed at nothing.
  EXPECT_EQ(lines.count("[holvand] media: tile "), 3u);
  EXPECT_EQ(lines.count(summary(3, a, 0)), 1u) << lines.dump();
  EXPECT_EQ(lines.count(summary(3, b, 0)), 1u) << lines.dump();
  const auto ev = tiles_events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].get("from")->as_string(), a.short_id());
  EXPECT_EQ(ev[1].get("from")->as_string(), b.short_id());
  for (const Json& e : ev) EXPECT_EQ(write_json(*e.get("tiles")), "3");
}

TEST_F(TileFetch, ATeammateWithNoneOfTheTilesIsSummedUpAsNothing) {
  add_teammates(2);
  Teammate &a = *teammates[0], &b = *teammates[1];
  for (int i = 0; i < 3; ++i) b.add(tiles[add_tile(pixels(9000, 200 + i))]);
  auto result = fetch(request());
  ASSERT_TRUE(result) << result.error().long_form();
  EXPECT_EQ(*result, 3u);
  for (const auto& name : names())
    EXPECT_EQ(lines.count("[holvand] media: tile " + name.substr(0, 8) + " from " + a.short_id() + ": "), 1u);
  // A teammate that delivered nothing still gets its summary line, and its event below, with zeros
  // in both.
  EXPECT_EQ(lines.count(summary(0, a, 0) + "0 KB moved for 0 KB of pixels, connect "), 1u) << lines.dump();
  const auto ev = tiles_events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(write_json(*ev[0].get("tiles")), "0");
  EXPECT_EQ(write_json(*ev[0].get("kb")), "0");
  // The next one is asked for the whole list.
  const auto asked = question->calls();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].second.size(), 3u);
}

TEST_F(TileFetch, AnUnreachableTeammateIsPassedOverSilentlyAfterFiveSeconds) {
  add_teammates(2);
  Teammate &gone = *teammates[0], &b = *teammates[1];
  for (int i = 0; i < 2; ++i) {
    const std::string name = add_tile(pixels(5000, 300 + i));
    gone.add(tiles[name]);
    b.add(tiles[name]);
  }
  // Nothing sent over this link arrives, so the dial neither succeeds nor fails by itself and ends
  // only through the time limit.
  net.set_link(own->id(), gone.key.public_key(), LinkMode::dropped);
  auto pending = start(request());
  // The dial waits on the task clock's limit, and nobody else is asked meanwhile.
  ASSERT_TRUE(holvan::testing::eventually([&] { return clock.sleepers() > 0; }, 20s));
  EXPECT_FALSE(b.provider->contacted());
  // Exactly the limit. Advancing before the dial sleeps on the clock would be lost on it, hence
  // the wait for a sleeper above.
  clock.advance(5000);
  auto result = finish(pending);
  ASSERT_TRUE(result) << result.error().long_form();
  EXPECT_EQ(*result, 2u);
  // No failure line and no summary names the unreachable teammate, and only one event is sent,
  // which is the other one's.
  EXPECT_EQ(lines.count(gone.short_id()), 0u) << lines.dump();
  EXPECT_EQ(lines.count(summary(2, b, 0)), 1u) << lines.dump();
  EXPECT_EQ(tiles_events().size(), 1u);
  // Both were asked about packed copies, the second for the same list.
  const auto asked = question->calls();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].second, asked[1].second);
}

TEST_F(TileFetch, RawTilesModeAsksNothingAndKeepsNoPackedCopy) {
  add_teammates(1);
  Teammate& t = *teammates[0];
  const std::string name = add_tile(pixels(100000, 7));
  const ObjectId tile = t.add(tiles[name]);
  // A usable copy is on offer, so if the question were asked, the tile would come packed and the
  // checks below would fail.
  question->answers[t.device()] = {{tile, t.add(zstd_pack(tiles[name]))}};
  ::setenv("HOLVAN_IMARA_RAW_TILES", "1", 1);
  auto result = fetch(request());
  ASSERT_TRUE(result) << result.error().long_form();
  EXPECT_EQ(*result, 1u);
  EXPECT_TRUE(holds_tile(name));
  EXPECT_FALSE(has_packed_file(name));
  EXPECT_TRUE(question->calls().empty());
  EXPECT_EQ(lines.count(summary(1, t, 0)), 1u) << lines.dump();
}

TEST_F(TileFetch, AWantedNameThatIsNoHashFailsBeforeAnyContact) {
  add_teammates(1);
  Teammate& t = *teammates[0];
  const std::string good = add_tile(pixels(3000, 1));
  t.add(tiles[good]);
  // One character short, one too long, uppercase, a path of the right length, and empty. The path
  // shows that length alone is not enough: its dots and slash are no hex digits.
  const std::string bad_names[] = {good.substr(0, 63), good + "0", std::string(64, 'A'), "../" + good.substr(3),
                                   std::string()};
  for (const std::string& bad : bad_names) {
    SCOPED_TRACE(bad);
    // A valid name goes along with the bad one. It must not be fetched either, because the whole
    // list is checked before anything is begun.
    auto result = fetch(request({good, bad}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "not an object id: " + bad);
    EXPECT_FALSE(t.provider->contacted());
    EXPECT_TRUE(question->calls().empty());
    EXPECT_FALSE(fs::exists(media / good));
  }
}

TEST_F(TileFetch, NamesAlreadyInTheFolderAskNobody) {
  add_teammates(1);
  Teammate& t = *teammates[0];
  for (int i = 0; i < 3; ++i) {
    const std::string name = add_tile(pixels(3000, 10 + i));
    ASSERT_TRUE(write_tile_file(media, name, tiles[name]));
    t.add(tiles[name]);
  }
  auto result = fetch(request());
  ASSERT_TRUE(result) << result.error().long_form();
  // The result counts the wanted tiles that are in the folder at the end, not those that were
  // moved, so three tiles already there give 3 without any contact.
  EXPECT_EQ(*result, 3u);
  EXPECT_FALSE(t.provider->contacted());
  EXPECT_TRUE(question->calls().empty());
  EXPECT_EQ(lines.count("media:"), 0u) << lines.dump();

  // Nobody online: the count is what the folder holds.
  project->connected_teammates.with([](auto& m) { m.clear(); });
  const std::string missing = add_tile(pixels(3000, 20));
  // Four names are wanted, three are in the folder and nobody can be asked. The missing one
  // neither fails the call nor writes a log line.
  result = fetch(request());
  ASSERT_TRUE(result) << result.error().long_form();
  EXPECT_EQ(*result, 3u);
  EXPECT_EQ(lines.count("media:"), 0u) << lines.dump();
}

TEST_F(TileFetch, ATileLongerThanATileMayBeIsNotFetched) {
  add_teammates(1);
  Teammate& t = *teammates[0];
  testkit::TempDir scratch;
  const ObjectId big = add_oversized_blob(t, scratch.path());
  // Here the oversized blob is itself the wanted tile, so unlike an oversized packed copy it has
  // nothing to fall back on.
  auto result = fetch(request({big.hex()}));
  ASSERT_TRUE(result) << result.error().long_form();
  EXPECT_EQ(*result, 0u);
  EXPECT_EQ(lines.count("[holvand] media: tile " + first8(big) + " from " + t.short_id() +
                        ": it has 1073741825 bytes, more than the 1073741824 a tile may have"),
            1u)
      << lines.dump();
  // The teammate's answer about the size was enough to decide; no bytes were requested.
  for (const auto& seen : t.provider->log()) EXPECT_NE(seen.what, "get");
  EXPECT_FALSE(fs::exists(media / big.hex()));
  // The store has not begun the blob either, so no partial data is left behind.
  EXPECT_EQ(run_store->status(big)->state, BlobStatus::State::absent);
}

TEST_F(TileFetch, KilobytesAreWholeThousandsRoundedDown) {
  add_teammates(1);
  Teammate& t = *teammates[0];
  // One group each: no pairs move, so the bytes moved are the tile's.
  for (size_t size : {size_t(999), size_t(1000), size_t(1999), size_t(16000)}) {
    SCOPED_TRACE(size);
    const std::string name = add_tile(testkit::random_bytes(size, size));
    t.add(tiles[name]);
    const std::string kb = std::to_string(size / 1000);
    const std::string line = summary(1, t, 0) + kb + " KB moved for " + kb + " KB of pixels";
    // The sizes 1000 and 1999 give the same line, so the third round already finds one in the log
    // and has to look for one more.
    const size_t before = lines.count(line);
    ASSERT_TRUE(fetch(request({name})));
    EXPECT_EQ(lines.count(line), before + 1) << lines.dump();
    const auto ev = tiles_events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(write_json(*ev[0].get("kb")), kb);
    EXPECT_EQ(write_json(*ev[0].get("raw_kb")), kb);
    clear_tiles();
  }
}

TEST_F(TileFetch, TheSummaryAndTheEventByteForByte) {
  add_teammates(1);
  Teammate& t = *teammates[0];
  // One raw, one packed; the question takes 7 ms, the transfer 1234 ms.
  const std::string raw_name = add_tile(testkit::random_bytes(100 * kBlobGroupLen, 1));
  const std::string packed_name = add_tile(pixels(300000, 2));
  const ObjectId raw_tile = t.add(tiles[raw_name]);
  const ObjectId packed_tile = t.add(tiles[packed_name]);
  const Bytes packed = zstd_pack(tiles[packed_name]);
  question->answers[t.device()] = {{packed_tile, t.add(packed)}};
  question->takes_ms = 7;
  // Only the get for the raw tile is held. Its size request and the whole packed copy go through.
  t.provider->hold = [&](const ObjectId& h, bool size) { return h == raw_tile && !size; };
  auto pending = start(request());
  // Once the get is held, the question has been answered and its 7 ms are past. The 1234 ms added
  // next therefore fall into the transfer alone.
  ASSERT_TRUE(holvan::testing::eventually([&] { return t.provider->held_count() == 1; }, 20s));
  clock.advance(1234);
  t.provider->release([](const ObjectId&) { return true; });
  auto result = finish(pending);
  ASSERT_TRUE(result) << result.error().long_form();
  EXPECT_EQ(*result, 2u);

  // For both blobs the bytes and the tree's pairs are added first and divided by 1000 once.
  // Rounding each part by itself could lose a kilobyte.
  const uint64_t moved = tiles[raw_name].size() + blob_outboard_len(tiles[raw_name].size()) + packed.size() +
                         blob_outboard_len(packed.size());
  const uint64_t pixels_moved = tiles[raw_name].size() + tiles[packed_name].size();
  EXPECT_EQ(lines.count("[holvand] media: 2 tile(s) from " + t.short_id() + " (1 packed): " +
                        std::to_string(moved / 1000) + " KB moved for " + std::to_string(pixels_moved / 1000) +
                        " KB of pixels, connect 7 ms, transfer 1234 ms"),
            1u)
      << lines.dump();
  // The keys stand in alphabetical order, the order in which the JSON is written, so the text can
  // be compared as a whole.
  const std::string json = R"({"event":"tiles","from":")" + t.short_id() + R"(","kb":)" +
                           std::to_string(moved / 1000) + R"(,"ms":1234,"packed":1,"project":")" +
                           project->id().hex() + R"(","raw_kb":)" + std::to_string(pixels_moved / 1000) +
                           R"(,"tiles":2})";
  // The log holds the same JSON as the event, behind the daemon's prefix.
  EXPECT_EQ(lines.count("[holvand] " + json), 1u) << lines.dump();
  const auto ev = tiles_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(write_json(ev[0]), json);
  // The connection is closed as done.
  EXPECT_TRUE(holvan::testing::eventually([&] {
    // The teammate learns of the end through its own event loop, which may run after the fetch has
    // returned, so the entry is waited for. It must also be the last one.
    auto log = t.provider->log();
    return !log.empty() && log.back().what == "closed";
  }));
}

// --- Offering a tile ---------------------------------------------------------

struct TileOffer : ::testing::Test {
  testkit::TempDir dir;
  fs::path media = dir / "media";
  std::shared_ptr<BlobStore> store = *open_blob_store(dir / "store");
  // Only the media folder is created. Its "zst" subfolder is left out so that tests can tell from
  // its existence whether a packed copy was written.
  TileOffer() { fs::create_directories(media); }

  std::string put_tile(const Bytes& bytes) {
    const std::string name = hash_bytes(bytes).hex();
    EXPECT_TRUE(write_tile_file(media, name, bytes));
    return name;
  }
  // The outer result fails when the tile cannot be offered. An empty optional is a success: the
  // tile is offered, but without a packed copy.
  Result<std::optional<PackedTile>> offer(const std::string& name, bool packing = true) {
    return offer_raw_tile(name, *store, media / name, packing, packed_object_path(media, name), media);
  }
  bool complete(const std::string& hex) { return store->status(*parse_object_id(hex))->complete(); }
};

TEST_F(TileOffer, ATileThatPacksIsOfferedWithItsPackedCopy) {
  const Bytes tile = pixels(200000, 1);
  const std::string name = put_tile(tile);
  auto r = offer(name);
  ASSERT_TRUE(r) << r.error().long_form();
  ASSERT_TRUE(*r);
  const Bytes packed = zstd_pack(tile);
  // The copy is identified by the hash and length of the frame itself, not of the tile, since the
  // frame is stored as a blob of its own.
  EXPECT_EQ(**r, (PackedTile{hash_bytes(packed).hex(), packed.size()}));
  EXPECT_EQ(*read_file(packed_object_path(media, name)), packed);
  EXPECT_TRUE(complete(name));
  // Both blobs must be whole in the store, so that a teammate can be given either of them.
  EXPECT_TRUE(complete((*r)->hash));
}

TEST_F(TileOffer, NoPackedCopyWhereNoneIsWantedOrNoneIsSmaller) {
  struct Case {
    std::string name;
    Bytes tile;
    bool packing;
  };
  const std::vector<Case> cases{
      {"raw-tiles mode", pixels(100000, 2), false},
      {"noise that does not pack", testkit::random_bytes(60000, 3), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = put_tile(c.tile);
    auto r = offer(name, c.packing);
    ASSERT_TRUE(r) << r.error().long_form();
    EXPECT_FALSE(*r);
    EXPECT_TRUE(complete(name));
    // Noise is packed in order to compare the sizes, but the longer result is thrown away before a
    // file or folder is made for it.
    EXPECT_FALSE(fs::exists(media / "zst"));
  }
  // Raw-tiles mode neither reads nor offers a packed file that is there.
  const Bytes tile = pixels(100000, 4);
  const std::string name = put_tile(tile);
  const Bytes packed = zstd_pack(tile);
  ASSERT_TRUE(write_packed_object(media, name, packed, tile.size()));
  auto r = offer(name, false);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // The packed file lies in its place, yet its blob did not enter the store, so the mode keeps it
  // out of the offer altogether.
  EXPECT_FALSE(complete(hash_bytes(packed).hex()));
}

TEST_F(TileOffer, APackedFileThereIsOfferedAsItIs) {
  const Bytes tile = pixels(100000, 5);
  const std::string name = put_tile(tile);
  // Not what packing would make of the tile: reused, never made again.
  const Bytes kept = Bytes("kept from an earlier fetch");
  fs::create_directories(media / "zst");
  ASSERT_TRUE(write_with_part_file(packed_object_path(media, name), kept));
  auto r = offer(name);
  ASSERT_TRUE(r) << r.error().long_form();
  ASSERT_TRUE(*r);
  EXPECT_EQ(**r, (PackedTile{hash_bytes(kept).hex(), kept.size()}));
  EXPECT_EQ(*read_file(packed_object_path(media, name)), kept);
  EXPECT_TRUE(complete(hash_bytes(kept).hex()));
}

TEST_F(TileOffer, ATileFileThatIsNotItsNameIsRemoved) {
  const Bytes tile = pixels(100000, 6);
  const std::string name = hash_bytes(tile).hex();
  for (bool packing : {true, false}) {
    SCOPED_TRACE(packing ? "packing" : "raw");
    // Written again in each round because the offer before it removed the file. The bytes come
    // from another seed, so their hash is not the name.
    ASSERT_TRUE(write_with_part_file(media / name, pixels(100000, 7)));
    auto r = offer(name, packing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "media file " + name + " does not match its name");
    EXPECT_FALSE(fs::exists(media / name));
    EXPECT_FALSE(fs::exists(media / "zst"));
    // Nothing was stored under the wanted name, so the foreign bytes cannot be handed on as this
    // tile.
    EXPECT_FALSE(complete(name));
  }
}

TEST_F(TileOffer, ATileTheStoreHoldsWholeIsNotReadForTheStore) {
  const Bytes tile = pixels(100000, 8);
  const std::string name = hash_bytes(tile).hex();
  ASSERT_TRUE(store->add_bytes(tile));
  // The file is another's bytes: without packing it is never looked at.
  ASSERT_TRUE(write_with_part_file(media / name, pixels(100000, 9)));
  auto r = offer(name, false);
  ASSERT_TRUE(r) << r.error().long_form();
  EXPECT_FALSE(*r);
  // The file survives although its bytes are wrong. Had it been read it would have been removed,
  // so its presence shows that the store's copy was enough.
  EXPECT_TRUE(fs::exists(media / name));
  // Nor with a packed file to offer.
  ASSERT_TRUE(write_packed_object(media, name, zstd_pack(tile), tile.size()));
  r = offer(name, true);
  ASSERT_TRUE(r) << r.error().long_form();
  EXPECT_TRUE(*r);
  EXPECT_TRUE(fs::exists(media / name));
  // Packing it anew reads it, and a file that is not the tile makes no packed copy.
  fs::remove(packed_object_path(media, name));
  r = offer(name, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "media file " + name + " does not match its name");
  EXPECT_FALSE(fs::exists(packed_object_path(media, name)));
  EXPECT_FALSE(fs::exists(media / name));
}

TEST_F(TileOffer, ANameThatIsNoHashTouchesNoFile) {
  const Bytes tile = pixels(1000, 10);
  const std::string name = put_tile(tile);
  for (const std::string& bad : {name.substr(1), std::string(64, 'G'), "../" + name.substr(3)}) {
    SCOPED_TRACE(bad);
    // The paths belong to a good tile and only the name is bad. The offer must fail on the name
    // before it opens files that it could well have read.
    auto r = offer_raw_tile(bad, *store, media / name, true, packed_object_path(media, name), media);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "not an object id: " + bad);
    auto w = write_tile_file(media, bad, "x");
    ASSERT_FALSE(w);
  }
  EXPECT_FALSE(complete(name));
  EXPECT_FALSE(fs::exists(media / "zst"));
  // The folder still holds a single entry, the good tile, so neither call left a file there, not
  // even a temporary one.
  EXPECT_EQ(std::distance(fs::directory_iterator(media), fs::directory_iterator()), 1);
}

TEST(TileFile, WrittenThroughItsPartFileOverWhatWasThere) {
  testkit::TempDir dir;
  const std::string name = hash_bytes(std::string_view("tile")).hex();
  // An older file under the same name, with other content, shows that the write replaces it and
  // does not keep what is there.
  ASSERT_TRUE(write_with_part_file(dir / name, "old"));
  ASSERT_TRUE(write_tile_file(dir.path(), name, "tile"));
  EXPECT_EQ(*read_file(dir / name), "tile");
  EXPECT_FALSE(fs::exists(dir / (name + ".part")));
}

}  // namespace
