// Media between a real daemon and a node: Ann runs `holvand` as a child
// process; Bob is a node in this process, started with the run's parts on a
// home of his own, with a certificate the stand-in service issued. They
// share one project over real QUIC on loopback, and every flow runs twice:
// directly, and through the relay with every direct path blocked. Bob
// fetches a photo's original into his catalog, has Ann make a preview on
// request (and answer the next question from what she made), fetches a
// clip's footage into his Cadra window, and is refused blobs that are not
// his project's media.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "answer_reading.hpp"
#include "async_test_util.hpp"
#include "apps/cadra/cadra_footage.hpp"
#include "atomic_file.hpp"
#include "daemon_test.hpp"
#include "media/fetch.hpp"
#include "media/media_world.hpp"
#include "media/originals.hpp"
#include "node/head_originals.hpp"
#include "node/node_start.hpp"
#include "random_bytes.hpp"
#include "share/run_parts.hpp"
#include "sync/client.hpp"
#include "sync/join.hpp"
#include "sync/member_device.hpp"

using namespace holvan;
using e2e::Teammate;
using mediatest::finish;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A sanitizer build on a loaded machine is slow; QUIC, the relay's lookups,
// sign-in polls and the first watch sessions all fit in this.
constexpr auto kLimit = 60s;

struct PathCase {
  const char* name;
  bool relayed;  // every direct path blocked on both sides
};
void PrintTo(const PathCase& path, std::ostream* os) { *os << path.name; }

// A toy project's app.json: one photo item per name, whose original is `bytes`.
std::string toy_photos(const std::vector<std::pair<std::string, std::string>>& photos) {
  AppItems items;
  for (const auto& [name, bytes] : photos) {
    const AssetRef original{hash_bytes(std::string_view(bytes)).hex(), bytes.size(), "original"};
    items.insert_or_assign(name + "#develop",
                           Item{"lab.photo", "develop", 1, Json(JsonObject{{"size", Json(1)}}), {original}});
  }
  return write_items_file(items);
}

class MediaEndToEnd : public e2e::DaemonTest, public ::testing::WithParamInterface<PathCase> {
 protected:
  MediaEndToEnd() : DaemonTest(kLimit) {}
  void SetUp() override {
    DaemonTest::SetUp();
    if (HasFatalFailure()) return;
    place(ann_);
  }
  void TearDown() override {
    stop_bob();
    DaemonTest::TearDown();
  }

  // Blobs in Ann's store before her daemon first starts.
  void hold_at_ann(const std::vector<std::string>& blobs) {
    auto store = open_blob_store(ann_.home / "media" / "store");
    ASSERT_TRUE(store) << store.error().long_form();
    for (const std::string& bytes : blobs) {
      auto added = (*store)->add_bytes(std::string_view(bytes));
      ASSERT_TRUE(added) << added.error().long_form();
    }
    ASSERT_TRUE((*store)->shutdown());
  }

  // Ann's daemon signed in, with `env` and the path's switch.
  void sign_in_ann(std::vector<std::string> env = {}) {
    extra_env_ = std::move(env);
    if (GetParam().relayed) extra_env_.push_back("HOLVAN_TEST_BLOCK_DIRECT=1");
    sign_in(ann_);
    if (HasFatalFailure()) return;
    if (GetParam().relayed) {
      ASSERT_TRUE(ann_.daemon->wait_err("direct peer paths are blocked", kLimit)) << log();
    }
  }

  // A live project of Ann's bound to `app`, with Bob as an editor.
  std::string create_bound(const Json& app) {
    Json members = Json::array();
    members.push_back(Json(JsonObject{{"account", Json(bob_.account)}, {"role", Json("editor")}}));
    const Json made = result(ann_, Json(JsonObject{{"app", app},
                                                   {"members", members},
                                                   {"mode", Json("live")},
                                                   {"name", Json("Shoot")},
                                                   {"op", Json("create-project")}}));
    const Json* id = made.get("project");
    EXPECT_TRUE(id && id->is_string()) << write_json(made);
    return id && id->is_string() ? id->as_string() : std::string();
  }

