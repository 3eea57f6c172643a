/*
 * Starts whole nodes on the loopback address and checks what start_node binds, fills in and calls,
 * and in which order it fails. The fixture hands it real media and endpoint code but recording
 * callbacks for the teammate watchers, the app tasks and the sync handler. Tests run the start
 * through the runtime, then read the recorded calls, the bind count and the bound configuration. A
 * start that succeeds has to be ended with stop, which also checks that nothing still holds the
 * hub. The last test needs no node and reads the previews index alone.
 */
#include "node/node_start.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "atomic_file.hpp"
#include "media/media_server.hpp"
#include "node/folder_files.hpp"
#include "node/media_service.hpp"
#include "memory_store.hpp"
#include "node_fixture.hpp"

using namespace holvan;
using namespace holvan::nodetest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Sets an environment variable for one scope.
struct EnvVar {
  std::string name;
  EnvVar(std::string n, const char* value) : name(std::move(n)) {
    // A null value removes the variable, so a test can rule out whatever the shell that runs it
    // has set.
    if (value) ::setenv(name.c_str(), value, 1);
    else ::unsetenv(name.c_str());
  }
  // Removes the variable and does not restore an earlier value. An inner scope thus leaves it
  // unset, which is also the state the fixture sets up for the relay variable.
  ~EnvVar() { ::unsetenv(name.c_str()); }
};

struct StartFixture : ::testing::Test {
  // First, so that it goes last: the hub's endpoint holds timers of its io_context.
  Runtime rt{2, 2};
  NodeHome home;
  std::shared_ptr<Hub> hub = std::make_shared<Hub>(Identity(home.home(), home.key, home.cert));
  EnvVar relay{"HOLVAN_RELAY_URL", nullptr};
  // Guards calls, because the callbacks may run on the runtime's threads while the test runs on
  // its own.
  std::mutex mu;
  std::vector<std::string> calls;
  // Lets the failure tests tell whether start_node gave up before or after binding the endpoint.
  int binds = 0;
  std::optional<QuicEndpointConfig> bound_with;

