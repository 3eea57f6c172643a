// The media side's answers to the blob protocol, in process: Ann's node
// started on the memory network serves its blob store, and teammates'
// devices fetch from it as the media fetchers do.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <cstdio>
#include <cstdlib>
#include <future>

#include "apps/app_tasks.hpp"
#include "apps/imara/raw_tiles.hpp"
#include "async_test_util.hpp"
#include "atomic_file.hpp"
#include "log_lines.hpp"
#include "media/media_service.hpp"
#include "node/node_start.hpp"
#include "node/project_folder.hpp"
#include "node_fixture.hpp"
#include "peer/memory_endpoint.hpp"

using namespace holvan;
using namespace holvan::nodetest;
using holvan::testing::eventually;
using namespace std::chrono_literals;

namespace {

SecretKey secret_of(const SigningKey& key) { return SecretKey::from_seed(key.secret()); }

Item tile_item(const std::string& hash) {
  return Item{"imara.tile.retouch", "retouch", 1, Json(JsonObject{{"hash", Json(hash)}}), {AssetRef{hash, 16, "tile"}}};
}

template <typename T>
T get_within(std::future<T>& pending) {
  return holvan::testing::get_within(pending, "a blob request");
}

// A teammate's device: its own home and media store, an endpoint on the network.
struct Fetcher {
  NodeHome home;
  std::shared_ptr<MediaService> media;
  std::shared_ptr<PeerEndpoint> ep;
  Fetcher(uint8_t device, testkit::ClaimSpec spec, MemoryNetwork& net) : home(device, std::move(spec)) {
    auto started = start_media(home.home());
    EXPECT_TRUE(started) << started.error().long_form();
    media = *started;
    ep = net.bind(secret_of(home.key), {});
  }
  std::string device() const { return home.key.public_key().hex(); }
};

struct MediaServer : ::testing::Test {
  Lines logs;
  Runtime rt{2, 2};
  MemoryNetwork net{rt.executor()};
  NodeHome ann;
  std::shared_ptr<Hub> hub = ann.load();
  std::shared_ptr<Router> router;
  Fetcher bob{2, {.account = "bob", .name = "Bob"}, net};
  Fetcher dave{4, {.account = "dave", .name = "Dave"}, net};
  Fetcher carl{3, {.account = "carl", .name = "Carl"}, net};

  ~MediaServer() override {
    for (Fetcher* f : {&bob, &dave, &carl}) f->ep->shutdown();
    if (router) router->shutdown();
  }
  // Ann's node as a run starts it, its endpoint on the memory network.
  void start(bool blocking_pool) {
    if (blocking_pool) install_app_tasks(*hub, rt.executor(), rt.blocking_pool());
    NodeParts parts;
    MemoryNetwork* n = &net;
    parts.bind = [n](QuicEndpointConfig cfg) -> Result<std::shared_ptr<PeerEndpoint>> {
      return n->bind(cfg.secret_key, cfg.alpns);
    };
    auto started = rt.block_on(start_node(hub, rt, std::move(parts)));
    ASSERT_TRUE(started) << started.error().long_form();
    router = *started;
  }
  MediaService& media() { return **hub->media.get(); }
  std::shared_ptr<Project> project(std::string_view name, const std::vector<const Fetcher*>& teammates) {
    auto made = create_project_folder(hub, name, Binding{}, {{"bob", Member{Role::editor, {}}}}, "live");
    EXPECT_TRUE(made) << made.error().long_form();
    for (const Fetcher* f : teammates)
      (*made)->connected_teammates.with([&](auto& m) { m[f->device()] = f->home.cert.body.name; });
    return *made;
  }
  ObjectId add_blob(std::string_view text) { return media().store->add_bytes(text)->hash; }