  // Bob's node: a device linked at the stand-in service for his account, its
  // key and certificate in a home of its own, started as a signed-in run
  // starts it, on loopback, through the relay only when the path says so.
  void start_bob() {
    const fs::path home = dir_.path() / "bob-node";
    const SigningKey key = generate_signing_key();
    auto cert = e2e::linked_device_certificate(control_, key, bob_.account, bob_.name);
    ASSERT_TRUE(cert) << cert.error().long_form();
    auto claim = parse_signed_claim(*cert);
    ASSERT_TRUE(claim) << claim.error().long_form();
    const auto secret = key.secret();
    ASSERT_TRUE(write_file_atomic(home / "device.key",
                                  std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()),
                                  {.owner_only = true}));
    ASSERT_TRUE(write_file_atomic(home / "cert.json", write_signed_claim_pretty(*claim)));
    bob_device_ = key.public_key().hex();

    auto loaded = load_projects(home);
    ASSERT_TRUE(loaded) << loaded.error().long_form();
    bob_hub_ = *loaded;
    bob_events_ = std::make_unique<BroadcastReceiver<Json>>(bob_hub_->node_events.subscribe());
    NodeParts parts = share_node_parts(bob_hub_, rt_);
    auto relay = parse_relay_url(relay_url_);
    ASSERT_TRUE(relay) << relay.error().long_form();
    const bool relayed = GetParam().relayed;
    Runtime* rt = &rt_;
    parts.bind = [rt, url = *relay, relayed](QuicEndpointConfig cfg) -> Result<std::shared_ptr<PeerEndpoint>> {
      cfg.bind = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
      cfg.relay = url;
      if (relayed) {
        cfg.hooks = std::make_shared<QuicTestHooks>();
        cfg.hooks->block_direct = true;
      }
      return bind_quic_endpoint(rt->executor(), std::move(cfg));
    };
    auto started = finish(rt_, start_node(bob_hub_, rt_, std::move(parts)), "Bob's node start");
    ASSERT_TRUE(started) << started.error().long_form();
    bob_router_ = *started;
  }

  // As the run ends: watchers stopped, the router and its sessions ended, the store closed.
  void stop_bob() {
    if (!bob_hub_) return;
    bob_hub_->node_events.close();
    stop_teammate_watchers(*bob_hub_);
    if (bob_router_) {
      auto stopped = finish(rt_, bob_router_->shutdown_and_wait(), "Bob's router shutdown");
      EXPECT_TRUE(stopped) << stopped.error().long_form();
    }
    EXPECT_TRUE(holvan::testing::eventually([&] { return !teammate_watchers_running(*bob_hub_); }, 20s));
    if (auto media = media_service_or_null(*bob_hub_)) {
      EXPECT_TRUE(media->store->shutdown());
    }
    bob_router_.reset();
    bob_hub_.reset();
  }

  // Bob joins Ann's project with `binding`, then waits until they are
  // teammates both ways: his head is hers, she is online to him, and her
  // peers.json and names.json list his device (which her media server asks).
  std::shared_ptr<Project> join(const std::string& project, Binding binding) {
    auto joined = finish(rt_, join_project(bob_hub_, project, ann_.device, std::move(binding)), "Bob's join");
    EXPECT_TRUE(joined) << joined.error().long_form() << "\n" << log();
    if (!joined) return nullptr;
    const std::shared_ptr<Project> p = *joined;
    const fs::path hers = project_folder(ann_, project);
    const bool met = testchild::wait_until(
        [&] {
          const std::optional<ObjectId> mine = read_head(*p);
          return mine && mine == read_head_file(hers) && teammates_snapshot(*p).contains(ann_.device) &&
                 read_file(hers / "peers.json").value_or("").find(bob_device_) != std::string::npos &&
                 read_file(hers / "names.json").value_or("").find(bob_device_) != std::string::npos;
        },
        kLimit);
    EXPECT_TRUE(met) << "Bob's head " << (read_head(*p) ? read_head(*p)->hex() : "none") << ", Ann's "
                     << (read_head_file(hers) ? read_head_file(hers)->hex() : "none") << "\n"
                     << log();
    return met ? p : nullptr;
  }

  // The session Bob's sync connections came by, as Ann's test switch logs them.
  void expect_path_taken() {
    if (!GetParam().relayed) return;
    const std::string from_bob = "test switch: sync connection from " + bob_device_.substr(0, 8);
    EXPECT_NE(log().find(from_bob + " came through the relay"), std::string::npos) << log();
    EXPECT_EQ(log().find(from_bob + " came directly"), std::string::npos) << log();
  }

  // Bob's "original" events under `key`, taken from his event channel so far.
  std::vector<Json> originals_of(const std::string& key) {
    for (Received<Json> r = bob_events_->try_recv(); r.kind == Received<Json>::Kind::value;
         r = bob_events_->try_recv())
      if (e2e::text_at(*r.value, "event") == "original") bob_originals_.push_back(*r.value);
    std::vector<Json> out;
    for (const Json& event : bob_originals_)
      if (e2e::text_at(event, "key") == key) out.push_back(event);
    return out;
  }
  // Waits for the fetch's last event (any state but "downloading").
  std::vector<Json> original_fetch_ended(const std::string& key) {
    std::vector<Json> events;
    const bool ended = testchild::wait_until(
        [&] {
          events = originals_of(key);
          return !events.empty() && e2e::text_at(events.back(), "state") != "downloading";
        },
        2 * kLimit);
    EXPECT_TRUE(ended) << "the fetch of " << key << " did not end\n" << log();
    return events;
  }

  void set_size(const std::string& project, const std::string& key) {
    result(ann_, Json(JsonObject{{"field", Json("size")}, {"key", Json(key)}, {"op", Json("set")},
                                 {"project", Json(project)}, {"value", Json(2)}}));
  }

  fs::path bob_originals_folder(const std::string& project) const {
    return media_service_or_null(*bob_hub_)->media_dir / "originals" / project.substr(0, 8);
  }
  std::string log() const { return ann_.daemon ? ann_.daemon->err() : std::string(); }

  // Declared first, so everything the node left on it goes before it does.
  Runtime rt_{2, 2};
  Teammate ann_{"ann", "Ann"};
  Teammate bob_{"bob", "Bob"};  // an account only: his node runs in this process
  std::string bob_device_;
  std::shared_ptr<Hub> bob_hub_;
  std::shared_ptr<Router> bob_router_;
  std::unique_ptr<BroadcastReceiver<Json>> bob_events_;
  std::vector<Json> bob_originals_;
  // The apps outlive both nodes, which TearDown stops.
  std::unique_ptr<sorel_test::FakeSorelApp> ann_catalog_, bob_catalog_;
  std::unique_ptr<cadra_test::FakeCadraWindow> ann_window_, bob_window_;
};