  // Gives a complete set of parts that a test may then alter. The callbacks hold a pointer to the
  // fixture, so the parts must not be used after it is gone.
  NodeParts parts() {
    NodeParts p;
    p.media_server = spawn_media_server;
    p.watch_teammate = [this](const std::shared_ptr<Project>& project, const std::string& device) {
      std::lock_guard l(mu);
      calls.push_back("watch " + project->id().short_hex() + " " + device.substr(0, 4));
    };
    p.start_app_tasks = [this](const std::shared_ptr<Project>& project) {
      std::lock_guard l(mu);
      calls.push_back("apps " + project->id().short_hex());
    };
    p.sync = make_handler([](std::shared_ptr<PeerConnection> conn) -> asio::awaitable<void> {
      // The close text travels to the peer, and that is how the test knows its connection came
      // through the router to this handler.
      conn->close(0, "reached the sync handler");
      co_return;
    });
    p.bind = [this](QuicEndpointConfig cfg) {
      ++binds;
      // Port 0 lets the system choose a free port, so runs side by side do not collide.
      cfg.bind = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
      // The copy has to be taken before the configuration is moved into the bind call on the next
      // line.
      bound_with.emplace(cfg);
      return bind_quic_endpoint(rt.executor(), std::move(cfg));
    };
    return p;
  }
  // Ends the run as the run body does: the router goes, and with it the
  // media side's answerer, which lets go of the hub.
  void stop(std::shared_ptr<Router>& router) {
    router->shutdown();
    router.reset();
    // Background tasks let go of the hub some time after the shutdown, so this polls for up to 100
    // times 10 ms, about a second. The one reference left is the fixture's own; a test that keeps
    // another copy of the hub would fail here.
    for (int i = 0; i < 100 && hub.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(hub.use_count(), 1);
  }
  std::shared_ptr<Project> add_project(const std::string& hex, const std::vector<std::string>& peers) {
    ProjectInfo info;
    info.id = *parse_object_id(hex);
    // The folder is named by the first eight digits of the id, so projects of one test must differ
    // in those.
    fs::path folder = home.projects() / hex.substr(0, 8);
    fs::create_directories(folder);
    auto p = std::make_shared<Project>(folder, info, std::make_unique<testkit::MemoryStore>(), Binding{});
    for (const auto& d : peers) EXPECT_TRUE(add_peer(*p, d));
    // Registration comes before the start in the tests, since start_node takes the projects from
    // the hub.
    register_project(*hub, p);
    return p;
  }
};

TEST_F(StartFixture, BringsUpEndpointMediaRouterAndProjects) {
  const std::string own = own_device_id(*hub);
  const std::string lo(64, '1'), hi(64, 'e');
  // The peers are added out of order and include this device, so the expected list below shows
  // both the sorting and that start_node does not filter out its own id.
  auto a = add_project(std::string(64, 'a'), {hi, own, lo});
  auto b = add_project(std::string(64, 'b'), {});
  auto started = rt.block_on(start_node(hub, rt, parts()));
  ASSERT_TRUE(started) << started.error().long_form();
  std::shared_ptr<Router> router = std::move(*started);

  ASSERT_TRUE(bound_with);
  EXPECT_EQ(bound_with->alpns, (std::vector<std::string>{"holvan/sync/1", std::string(kBlobAlpn)}));
  EXPECT_EQ(bound_with->secret_key.public_key().hex(), own);
  EXPECT_FALSE(bound_with->relay);
  EXPECT_TRUE(bound_with->relays.empty());
  ASSERT_TRUE(hub->media.filled());
  ASSERT_TRUE(hub->endpoint.filled());
  auto media = *hub->media.get();
  EXPECT_EQ(media->media_dir, home.home() / "media");
  EXPECT_TRUE(fs::is_directory(home.home() / "media" / "previews"));
  EXPECT_TRUE(fs::is_directory(home.home() / "media" / "store"));
  // Both projects must hold the very media service that the hub has, not one of their own.
  EXPECT_EQ(*a->media.get(), media);
  EXPECT_EQ(*b->media.get(), media);
  // Every listed id in ascending order (the watcher itself passes over this device), then the app tasks.
  std::vector<std::string> ids{hi, own, lo};
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> want_a;
  for (const auto& d : ids) want_a.push_back("watch " + a->id().short_hex() + " " + d.substr(0, 4));
  want_a.push_back("apps " + a->id().short_hex());
  std::vector<std::string> a_calls;
  // Calls for the two projects may be mixed, so the order is checked within project a alone.
  for (const auto& c : calls)
    if (c.find(a->id().short_hex()) != std::string::npos) a_calls.push_back(c);
  EXPECT_EQ(a_calls, want_a);
  EXPECT_NE(std::find(calls.begin(), calls.end(), "apps " + b->id().short_hex()), calls.end());

  // A stranger's blob connection is refused by the media server;
  // a sync connection reaches the handler the run gave.
  QuicEndpointConfig cfg;
  // A fresh key belongs to no teammate of any project, which makes this client a stranger.
  cfg.secret_key = SecretKey::generate();
  cfg.bind = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  auto client = *bind_quic_endpoint(rt.executor(), std::move(cfg));
  auto probe = [&]() -> Task<std::pair<std::string, std::string>> {
    PeerAddr addr = hub->endpoint.get()->get()->addr();
    std::string blob_text, sync_text;
    auto conn = co_await client->connect(addr, std::string(kBlobAlpn), deadline_in(5s));
    if (!conn) {
      // The refusal may show up while connecting or in the answer to the request; either way its
      // text lands in blob_text.
      blob_text = conn.error().joined();
    } else {
      auto size = co_await request_remote_blob_size(**conn, hash_bytes("x"));
      blob_text = size ? "served" : size.error().joined();
    }
    PeerAddr addr2 = hub->endpoint.get()->get()->addr();
    auto sync = co_await client->connect(std::move(addr2), "holvan/sync/1", deadline_in(5s));
    if (!sync) {
      sync_text = sync.error().joined();
    } else {
      CloseInfo info = co_await (*sync)->closed();
      sync_text = info.describe();
    }
    co_return std::make_pair(blob_text, sync_text);
  };
  auto [blob_text, sync_text] = rt.block_on(probe());
  // The first letter is left out so that both spellings, with and without a capital, match.
  EXPECT_NE(blob_text.find("ermission"), std::string::npos) << blob_text;
  EXPECT_NE(sync_text.find("reached the sync handler"), std::string::npos) << sync_text;
  client->shutdown();
  stop(router);
}

// A damaged peers.json would silently stop every teammate watch of its project.
TEST_F(StartFixture, ADamagedPeersFileIsNamedAndStartGoesOn) {
  auto a = add_project(std::string(64, 'a'), {});
  const fs::path peers = a->folder / "peers.json";
  // The array is cut off inside a string, so the file exists but does not parse.
  ASSERT_TRUE(write_file_atomic(peers, "[\"ab"));
  ::testing::internal::CaptureStderr();
  auto started = rt.block_on(start_node(hub, rt, parts()));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started) << started.error().long_form();
  std::shared_ptr<Router> router = std::move(*started);
  // The reason is taken from the parser itself, so the test pins the line around it and not the
  // parser's wording.
  EXPECT_NE(log.find("[holvand] cannot read " + peers.string() + ": " + parse_peers_file("[\"ab").error().joined() +
                     "; no teammate of this project is watched until one is added again\n"),
            std::string::npos)
      << log;
  {
    std::lock_guard l(mu);
    // No watch is recorded, but the app tasks of the project still start: the damage costs the
    // watchers and nothing else.
    EXPECT_EQ(calls, std::vector<std::string>{"apps " + a->id().short_hex()});
  }
  EXPECT_EQ(read_file(peers).value_or(""), "[\"ab") << "the file stays as it is";
  stop(router);
}