  DeviceId ann_id() const { return *parse_device_id(ann.key.public_key().hex()); }
  Task<Result<std::shared_ptr<PeerConnection>>> dial_ann(Fetcher& who) {
    co_return co_await who.ep->connect(ann_id(), std::string(kBlobAlpn), deadline_in(5s));
  }
  // The blob's size as `who` asks for it, then the blob itself.
  Task<Result<uint64_t>> fetch_from_ann(Fetcher& who, ObjectId hash) {
    auto conn = co_await dial_ann(who);
    if (!conn) co_return std::unexpected(conn.error());
    auto size = co_await request_remote_blob_size(**conn, hash);
    if (!size) co_return std::unexpected(size.error());
    auto fetched = co_await fetch_remote_blob(**conn, *who.media->store, hash, *size);
    if (!fetched) co_return std::unexpected(fetched.error());
    (*conn)->close(0, "done");
    co_return *size;
  }
  Result<uint64_t> fetch(Fetcher& who, ObjectId hash) {
    auto pending = asio::co_spawn(rt.executor(), fetch_from_ann(who, hash), asio::use_future);
    return get_within(pending);
  }
};

TEST_F(MediaServer, ATeammateFetchesOnlyTheRawTilesOfAnImaraProjectItWorksOn) {
  start(true);
  auto imara = project("I", {&bob});
  auto toy = project("T", {&bob, &dave});
  imara->binding.with([](Binding& b) { b = Binding{Binding::ImaraControl{47000, "token", ""}}; });

  const ObjectId tile = add_blob("tile of the Imara project");
  const ObjectId copy = add_blob("packed copy of that tile");
  const ObjectId toy_tile = add_blob("tile named by the toy project");
  const ObjectId stray = add_blob("a blob no project names");
  record_version(*imara, *hub, {{"layer/u@/p@0_0", tile_item(tile.hex())}}, "tiles");
  record_version(*toy, *hub, {{"layer/u@/p@0_0", tile_item(toy_tile.hex())}}, "tiles");
  tile_tables_of(*imara).packed_tile_names.with([&](auto& m) { m[copy.hex()] = tile.hex(); });

  struct Case {
    const char* what;
    Fetcher* who;
    ObjectId hash;
    bool allowed;
  } cases[] = {
      {"a raw tile of the project", &bob, tile, true},
      {"a packed copy, for the tile it packs", &bob, copy, true},
      {"a tile of a project that is no Imara project", &bob, toy_tile, false},
      {"a blob no project names", &bob, stray, false},
      {"a tile of a project the device is no teammate in", &dave, tile, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string line = "[holvand] media: refused a request for " + c.hash.short_hex();
    const size_t refusals = logs.count(line);
    auto got = fetch(*c.who, c.hash);
    if (c.allowed) {
      ASSERT_TRUE(got) << got.error().long_form();
      EXPECT_TRUE(c.who->media->store->status(c.hash)->complete());
      EXPECT_EQ(logs.count(line), refusals);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().long_form().find("permission denied"), std::string::npos) << got.error().long_form();
      EXPECT_EQ(logs.count(line), refusals + 1);
    }
  }
  EXPECT_EQ(logs.count("[holvand] media: refused " + bob.device().substr(0, 8)), 0u);
  EXPECT_EQ(logs.count("[holvand] media: refused " + dave.device().substr(0, 8)), 0u);
  // Every admitted connection was let go when it closed.
  EXPECT_TRUE(eventually([&] { return media().connections.get().empty(); }));
}

TEST_F(MediaServer, AConnectionIsAdmittedFromAConnectedTeammateOfAnyProject) {
  start(true);
  auto toy = project("T", {&bob});
  const ObjectId stray = add_blob("anything");
  struct Case {
    Fetcher* who;
    bool admitted;
  } cases[] = {{&bob, true}, {&carl, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who->device());
    const std::string line = "[holvand] media: refused " + c.who->device().substr(0, 8);
    auto pending = asio::co_spawn(rt.executor(), dial_ann(*c.who), asio::use_future);
    auto conn = get_within(pending);
    ASSERT_TRUE(conn) << conn.error().long_form();
    auto asked = asio::co_spawn(rt.executor(), request_remote_blob_size(**conn, stray), asio::use_future);
    auto size = get_within(asked);
    ASSERT_FALSE(size);
    if (c.admitted) {
      // Admitted, and the connection recorded as the device's; only the request is refused.
      EXPECT_EQ(media().connections.get().size(), 1u);
      EXPECT_EQ(media().connections.get().begin()->second.hex(), c.who->device());
      EXPECT_EQ(logs.count(line), 0u);
      EXPECT_EQ(logs.count("[holvand] media: refused a request for " + stray.short_hex()), 1u);
    } else {
      EXPECT_EQ(logs.count(line), 1u);
      EXPECT_TRUE(eventually([&] { return (*conn)->close_info().has_value(); }));
      EXPECT_EQ((*conn)->close_info()->code, kBlobCloseRefused);
    }
    (*conn)->close(0, "done");
    EXPECT_TRUE(eventually([&] { return media().connections.get().empty(); }));
  }
}

// The answerer alone, without a run's blocking pool: a connection without an
// id and a request on a connection never admitted are refused.
TEST(MediaServerAnswerer, WhatItCannotPlaceIsRefused) {
  Lines logs;
  Runtime rt{2, 2};
  NodeHome ann;
  std::shared_ptr<Hub> hub = ann.load();
  auto media = start_media(ann.home());
  ASSERT_TRUE(media) << media.error().long_form();
  hub->media.set(*media);
  auto made = create_project_folder(hub, "I", Binding{}, {}, "live");
  ASSERT_TRUE(made);
  std::shared_ptr<Project> imara = *made;
  imara->binding.with([](Binding& b) { b = Binding{Binding::ImaraControl{47000, "token", ""}}; });
  const SigningKey bob = testkit::test_key(2);
  imara->connected_teammates.with([&](auto& m) { m[bob.public_key().hex()] = "Bob"; });
  const ObjectId tile = hash_bytes(std::string_view("tile"));
  record_version(*imara, *hub, {{"layer/u@/p@0_0", tile_item(tile.hex())}}, "tiles");

  const DeviceId bob_id = *parse_device_id(bob.public_key().hex());
  std::shared_ptr<ProviderEventSender> events = spawn_media_server(hub, rt.executor());
  auto answers = [&]() -> Task<std::vector<bool>> {
    std::vector<bool> out;
    out.push_back(co_await events->ask_connected(1, std::nullopt));
    out.push_back(co_await events->ask_get(2, tile, GroupRanges{}));  // never admitted
    out.push_back(co_await events->ask_connected(3, bob_id));
    out.push_back(co_await events->ask_get(3, tile, GroupRanges{}));
    co_await events->connection_closed(3);
    out.push_back(co_await events->ask_get(3, tile, GroupRanges{}));  // closed since
    co_return out;
  };
  EXPECT_EQ(rt.block_on(answers()), (std::vector<bool>{false, false, true, true, false}));
  EXPECT_EQ(logs.with("media: refused"),
            (std::vector<std::string>{"[holvand] media: refused ", "[holvand] media: refused a request for " + tile.short_hex(),
                                      "[holvand] media: refused a request for " + tile.short_hex()}));
  events.reset();  // the answerer ends and lets go of the hub
  EXPECT_TRUE(eventually([&] { return hub.use_count() == 1; }));
}

}  // namespace