// One photo, "IMG_0001.raw", in Ann's catalog and in a Sorel project she
// shares with Bob, whose own catalog does not hold it.
struct SharedPhoto {
  std::string bytes;
  std::string hash;
  std::string project;
  std::shared_ptr<Project> bobs;
};

class PhotoEndToEnd : public MediaEndToEnd {
 protected:
  SharedPhoto share_photo(std::vector<std::string> ann_env = {}) {
    SharedPhoto out;
    out.bytes = testkit::random_bytes(3'000'000, 1);
    out.hash = hash_bytes(std::string_view(out.bytes)).hex();
    const fs::path photos = dir_.path() / "photos";
    fs::create_directories(photos);
    EXPECT_TRUE(write_file_atomic(photos / "IMG_0001.raw", out.bytes));
    for (const char* who : {"ann-sorel", "bob-sorel"}) fs::create_directories(dir_.path() / who);
    ann_catalog_ = std::make_unique<sorel_test::FakeSorelApp>(dir_.path() / "ann-sorel");
    bob_catalog_ = std::make_unique<sorel_test::FakeSorelApp>(dir_.path() / "bob-sorel");
    ann_catalog_->ask(write_json(Json(JsonObject{{"op", "add"}, {"path", (photos / "IMG_0001.raw").string()}})));

    sign_in_ann(std::move(ann_env));
    if (HasFatalFailure()) return out;
    out.project = create_bound(
        Json(JsonObject{{"kind", "sorel-control"}, {"port", uint64_t(ann_catalog_->control_port())}}));
    if (out.project.empty()) return out;
    start_bob();
    if (HasFatalFailure()) return out;
    out.bobs = join(out.project, Binding{Binding::SorelControl{bob_catalog_->control_port()}});
    return out;
  }
};