TEST_F(StartFixture, FailuresHappenBeforeAnythingIsPutIntoTheHub) {
  // A node that would run without a part it needs is not started at all.
  struct Missing {
    // Takes one part out of a full set, so the message that comes back can be due to that part
    // alone.
    void (*drop)(NodeParts&);
    const char* message;
  } missing[] = {
      {[](NodeParts& p) { p.media_server = nullptr; }, "the node was started without a media server"},
      {[](NodeParts& p) { p.watch_teammate = nullptr; }, "the node was started without teammate watchers"},
      {[](NodeParts& p) { p.start_app_tasks = nullptr; }, "the node was started without app tasks"},
  };
  for (const auto& m : missing) {
    SCOPED_TRACE(m.message);
    NodeParts p = parts();
    m.drop(p);
    auto r = rt.block_on(start_node(hub, rt, std::move(p)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), m.message);
    // The parts are checked before the endpoint is bound, so a refused start has opened no socket.
    EXPECT_EQ(binds, 0);
  }
  {
    EnvVar bad("HOLVAN_RELAY_URL", "no url at all");
    auto r = rt.block_on(start_node(hub, rt, parts()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "HOLVAN_RELAY_URL");
    EXPECT_EQ(binds, 0);
  }
  {
    // A variable that is set but empty is refused like a bad address. It does not count as unset,
    // which would mean no relay from the environment.
    EnvVar empty("HOLVAN_RELAY_URL", "");
    auto r = rt.block_on(start_node(hub, rt, parts()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "HOLVAN_RELAY_URL");
    EXPECT_EQ(binds, 0);
  }
  // A file where the media folder belongs.
  ASSERT_TRUE(write_file_atomic(home.home() / "media", "not a folder"));
  auto r = rt.block_on(start_node(hub, rt, parts()));
  ASSERT_FALSE(r);
  // This failure comes later than the others: the endpoint was already bound once, but the hub's
  // slots are still empty, so the hub never shows a half-started node.
  EXPECT_EQ(binds, 1);
  EXPECT_FALSE(hub->media.filled());
  EXPECT_FALSE(hub->endpoint.filled());
}

TEST_F(StartFixture, RelayUrlFromTheEnvironmentIsTheOnlyRelay) {
  EnvVar url("HOLVAN_RELAY_URL", "udp://127.0.0.1:9");
  NodeParts p = parts();
  // The test runs no relay at that address, so the wait for being online is cut to 200 ms. The
  // start succeeds all the same.
  p.online_wait = 200ms;
  auto r = rt.block_on(start_node(hub, rt, std::move(p)));
  ASSERT_TRUE(r) << r.error().long_form();
  std::shared_ptr<Router> router = std::move(*r);
  ASSERT_TRUE(bound_with && bound_with->relays.size() == 1);
  // The relay flag stays off although a relay is used; the address from the environment goes into
  // the relays list instead.
  EXPECT_FALSE(bound_with->relay);
  EXPECT_EQ(bound_with->relays[0].text, "udp://127.0.0.1:9");
  EXPECT_TRUE(hub->endpoint.filled());
  stop(router);
}

// Real-process tests force teammates through the relay with one variable.
TEST_F(StartFixture, TestSwitchBlocksDirectPathsAndSaysSo) {
  const std::string line =
      "[holvand] test switch: direct peer paths are blocked; teammates are reached through the relay\n";
  struct Case {
    const char* value;
    bool blocked;
  } cases[] = {{nullptr, false}, {"1", true}, {"0", false}, {"yes", false}};
  // Of the four settings just "1" turns the switch on; "0", "yes" and an unset variable leave
  // direct paths open.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EnvVar block("HOLVAN_TEST_BLOCK_DIRECT", c.value);
    // Clears the configuration of the previous round, so the checks below cannot pass on an old
    // bind.
    bound_with.reset();
    hub = std::make_shared<Hub>(Identity(home.home(), home.key, home.cert));  // one run each
    ::testing::internal::CaptureStderr();
    auto started = rt.block_on(start_node(hub, rt, parts()));
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started) << started.error().long_form();
    std::shared_ptr<Router> router = std::move(*started);
    ASSERT_TRUE(bound_with);
    // The hooks may be absent altogether, which counts as not blocked, so the pointer is tested
    // before the flag.
    EXPECT_EQ(bound_with->hooks && bound_with->hooks->block_direct, c.blocked);
    EXPECT_EQ(log.find(line) != std::string::npos, c.blocked) << log;
    stop(router);
  }
}

TEST(PreviewsIndex, ReadAtStart) {
  // The hash is 64 digits long, so the entry itself is valid and a count of 0 comes from what
  // surrounds it.
  const std::string offer = R"({"hash":")" + std::string(64, 'a') + R"(","size":5,"name":"p.jpg"})";
  struct Case {
    std::optional<std::string> file;
    size_t entries;
  } cases[] = {
      {std::nullopt, 0},
      {"{}", 0},
      {"{\"k\":" + offer + "}\n", 1},
      {"{\"k\":" + offer + "} x", 0},
      {"[]", 0},
      {"{\"k\":" + offer + ",\"bad\":{\"hash\":1}}", 0},
  };
  // The index is read whole or not at all: one bad entry beside a good one gives 0, not 1, and so
  // does text after the closing brace. A line break at the end is fine, and a missing file is an
  // empty index.
  for (const auto& c : cases) {
    testkit::TempDir dir;
    if (c.file) {
      ASSERT_TRUE(write_file_atomic(dir / "previews.json", *c.file));
    }
    EXPECT_EQ(read_previews_index(dir.path()).size(), c.entries) << c.file.value_or("(missing)");
  }
}

}  // namespace