TEST_P(PhotoEndToEnd, APhotosOriginalComesIntoTheCatalog) {
  const SharedPhoto photo = share_photo();
  ASSERT_TRUE(photo.bobs);
  auto originals = head_originals(*photo.bobs);
  ASSERT_TRUE(originals) << originals.error().long_form();
  ASSERT_EQ((*originals)->size(), 1u);
  const auto& [name, asset] = *(*originals)->begin();
  EXPECT_EQ(asset.hash, photo.hash);

  finish(rt_, photo_original_worker(name, asset, bob_hub_, photo.bobs), "the photo's original");
  const std::vector<Json> events = original_fetch_ended(name);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(e2e::text_at(events.front(), "state"), "downloading") << write_json(events.front());
  const Json& last = events.back();
  ASSERT_EQ(e2e::text_at(last, "state"), "ready") << write_json(last) << "\n" << log();
  EXPECT_EQ(e2e::text_at(last, "photo"), "IMG_0001.raw");
  EXPECT_EQ(e2e::written(last, "mb"), "3.0");
  for (const Json& event : events) EXPECT_EQ(e2e::text_at(event, "project"), photo.project) << write_json(event);
  for (size_t i = 1; i + 1 < events.size(); ++i)
    EXPECT_EQ(e2e::text_at(events[i], "state"), "downloading") << write_json(events[i]);

  // The bytes arrived whole and verified, and the catalog shows the file they were exported to.
  const fs::path destination = bob_originals_folder(photo.project) / "IMG_0001.raw";
  EXPECT_EQ(read_file(destination).value_or(""), photo.bytes);
  EXPECT_TRUE(blob_is_complete_now(*media_service_or_null(*bob_hub_)->store, photo.hash));
  const MediaIndex index = read_media_index(photo.bobs->folder);
  ASSERT_TRUE(index.contains(name)) << read_file(photo.bobs->folder / "media.json").value_or("(none)");
  EXPECT_EQ(index.at(name).kind, "original");
  EXPECT_EQ(index.at(name).path, destination.string());
  const Json catalog = bob_catalog_->ask(R"({"op":"photos"})");
  bool shown = false;
  for (const Json& p : catalog.get("photos")->as_array())
    shown = shown || (e2e::text_at(p, "content_hash") == photo.hash && p.get("source") &&
                      e2e::text_at(*p.get("source"), "path") == destination.string());
  EXPECT_TRUE(shown) << write_json(catalog);

  EXPECT_EQ(log().find("media: refused"), std::string::npos) << log();
  expect_path_taken();
}

// Ann makes the preview Bob asks for, with the catalog's tool for JPEGs,
// keeps it, and answers the next question from what she kept.
TEST_P(PhotoEndToEnd, APreviewIsMadeOnRequestAndKept) {
  const SharedPhoto photo = share_photo({"HOLVAN_SOREL_CLI=" + std::string(FAKE_SOREL_PATH)});
  ASSERT_TRUE(photo.bobs);
  struct Row {
    const char* name;
    std::vector<std::string> accept;
    const char* format;  // of Ann's "preview-made" event
    std::string_view head;
    std::string_view tail;
  } rows[] = {
      {"a Prevex package", {"rvpk", "jpg"}, "prevex", "RVPK1\n", ""},
      {"a JPEG", {"jpg"}, "jpeg", "\xFF\xD8\xFF", "\xFF\xD9"},
  };
  const std::shared_ptr<FetchRun> run = FetchRun::make(bob_hub_, photo.bobs);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Json accept = Json::array();
    for (const std::string& a : row.accept) accept.push_back(Json(a));
    const Json request(JsonObject{{"accept", accept}, {"hash", photo.hash}, {"op", "media"}, {"role", "preview"}});
    FetchPolicy policy;
    policy.request = request;
    auto fetched = finish(rt_, fetch_from_teammates(bob_hub_, photo.bobs, policy, run), "the preview's fetch");
    ASSERT_TRUE(fetched) << fetched.error().error.long_form() << "\n" << log();
    const Offer offer = fetched->offer;
    EXPECT_EQ(offer.name, "IMG_0001.raw");
    EXPECT_NE(offer.hash, photo.hash);

    // Made once, announced before the answer went out.
    const std::string made_tag = std::string(R"("format":")") + row.format + "\"";
    EXPECT_EQ(testchild::count_of(log(), made_tag), 1u) << log();
    const std::optional<Json> made = e2e::last_event(log(), "preview-made", made_tag);
    ASSERT_TRUE(made) << log();
    EXPECT_EQ(e2e::text_at(*made, "photo"), "IMG_0001.raw");
    EXPECT_EQ(e2e::text_at(*made, "project"), photo.project);
    EXPECT_EQ(e2e::written(*made, "kb"), std::to_string(offer.size / 1000));

    // Bob holds it whole, and it is what the format says.
    auto parsed = parse_blob_hash(offer.hash);
    ASSERT_TRUE(parsed);
    const fs::path copy = dir_.path() / (std::string("fetched-") + row.format);
    ASSERT_TRUE(media_service_or_null(*bob_hub_)->store->export_blob(*parsed, copy, ExportMode::copy));
    const std::string bytes = read_file(copy).value_or("");
    EXPECT_EQ(bytes.size(), offer.size);
    EXPECT_TRUE(bytes.starts_with(row.head)) << bytes.substr(0, 16);
    EXPECT_TRUE(bytes.ends_with(row.tail));

    // Asked again, Ann answers from her previews index without making it again.
    auto again = finish(rt_, ask_teammate(bob_hub_, photo.bobs, ann_.device, request), "the second question");
    ASSERT_TRUE(again) << again.error().long_form();
    EXPECT_EQ(*again, offer_to_value(offer));
    EXPECT_EQ(testchild::count_of(log(), made_tag), 1u) << log();
    EXPECT_NE(read_file(ann_.home / "media" / "previews.json").value_or("").find(offer.hash), std::string::npos);
  }
  run->close();
  EXPECT_EQ(log().find("media: refused"), std::string::npos) << log();
  expect_path_taken();
}

// A clip in Ann's Cadra window plays "take1.mov", a file on her disk; Bob's
// window gets the project without it and plays it once his footage worker
// has fetched it.
TEST_P(MediaEndToEnd, FootageComesIntoTheCadraWindow) {
  const std::string footage = testkit::random_bytes(3'000'000, 2);
  const std::string key = hash_bytes(std::string_view(footage)).hex();
  const fs::path file = dir_.path() / "footage" / "take1.mov";
  fs::create_directories(file.parent_path());
  ASSERT_TRUE(write_file_atomic(file, footage));
  ann_window_ = std::make_unique<cadra_test::FakeCadraWindow>(dir_.path() / "ann-cadra");
  const Json opened = ann_window_->open(dir_.path() / "ann-cadra" / "film.cadra");
  const uint64_t sequence = opened.get("sequences")->as_array().at(0).as_u64();
  const Json added = ann_window_->ask(Json(JsonObject{{"op", "add_media"}, {"path", file.string()}}));
  ann_window_->add_clip(sequence, Json(JsonObject{{"edit", JsonObject{{"cut", Json::Array{Json(0), Json(8), Json(0)}},
                                                                     {"item", added.get("item")->as_u64()}}}}));
  bob_window_ = std::make_unique<cadra_test::FakeCadraWindow>(dir_.path() / "bob-cadra");
  bob_window_->open(dir_.path() / "bob-cadra" / "film.cadra");

  sign_in_ann();
  if (HasFatalFailure()) return;
  const std::string project = create_bound(ann_window_->binding());
  ASSERT_FALSE(project.empty());
  start_bob();
  if (HasFatalFailure()) return;
  const std::shared_ptr<Project> p = join(project, Binding{Binding::CadraControl{bob_window_->control_port()}});
  ASSERT_TRUE(p);

  // As the local API starts it: the run's footage worker.
  auto started = fetch_clip_footage(bob_hub_, p, "all");
  ASSERT_TRUE(started) << started.error().long_form();
  EXPECT_EQ(write_json(*started), R"({"keys":[")" + key + R"("],"started":1})");
  const std::vector<Json> events = original_fetch_ended(key);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(e2e::text_at(events.front(), "state"), "downloading") << write_json(events.front());
  const Json& last = events.back();
  ASSERT_EQ(e2e::text_at(last, "state"), "ready") << write_json(last) << "\n" << log();
  EXPECT_EQ(e2e::text_at(last, "file"), "take1.mov");
  EXPECT_EQ(e2e::written(last, "mb"), "3.0");
  EXPECT_EQ(e2e::text_at(last, "project"), project);

  const fs::path destination = bob_originals_folder(project) / "take1.mov";
  EXPECT_EQ(read_file(destination).value_or(""), footage);
  const CadraState state = read_cadra_state(*p);
  ASSERT_TRUE(state.media.contains(key));
  EXPECT_EQ(state.media.at(key).original, destination.string());
  EXPECT_EQ(state.media.at(key).name, "take1.mov");

  // The window plays the fetched file.
  const Json window = bob_window_->state();
  bool plays = false;
  for (const Json& m : window.get("media")->as_array()) plays = plays || e2e::text_at(m, "path") == destination.string();
  EXPECT_TRUE(plays) << write_json(window);
  // It had no media item for the footage: the clip came in with the fetched file imported.
  const Json imported(JsonObject{{"paths", Json::Array{Json(destination.string())}}});
  size_t imports = 0;
  for (const cadra_test::Sent& s : bob_window_->sent()) imports += s.command == "file.import" && s.params == imported;
  EXPECT_EQ(imports, 1u);

  EXPECT_EQ(log().find("media: refused"), std::string::npos) << log();
  expect_path_taken();
}

// Ann's store holds the original of a photo of the project she shares with
// Bob, the original of a project of hers he is not in, and a blob of no
// project; the project names one more original she does not hold.
TEST_P(MediaEndToEnd, BlobsThatAreNotTheProjectsMediaAreRefused) {
  const std::string held = testkit::random_bytes(1'000'000, 11);
  const std::string other = testkit::random_bytes(1'000'000, 12);
  const std::string stray = testkit::random_bytes(1'000'000, 13);
  const std::string missing = testkit::random_bytes(1'000'000, 14);
  hold_at_ann({held, other, stray});
  if (HasFatalFailure()) return;
  sign_in_ann();
  if (HasFatalFailure()) return;
  const std::string project = create_live_project(ann_, {&bob_}, toy_photos({{"held", held}, {"missing", missing}}));
  ASSERT_FALSE(project.empty());
  const std::string other_project = create_live_project(ann_, {}, toy_photos({{"other", other}}));
  ASSERT_FALSE(other_project.empty());
  // A setting changed records each app.json whole as the project's first version.
  set_size(project, "held#develop");
  set_size(other_project, "other#develop");
  start_bob();
  if (HasFatalFailure()) return;
  const std::shared_ptr<Project> p = join(project, Binding{});
  ASSERT_TRUE(p);

  // What the project lets its teammates fetch comes: the original Ann holds.
  const std::string held_hash = hash_bytes(std::string_view(held)).hex();
  FetchPolicy policy;
  policy.request = Json(JsonObject{{"hash", held_hash}, {"op", "media"}, {"role", "original"}});
  // Bob's watcher may meet Ann anew just after the join (it learns her run
  // number), and she is offline to him for that moment: asked then, nobody
  // is online, and the fetch is asked again once she is back.
  auto fetched = finish(rt_, fetch_from_teammates(bob_hub_, p, policy), "the original's fetch");
  for (int again = 0; !fetched && fetched.error().failures.empty() && !fetched.error().before_asking && again < 3; ++again) {
    EXPECT_TRUE(testchild::wait_until([&] { return teammates_snapshot(*p).contains(ann_.device); }, kLimit));
    fetched = finish(rt_, fetch_from_teammates(bob_hub_, p, policy), "the original's fetch");
  }
  ASSERT_TRUE(fetched) << fetched.error().error.long_form() << "\n" << log();
  EXPECT_EQ(fetched->offer.hash, held_hash);
  const fs::path copy = dir_.path() / "held-copy";
  ASSERT_TRUE(media_service_or_null(*bob_hub_)->store->export_blob(*parse_blob_hash(held_hash), copy, ExportMode::copy));
  EXPECT_EQ(read_file(copy).value_or(""), held);
  EXPECT_EQ(log().find("media: refused"), std::string::npos) << log();

  struct Row {
    const char* name;
    const std::string* bytes;
    std::string error;  // how the fetch names the failure
    bool refused;       // Ann's media server refuses it, with a line in her log
  } rows[] = {
      {"the original of Ann's other project", &other, "that teammate refused this device (", true},
      {"a blob of no project", &stray, "that teammate refused this device (", true},
      {"an original of the project that Ann does not hold", &missing, "that teammate does not have this file (",
       false},
  };
  const std::shared_ptr<FetchRun> run = FetchRun::make(bob_hub_, p);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string hash = hash_bytes(std::string_view(*row.bytes)).hex();
    auto got = finish(rt_, run->fetch_blob(ann_.device, hash), "a blob's fetch");
    ASSERT_FALSE(got) << "fetched " << got->size << " bytes";
    EXPECT_TRUE(got.error().joined().starts_with(row.error)) << got.error().joined();
    const std::string line = "[holvand] media: refused a request for " + hash.substr(0, 8);
    if (row.refused) {
      EXPECT_TRUE(ann_.daemon->wait_err(line, kLimit)) << log();
    } else {
      EXPECT_EQ(log().find(line), std::string::npos) << log();
    }
    EXPECT_FALSE(blob_is_complete_now(*media_service_or_null(*bob_hub_)->store, hash));
  }
  run->close();
  expect_path_taken();
}

const PathCase kPaths[] = {{"Direct", false}, {"ThroughTheRelay", true}};
std::string path_name(const ::testing::TestParamInfo<PathCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Paths, MediaEndToEnd, ::testing::ValuesIn(kPaths), path_name);
INSTANTIATE_TEST_SUITE_P(Paths, PhotoEndToEnd, ::testing::ValuesIn(kPaths), path_name);

}  // namespace
