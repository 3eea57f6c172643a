// The media exchange between two nodes over real QUIC on loopback, each
// started with start_node on its own home (and an in-process relay, which
// answers the address lookups a dial by device id needs): Ann holds the
// media, Bob fetches them. One set of homes on /dev/shm, another on disk
// (under the build folder) for the previews. The nodes start no app tasks:
// an app watcher's passes would fall into the timings at random.
//
// - BM_Previews: 1,000 previews of 200 KiB (random bytes) in Ann's previews
//   index, under the originals' hashes of a project whose head names the
//   1,000 photo originals, fetched by Bob one after another as the previews
//   fetcher will (one FetchRun: the "media" question, then the blob), against
//   one raw QUIC stream of the same bytes between two endpoints on the
//   nodes' io threads. The project is bound to the toy editor, or (sorel=1)
//   to the stand-in catalog (FAKE_SOREL_PATH, a separate process), which
//   Ann's answer asks for the photo's file first.
// - BM_PreviewSteps: the same fetches taken apart into their steps, and
//   BM_StreamRoundTrip, the floor of a question between the raw endpoints.
// - BM_Original2GiB: one 2 GiB footage original through
//   fetch_original_file with its progress events into Bob's window of the
//   stand-in Cadra editor (FAKE_CADRA_PATH), timed to the end of the export,
//   against a raw stream of 2 GiB; the registration in the window
//   (swap_ms: cadra.json, the relink, the footage refresh) apart.
// - BM_KilledFetches: a fetch of a 256 MiB original from Ann's node in a
//   process of its own (this program with --fetch-child: Bob's key, the
//   daemon's transport settings and store), SIGKILLed at random points and
//   started again until the blob is whole; the group bytes Ann's blob
//   protocol sent beyond the blob's size, per kill.
//
// Each comparison is timed in turns, the fetch first and then the raw stream
// or the other way round, so that the machine's load falls on both alike;
// the figures are medians. Goals: previews at least 0.4x the raw stream on
// /dev/shm, the original at least 0.8x.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "apps/app_tasks.hpp"
#include "apps/binding.hpp"
#include "atomic_file.hpp"
#include "blob_fetch_harness.hpp"
#include "cadra_world.hpp"
#include "connector_helpers/connector_helpers.hpp"
#include "media/fetch.hpp"
#include "media/media_files.hpp"
#include "media/media_request.hpp"
#include "media/media_server.hpp"
#include "media/media_service.hpp"
#include "media/originals.hpp"
#include "node/folder_files.hpp"
#include "node/head_originals.hpp"
#include "node/node_start.hpp"
#include "node/project_folder.hpp"
#include "peer/relay_server.hpp"
#include "share/run_parts.hpp"
#include "standin_window.hpp"

// GCC 12 sees Asio's frame allocation (aligned_alloc) inlined next to the
// frame's operator delete (which frees it with free) and warns of a mismatch
// that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

extern char** environ;

using namespace holvan;

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kPreviews = 1000;
constexpr uint64_t kPreviewBytes = 200 * 1024;
constexpr uint64_t kPreviewTotal = kPreviews * kPreviewBytes;
constexpr uint64_t kOriginalBytes = uint64_t{2} << 30;
constexpr uint64_t kKilledBytes = uint64_t{256} << 20;
constexpr int kStepPreviews = 250;
constexpr int kKills = 5;
const std::string kRawAlpn = blobbench::kRaw;
const std::string kEchoAlpn = "bench/echo";

double seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_media: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// A folder under `root`, removed with what it holds.
struct Folder {
  fs::path path;
  explicit Folder(const fs::path& root) {
    std::string tmpl = (root / "holvan-media-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) die("cannot make a folder under " + root.string());
    path = tmpl;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
};

// `bytes` random bytes (whole MiB), a MiB block written again with its
// first eight bytes changed each time.
Result<> write_random_file(const fs::path& path, uint64_t bytes, uint64_t seed) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string block = testkit::random_bytes(1 << 20, seed);
  for (uint64_t i = 0; i < (bytes >> 20); ++i) {
    std::memcpy(block.data(), &i, sizeof i);
    out.write(block.data(), std::streamsize(block.size()));
  }
  out.close();
  if (!out) return fail("cannot write " + path.string());
  return {};
}

// Answers each stream's one byte with one byte.
std::shared_ptr<ProtocolHandler> echo_streams() {
  return make_handler([](std::shared_ptr<PeerConnection> conn) -> asio::awaitable<void> {
    for (bool open = true; open;) {
      auto s = co_await conn->accept_bi();
      if (!s) break;
      std::array<uint8_t, 1> q;
      open = (co_await (*s)->read_exact(q)).has_value() && (co_await (*s)->write_all("k")).has_value() &&
             (co_await (*s)->finish()).has_value();
    }
  });
}

// --- The two nodes --------------------------------------------------------

// Group bytes Ann's blob protocol sent, and the fetch process it kills once
// they pass a point.
struct SentGroups {
  std::mutex mu;
  uint64_t sent = 0;
  uint64_t kill_at = UINT64_MAX;
  pid_t victim = 0;  // killed only under mu, and cleared before the child is reaped

  void told(uint64_t n) {
    std::lock_guard lock(mu);
    sent += n;
    if (victim > 0 && sent >= kill_at) {
      ::kill(victim, SIGKILL);
      victim = 0;
    }
  }
};

struct Node {
  fs::path home;
  SigningKey key;
  SignedClaim cert;
  // A daemon's own threads: its io threads and its blocking pool.
  std::unique_ptr<Runtime> rt = std::make_unique<Runtime>(4, 4);
  std::shared_ptr<Hub> hub;
  std::shared_ptr<Router> router;

  Node(fs::path dir, uint8_t device, const testkit::ClaimSpec& spec)
      : home(std::move(dir)), key(testkit::test_key(device)), cert(testkit::TestIssuer().issue(key.public_key(), spec)) {}

  std::string device() const { return key.public_key().hex(); }
  fs::path projects() const { return home / "projects"; }
  MediaService& media() const { return **hub->media.get(); }
  std::shared_ptr<PeerEndpoint> endpoint() const { return *hub->endpoint.get(); }
  std::shared_ptr<Project> project(const ObjectId& id) const {
    for (const auto& p : registered_projects(*hub))
      if (p->id() == id) return p;
    die("no project " + id.short_hex());
  }
  Result<> write_device_files() const {
    fs::create_directories(home);
    auto secret = key.secret();
    HV_TRYV(write_file_atomic(home / "device.key",
                              std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()),
                              {.owner_only = true}));
    return write_file_atomic(home / "cert.json", write_signed_claim_pretty(cert));
  }
};

// A project both nodes hold, and the originals its head names, in name order.
struct Shared {
  ObjectId id;
  std::vector<std::string> originals;
};

Item photo_with_original(int i, const AssetRef& original) {
  return Item{"lab.photo", "develop", 1, Json(JsonObject{{"exposure", Json(i % 97)}}), {original}};
}

std::vector<std::string> originals_in_order(const OriginalsMap& originals) {
  std::vector<std::string> out;
  for (const auto& [name, asset] : originals) out.push_back(asset.hash);
  return out;
}

Task<Result<std::shared_ptr<Router>>> started(std::shared_ptr<Hub> hub, Runtime* rt, NodeParts parts) {
  co_return co_await start_node(std::move(hub), *rt, std::move(parts));
}

// Ann and Bob with their projects. Every set has "Photos" (Ann's, toy-bound:
// 1,000 photos whose originals are nowhere); the full set also gives it one
// original Ann holds, for the killed fetches, and has "Catalog" (Ann's,
// bound to the stand-in catalog on her side) and "Film" (Bob's, bound to his
// window of the stand-in Cadra editor, its one footage held by Ann).
struct World {
  Folder dir;
  const bool full;
  Node ann{dir.path / "ann", 1, {}};
  Node bob{dir.path / "bob", 2, {.account = "bob", .name = "Bob", .device_label = "BOB-PC"}};
  std::shared_ptr<RelayServer> relay;
  std::optional<RelayUrl> relay_url;
  std::shared_ptr<SentGroups> groups = std::make_shared<SentGroups>();
  benchkit::StandinWindow catalog, window;
  std::shared_ptr<PeerEndpoint> raw_server, raw_client;
  std::shared_ptr<Router> raw_router;

  Shared photos, catalog_photos;
  std::vector<std::string> previews;  // the preview of each photo: a blob of Ann's
  AssetRef killed;                    // the killed fetches' original
  fs::path killed_file = dir.path / "ann-files" / "take.raw";
  ObjectId film;
  AssetRef footage;
  fs::path footage_at_ann = dir.path / "ann-files" / "shot-0.mov";
  double setup_s = 0;

  World(const fs::path& root, bool full_set) : dir(root), full(full_set) {
    const Steady::time_point start = Steady::now();
    if (auto made = make(); !made) die("set-up: " + made.error().long_form());
    setup_s = seconds(Steady::now() - start);
    std::fprintf(stderr, "bench_media: the homes under %s are ready (%.1f s)\n", dir.path.c_str(), setup_s);
  }
  ~World() { stop(); }

  Result<> make() {
    HV_TRYV(ann.write_device_files());
    HV_TRYV(bob.write_device_files());
    {
      std::shared_ptr<Hub> ann_setup = HV_TRY(load_projects(ann.home));
      std::shared_ptr<Hub> bob_setup = HV_TRY(load_projects(bob.home));
      HV_TRYV(make_photos(ann_setup));
      if (full) {
        HV_TRYV(make_catalog(ann_setup));
        HV_TRYV(make_film(bob_setup));
      }
    }
    // Each home holds a copy of the other's projects, bound to the toy editor.
    std::vector<fs::path> anns, bobs;
    for (auto [of, into] : {std::pair{&ann, &anns}, std::pair{&bob, &bobs}}) {
      fs::create_directories(of->projects());
      for (const fs::path& folder : fs::directory_iterator(of->projects())) into->push_back(folder);
    }
    for (const fs::path& folder : anns) HV_TRYV(copy_project(folder, bob.projects() / folder.filename()));
    for (const fs::path& folder : bobs) HV_TRYV(copy_project(folder, ann.projects() / folder.filename()));
    ann.hub = HV_TRY(load_projects(ann.home));
    bob.hub = HV_TRY(load_projects(bob.home));
    for (auto [me, other] : {std::pair{&ann, &bob}, std::pair{&bob, &ann}}) {
      for (const auto& p : registered_projects(*me->hub)) {
        (void)HV_TRY(add_peer(*p, other->device()));
        write_peer_name(*p, other->cert.body);
      }
    }
    if (full) {
      // Bob's window finds the footage by name once its file is gone.
      HV_TRYV(update_cadra_state(*bob.project(film), [&](CadraState& state) -> Result<> {
        state.media[footage.hash] = CadraMedia{"shot-0.mov", footage.size, {}, {}, {}};
        return {};
      }));
    }

    relay = HV_TRY(RelayServer::start(ann.rt->executor(), RelayServerConfig{}));
    relay_url = HV_TRY(parse_relay_url(relay->url()));
    HV_TRYV(start(ann, true));
    HV_TRYV(start(bob, false));
    HV_TRYV(hold_media());
    HV_TRYV(wait_online());

    raw_server = benchkit::loopback_quic_endpoint(ann.rt->executor(), {kRawAlpn, kEchoAlpn});
    raw_router = Router::create(raw_server);
    raw_router->accept(kRawAlpn, blobbench::raw_sink());
    raw_router->accept(kEchoAlpn, echo_streams());
    raw_router->spawn();
    raw_client = benchkit::loopback_quic_endpoint(bob.rt->executor(), {});
    return {};
  }

  // The copy is bound to the toy editor: only the project's own side has its app.
  Result<> copy_project(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    std::error_code ec;
    fs::copy(from, to, fs::copy_options::recursive, ec);
    if (ec) return std::unexpected(Error::from_error_code(ec).context("cannot copy " + from.string()));
    return write_binding_file(to, Binding{});
  }

  Result<> make_photos(const std::shared_ptr<Hub>& hub) {
    auto made = HV_TRY(create_project_folder(hub, "Photos", Binding{}, {{"bob", Member{Role::editor, {}}}}, "live"));
    AppItems items;
    for (int i = 0; i < kPreviews; ++i) {
      const std::string original = hash_bytes("the original of photo " + std::to_string(i)).hex();
      items.insert_or_assign(syncbench::photo_key(i), photo_with_original(i, AssetRef{original, 24'000'000, "original"}));
    }
    if (full) {
      HV_TRYV(write_random_file(killed_file, kKilledBytes, 7));
      killed = AssetRef{HV_TRY(hash_file(killed_file.string())).hex(), kKilledBytes, "original"};
      items.insert_or_assign("take#develop", photo_with_original(0, killed));
    }
    (void)HV_TRY(syncbench::record_items(*made, *hub, items, "photos"));
    HV_TRYV(write_app_items(*made, items));
    photos.id = made->id();
    for (int i = 0; i < kPreviews; ++i) photos.originals.push_back(items.at(syncbench::photo_key(i)).assets.at(0).hash);
    return {};
  }

  // The catalog (its photos small files of Ann's) and Ann's project bound to it.
  Result<> make_catalog(const std::shared_ptr<Hub>& hub) {
    const fs::path files = dir.path / "ann-files" / "catalog";
    fs::create_directories(files);
    std::string adds = R"({"op":"add_many","photos":[)";
    for (int i = 0; i < kPreviews; ++i) {
      const fs::path file = files / ("p" + std::to_string(i) + ".raw");
      HV_TRYV(write_file_atomic(file, testkit::random_bytes(4096, 5000 + i)));
      if (i) adds += ',';
      adds += R"({"path":")" + file.string() + R"(","rating":1,"develop":{"exposure":0.25}})";
    }
    adds += "]}";
    catalog.start({FAKE_SOREL_PATH, "--control-port", "0"});
    if (!catalog.failure.empty()) return fail("the catalog: " + catalog.failure);
    const Json request = HV_TRY(parse_json(adds));
    (void)HV_TRY(catalog.ask(request));
    auto made = HV_TRY(create_project_folder(hub, "Catalog", Binding{Binding::SorelControl{catalog.control_port}},
                                             {{"bob", Member{Role::editor, {}}}}, "live"));
    catalog_photos.id = made->id();
    catalog_photos.originals = originals_in_order(*HV_TRY(head_originals(*made)));
    if (catalog_photos.originals.size() != size_t(kPreviews))
      return fail("the catalog's project names " + std::to_string(catalog_photos.originals.size()) + " originals");
    return {};
  }

  // Bob's window shows one clip of a 2 GiB footage file, which the project
  // is created over; then the file moves to Ann's side.
  Result<> make_film(const std::shared_ptr<Hub>& hub) {
    const fs::path files = dir.path / "bob-files";
    const fs::path shot = files / "shot-0.mov";
    HV_TRYV(write_random_file(shot, kOriginalBytes, 11));
    const Json state = cadrabench::window_state({shot.string()}, cadrabench::Footage{1, kOriginalBytes},
                                                cadrabench::Timeline{1, 2, 1, 1}, files / "Film.cadra");
    HV_TRYV(write_file_atomic(files / "state.json", write_json(state)));
    window.start({"/usr/bin/env", "FAKE_CADRA_STATE=" + (files / "state.json").string(), FAKE_CADRA_PATH,
                  "--control-port", "0"});
    if (!window.failure.empty()) return fail("the window: " + window.failure);
    auto made = HV_TRY(create_project_folder(hub, "Film", Binding{Binding::CadraControl{window.control_port}},
                                             {{"ann", Member{Role::editor, {}}}}, "live"));
    film = made->id();
    for (const auto& [name, asset] : *HV_TRY(head_originals(*made)))
      if (asset.size == kOriginalBytes) footage = asset;
    if (footage.hash.empty()) return fail("the film's head names no footage");
    fs::create_directories(footage_at_ann.parent_path());
    std::error_code ec;
    fs::rename(shot, footage_at_ann, ec);
    if (ec) return std::unexpected(Error::from_error_code(ec).context("cannot move the footage"));
    return {};
  }

  Result<> start(Node& node, bool counted) {
    NodeParts parts = share_node_parts(node.hub, *node.rt);
    parts.start_app_tasks = nullptr;
    const RelayUrl url = *relay_url;
    const asio::any_io_executor ex = node.rt->executor();
    parts.bind = [url, ex](QuicEndpointConfig cfg) {
      cfg.bind = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
      cfg.relay = url;
      return bind_quic_endpoint(ex, std::move(cfg));
    };
    if (counted) {
      std::shared_ptr<SentGroups> counter = groups;
      parts.blob_group_bytes_sent = [counter](uint64_t n) { counter->told(n); };
    }
    node.router = HV_TRY(node.rt->block_on(started(node.hub, node.rt.get(), std::move(parts))));
    return {};
  }

  // Ann's blobs: the previews (recorded under the originals' hashes of both
  // photo projects), the killed fetches' original and the footage, both
  // added in place.
  Result<> hold_media() {
    MediaService& media = ann.media();
    for (int i = 0; i < kPreviews; ++i) {
      const AddedBlob added = HV_TRY(media.store->add_bytes(testkit::random_bytes(kPreviewBytes, 100'000 + i)));
      const Offer offer{added.hash.hex(), kPreviewBytes, "photo-" + std::to_string(i) + ".jpg"};
      previews.push_back(offer.hash);
      HV_TRYV(record_preview(media, photos.originals[size_t(i)], offer));
      if (full) HV_TRYV(record_preview(media, catalog_photos.originals[size_t(i)], offer));
    }
    if (full) {
      (void)HV_TRY(media.store->add_file(killed_file, AddMode::reference));
      const AddedBlob added = HV_TRY(media.store->add_file(footage_at_ann, AddMode::reference));
      if (added.hash.hex() != footage.hash) return fail("the footage hashes to another blob at Ann's");
    }
    for (const auto& p : registered_projects(*ann.hub)) drop_allowed_hashes(media, p->id());
    return {};
  }

  // Bob's watchers have reached Ann for every project, so she is online for them.
  Result<> wait_online() const {
    const Steady::time_point until = Steady::now() + 60s;
    for (const auto& p : registered_projects(*bob.hub)) {
      while (!teammates_snapshot(*p).contains(ann.device())) {
        if (Steady::now() > until) return fail("Ann never came online for Bob");
        std::this_thread::sleep_for(10ms);
      }
    }
    return {};
  }

  // Bob's store without the previews, as before the first fetch.
  void forget_previews() const {
    BlobStore& store = *bob.media().store;
    for (const std::string& hash : previews)
      if (auto removed = store.remove(*parse_blob_hash(hash)); !removed) die(removed.error().long_form());
  }

  bool raw_stream(uint64_t total) const {
    return bob.rt->block_on(blobbench::send_raw(raw_client, raw_server->addr(), total));
  }

  void stop() {
    for (Node* n : {&ann, &bob}) {
      if (!n->hub) continue;
      for (const auto& p : registered_projects(*n->hub)) {
        p->left = true;
        p->watch_restarts.with([](auto& map) {
          for (auto& [id, restarts] : map) restarts->wake_waiting();
        });
      }
    }
    for (Node* n : {&ann, &bob}) {
      if (!n->hub) continue;
      for (const auto& p : registered_projects(*n->hub)) {
        const Steady::time_point until = Steady::now() + 10s;
        while (!p->watched.get().empty() && Steady::now() < until) std::this_thread::sleep_for(5ms);
      }
      if (n->router) n->router->shutdown();
      n->hub->node_events.close();
    }
    if (raw_router) raw_router->shutdown();
    if (raw_client) raw_client->shutdown();
    if (relay) relay->stop();
    for (Node* n : {&ann, &bob}) n->rt->shutdown();
  }
};

fs::path disk_root() {
  const fs::path root = fs::path(BENCH_BUILD_DIR) / "media-bench";
  fs::create_directories(root);
  return root;
}

std::unique_ptr<World> shm_world, disk_world;

World& world(bool disk) {
  std::unique_ptr<World>& slot = disk ? disk_world : shm_world;
  if (!slot) slot = std::make_unique<World>(disk ? disk_root() : fs::path("/dev/shm"), !disk);
  return *slot;
}

// --- Previews ----------------------------------------------------------------

struct PreviewPass {
  double question_s = 0;  // the "media" questions
  double blob_s = 0;      // the blob fetches (connection, size, space, transfer)
  uint64_t received = 0;  // group bytes that came over the blob connection
  std::string failure;
};

// Bob's previews, one after another on one fetch run, as the previews fetcher fetches them.
Task<PreviewPass> fetch_previews(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project, std::string from,
                                 const std::vector<std::string>* originals) {
  PreviewPass pass;
  std::shared_ptr<FetchRun> run = FetchRun::make(hub, project);
  for (const std::string& original : *originals) {
    if (!pass.failure.empty()) break;
    Json request(JsonObject{{"hash", Json(original)}, {"op", Json("media")}, {"role", Json("preview")}});
    const Steady::time_point asked = Steady::now();
    Result<Json> answer = co_await run->ask(from, request);
    const Steady::time_point answered = Steady::now();
    pass.question_s += seconds(answered - asked);
    if (!answer) {
      pass.failure = "the question: " + answer.error().joined();
      continue;
    }
    Result<Offer> offer = offer_from_value(*answer);
    if (!offer) {
      pass.failure = "the answer: " + offer.error().joined();
      continue;
    }
    Result<BlobFetched> got = co_await run->fetch_blob(from, offer->hash);
    pass.blob_s += seconds(Steady::now() - answered);
    if (!got) {
      pass.failure = "the blob: " + got.error().joined();
      continue;
    }
    pass.received += got->received;
  }
  run->close();
  co_return pass;
}

void BM_Previews(benchmark::State& state) {
  const bool disk = state.range(0) != 0;
  const bool sorel = state.range(1) != 0;
  World& w = world(disk);
  const Shared& shared = sorel ? w.catalog_photos : w.photos;
  const std::shared_ptr<Project> project = w.bob.project(shared.id);
  std::vector<double> fetch_s, raw_s;
  double question_s = 0, blob_s = 0;
  bool fetch_first = true;
  for (auto _ : state) {
    double took = 0;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == fetch_first) {
        w.forget_previews();
        const Steady::time_point t0 = Steady::now();
        const PreviewPass pass =
            w.bob.rt->block_on(fetch_previews(w.bob.hub, project, w.ann.device(), &shared.originals));
        const double s = seconds(Steady::now() - t0);
        if (!pass.failure.empty()) {
          state.SkipWithError(pass.failure.c_str());
          return;
        }
        if (pass.received != kPreviewTotal) {
          state.SkipWithError("the previews did not all come over the connection");
          return;
        }
        fetch_s.push_back(s);
        question_s += pass.question_s;
        blob_s += pass.blob_s;
        took += s;
      } else {
        const Steady::time_point t0 = Steady::now();
        if (!w.raw_stream(kPreviewTotal)) {
          state.SkipWithError("the raw stream failed");
          return;
        }
        const double s = seconds(Steady::now() - t0);
        raw_s.push_back(s);
        took += s;
      }
    }
    fetch_first = !fetch_first;
    state.SetIterationTime(took);
  }
  const double passes = double(fetch_s.size()) * kPreviews;
  const double fetch_mbps = double(kPreviewTotal) / median(fetch_s) / 1e6;
  const double raw_mbps = double(kPreviewTotal) / median(raw_s) / 1e6;
  state.counters["fetch_MB_s"] = fetch_mbps;
  state.counters["raw_MB_s"] = raw_mbps;
  state.counters["ratio"] = fetch_mbps / raw_mbps;
  state.counters["goal"] = 0.4;
  state.counters["fetch_s"] = median(fetch_s);
  state.counters["raw_s"] = median(raw_s);
  state.counters["question_ms"] = question_s * 1e3 / passes;
  state.counters["blob_ms"] = blob_s * 1e3 / passes;
}
// On disk each preview costs the store's syncs: three turns there.
BENCHMARK(BM_Previews)
    ->ArgNames({"disk", "sorel"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);
BENCHMARK(BM_Previews)
    ->ArgNames({"disk", "sorel"})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

// The same fetches taken apart into the steps of a blob fetch, each timed
// on Bob's side with the calls the fetch run makes: the question, the store's
// status, the dial of the blob connection (once), the size, the space, the
// partial blob opened (its space reserved), the transfer of the groups and
// the completion (from the last group verified to the blob complete). And on
// Ann's side alone, with no network: the answer to the question, and the
// media server's decision on one blob request (a fetch asks two: the size,
// then the groups). The first 250 previews are enough for the means.
struct StepTimes {
  double question = 0, status = 0, connect = 0, size = 0, space = 0, open = 0, transfer = 0, completion = 0;
  std::string failure;
};

Task<StepTimes> preview_steps(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project, std::string from,
                              const std::vector<std::string>* originals) {
  StepTimes t;
  const std::shared_ptr<MediaService> media = media_service_or_null(*hub);
  asio::thread_pool& pool = *app_task_env(*hub)->blocking;
  BlobProtocolOptions opts;
  opts.blocking = pool.get_executor();
  std::shared_ptr<FetchRun> run = FetchRun::make(hub, project);
  const DeviceId id = *parse_device_id(from);
  const std::shared_ptr<PeerEndpoint> endpoint = *hub->endpoint.get();
  Steady::time_point at = Steady::now();
  // Each step's time, from the end of the one before.
  auto lap = [&at](double& into) {
    const Steady::time_point now = Steady::now();
    into += seconds(now - at);
    at = now;
  };
  auto dialled = co_await endpoint->connect(id, std::string(kBlobAlpn), deadline_in(30s));
  lap(t.connect);
  if (!dialled) {
    t.failure = "the dial: " + dialled.error().joined();
    co_return t;
  }
  std::shared_ptr<PeerConnection> conn = *dialled;
  std::atomic<int64_t> last_group{0};
  std::atomic<int64_t>* last = &last_group;
  FetchProgress on_item = [last](uint64_t) { last->store(Steady::now().time_since_epoch().count()); };
  for (const std::string& original : *originals) {
    if (!t.failure.empty()) break;
    Json request(JsonObject{{"hash", Json(original)}, {"op", Json("media")}, {"role", Json("preview")}});
    at = Steady::now();
    Result<Json> answer = co_await run->ask(from, request);
    lap(t.question);
    Result<Offer> offer = answer ? offer_from_value(*answer) : Result<Offer>(std::unexpected(answer.error()));
    if (!offer) {
      t.failure = "the question: " + offer.error().joined();
      continue;
    }
    const ObjectId blob = *parse_blob_hash(offer->hash);
    at = Steady::now();
    auto query = [&media, &blob] { return media->store->status(blob); };
    Result<BlobStatus> status = co_await run_blocking(pool, query);
    lap(t.status);
    Result<uint64_t> size = co_await request_remote_blob_size(*conn, blob, opts);
    lap(t.size);
    if (!status || !size) {
      t.failure = "the size: " + (status ? size.error() : status.error()).joined();
      continue;
    }
    const uint64_t needed = *size - status->held_bytes + kSpaceMargin;
    auto check = [&media, &needed] { return check_space(media->media_dir, needed, {}); };
    Result<> space = co_await run_blocking(pool, check);
    lap(t.space);
    const uint64_t length = *size;
    auto open = [&media, &blob, &length] { return media->store->open_partial(blob, length); };
    Result<std::shared_ptr<PartialBlob>> partial = co_await run_blocking(pool, open);
    lap(t.open);
    if (!space || !partial) {
      t.failure = "the space: " + (space ? partial.error() : space.error()).joined();
      continue;
    }
    Result<FetchResult> got = co_await fetch_remote_blob(*conn, *media->store, blob, length, on_item, opts);
    const Steady::time_point end = Steady::now();
    const Steady::time_point verified{Steady::duration(last_group.load())};
    t.transfer += seconds(verified - at);
    t.completion += seconds(end - verified);
    partial->reset();
    if (!got) t.failure = "the transfer: " + got.error().joined();
  }
  conn->close(0, "done");
  run->close();
  co_return t;
}

Task<double> answer_all(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project,
                        const std::vector<std::string>* originals) {
  const Steady::time_point start = Steady::now();
  for (const std::string& original : *originals) {
    Json request(JsonObject{{"hash", Json(original)}, {"op", Json("media")}, {"role", Json("preview")}});
    const Json answer = co_await answer_media_request(hub, project, request);
    if (answer.get("error")) die("Ann's answer: " + write_json(answer));
  }
  co_return seconds(Steady::now() - start);
}

void BM_PreviewSteps(benchmark::State& state) {
  const bool disk = state.range(0) != 0;
  const bool sorel = state.range(1) != 0;
  World& w = world(disk);
  const Shared& shared = sorel ? w.catalog_photos : w.photos;
  const std::shared_ptr<Project> project = w.bob.project(shared.id);
  const std::shared_ptr<Project> anns = w.ann.project(shared.id);
  const DeviceId bob = *parse_device_id(w.bob.device());
  const std::vector<std::string> some(shared.originals.begin(), shared.originals.begin() + kStepPreviews);
  StepTimes sum;
  double answer_s = 0, vet_s = 0;
  for (auto _ : state) {
    w.forget_previews();
    const Steady::time_point t0 = Steady::now();
    const StepTimes t = w.bob.rt->block_on(preview_steps(w.bob.hub, project, w.ann.device(), &some));
    state.SetIterationTime(seconds(Steady::now() - t0));
    if (!t.failure.empty()) {
      state.SkipWithError(t.failure.c_str());
      return;
    }
    for (auto [into, from] : {std::pair{&sum.question, t.question}, std::pair{&sum.status, t.status},
                              std::pair{&sum.connect, t.connect}, std::pair{&sum.size, t.size},
                              std::pair{&sum.space, t.space}, std::pair{&sum.open, t.open},
                              std::pair{&sum.transfer, t.transfer}, std::pair{&sum.completion, t.completion}})
      *into += from;
    answer_s += w.ann.rt->block_on(answer_all(w.ann.hub, anns, &some));
    const Steady::time_point v0 = Steady::now();
    for (size_t i = 0; i < some.size(); ++i)
      if (!media_hash_allowed(*w.ann.hub, bob, w.previews[i])) die("Ann's media server refuses a preview");
    vet_s += seconds(Steady::now() - v0);
  }
  const double per = 1e3 / (double(state.iterations()) * kStepPreviews);
  state.counters["question_ms"] = sum.question * per;
  state.counters["status_ms"] = sum.status * per;
  state.counters["connect_ms"] = sum.connect * 1e3 / double(state.iterations());
  state.counters["size_ms"] = sum.size * per;
  state.counters["space_ms"] = sum.space * per;
  state.counters["open_ms"] = sum.open * per;
  state.counters["transfer_ms"] = sum.transfer * per;
  state.counters["completion_ms"] = sum.completion * per;
  state.counters["ann_answer_ms"] = answer_s * per;
  state.counters["ann_vet_ms"] = vet_s * per;
}
BENCHMARK(BM_PreviewSteps)
    ->ArgNames({"disk", "sorel"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// The floor of a question: one byte each way on a new stream of one
// connection, as a size request goes, between the raw endpoints.
Task<Result<double>> round_trips(std::shared_ptr<PeerEndpoint> client, PeerAddr to, int count) {
  auto conn = co_await client->connect(std::move(to), kEchoAlpn, deadline_in(5s));
  if (!conn) co_return std::unexpected(std::move(conn).error());
  const Steady::time_point start = Steady::now();
  Result<void> out;
  for (int i = 0; i < count && out; ++i) {
    auto s = co_await (*conn)->open_bi();
    if (!s) {
      out = std::unexpected(std::move(s).error());
      break;
    }
    out = co_await (*s)->write_all("q");
    if (out) out = co_await (*s)->finish();
    std::array<uint8_t, 1> k;
    if (out) out = co_await (*s)->read_exact(k);
  }
  const double took = seconds(Steady::now() - start);
  (*conn)->close(0, "done");
  if (!out) co_return std::unexpected(std::move(out).error());
  co_return took;
}

void BM_StreamRoundTrip(benchmark::State& state) {
  World& w = world(false);
  double took = 0;
  for (auto _ : state) {
    const Result<double> s = w.bob.rt->block_on(round_trips(w.raw_client, w.raw_server->addr(), kPreviews));
    if (!s) {
      state.SkipWithError(s.error().joined().c_str());
      return;
    }
    took += *s;
    state.SetIterationTime(*s);
  }
  state.counters["round_trip_ms"] = took * 1e3 / (double(state.iterations()) * kPreviews);
}
BENCHMARK(BM_StreamRoundTrip)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// --- One 2 GiB original --------------------------------------------------------

// Bob as before the fetch: the footage neither in his store nor exported.
void forget_footage(World& w, const std::shared_ptr<Project>& project) {
  const CadraState state = read_cadra_state(*project);
  if (auto it = state.media.find(w.footage.hash); it != state.media.end() && it->second.original) {
    std::error_code ec;
    fs::remove(*it->second.original, ec);
  }
  if (auto removed = w.bob.media().store->remove(*parse_blob_hash(w.footage.hash)); !removed)
    die(removed.error().long_form());
}

// The window's footage item is the file cadra.json names as the original.
bool window_plays_fetched(const World& w, const std::shared_ptr<Project>& project) {
  const CadraState state = read_cadra_state(*project);
  auto entry = state.media.find(w.footage.hash);
  if (entry == state.media.end() || !entry->second.original) return false;
  auto shown = w.window.ask(Json(JsonObject{{"op", Json("state")}}));
  if (!shown) return false;
  const Json* media = json_pointer(*shown, "/state/media/0/path");
  return media && media->is_string() && media->as_string() == *entry->second.original;
}

size_t original_events(BroadcastReceiver<Json>& events) {
  size_t n = 0;
  for (Received<Json> r = events.try_recv(); r.kind != Received<Json>::Kind::empty; r = events.try_recv()) {
    if (r.kind == Received<Json>::Kind::closed) break;
    if (r.kind == Received<Json>::Kind::value && r.value->get("event") && *r.value->get("event") == Json("original"))
      ++n;
  }
  return n;
}

uint64_t u64_of(const Json& value, std::string_view key) {
  const Json* v = value.get(key);
  return v && v->is_u64() ? v->as_u64() : 0;
}

void BM_Original2GiB(benchmark::State& state) {
  World& w = world(false);
  const std::shared_ptr<Project> project = w.bob.project(w.film);
  BroadcastReceiver<Json> events = w.bob.hub->node_events.subscribe();
  std::vector<double> fetch_s, raw_s, swap_ms, transfer_ms, export_ms;
  size_t progress = 0;
  bool fetch_first = true;
  for (auto _ : state) {
    double took = 0;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == fetch_first) {
        forget_footage(w, project);
        (void)original_events(events);
        const Steady::time_point t0 = Steady::now();
        const Result<Json> got = w.bob.rt->block_on(fetch_original_file(w.bob.hub, project, w.footage));
        const double s = seconds(Steady::now() - t0);
        if (!got) {
          state.SkipWithError(got.error().joined().c_str());
          return;
        }
        if (!window_plays_fetched(w, project)) {
          state.SkipWithError("the window does not play the fetched original");
          return;
        }
        const double swap = double(u64_of(*got, "swap_ms"));
        const double transfer = double(u64_of(*got, "ms"));
        fetch_s.push_back(s - swap / 1e3);
        swap_ms.push_back(swap);
        transfer_ms.push_back(transfer);
        export_ms.push_back(s * 1e3 - swap - transfer);
        progress += original_events(events);
        took += s - swap / 1e3;
      } else {
        const Steady::time_point t0 = Steady::now();
        if (!w.raw_stream(kOriginalBytes)) {
          state.SkipWithError("the raw stream failed");
          return;
        }
        const double s = seconds(Steady::now() - t0);
        raw_s.push_back(s);
        took += s;
      }
    }
    fetch_first = !fetch_first;
    state.SetIterationTime(took);
  }
  const double fetch_mbps = double(kOriginalBytes) / median(fetch_s) / 1e6;
  const double raw_mbps = double(kOriginalBytes) / median(raw_s) / 1e6;
  state.counters["fetch_MB_s"] = fetch_mbps;
  state.counters["raw_MB_s"] = raw_mbps;
  state.counters["ratio"] = fetch_mbps / raw_mbps;
  state.counters["goal"] = 0.8;
  state.counters["transfer_ms"] = median(transfer_ms);
  state.counters["export_ms"] = median(export_ms);
  state.counters["swap_ms"] = median(swap_ms);
  state.counters["progress_events"] = double(progress) / double(fetch_s.size());
}
BENCHMARK(BM_Original2GiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// --- Killed fetches -------------------------------------------------------------

pid_t spawn_child(const std::vector<std::string>& args, const fs::path& out) {
  std::vector<std::string> all{"/proc/self/exe", "--fetch-child"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// True once the child has ended, without reaping it (its id stays its own).
bool ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

void BM_KilledFetches(benchmark::State& state) {
  World& w = world(false);
  const std::string port = std::to_string(w.ann.endpoint()->local_addrs().at(0).port());
  std::mt19937_64 rng(20240611);
  for (auto _ : state) {
    const fs::path store = w.dir.path / "killed-fetch-store";
    std::error_code ec;
    fs::remove_all(store, ec);
    SentGroups& groups = *w.groups;
    uint64_t before = 0;
    {
      std::lock_guard lock(groups.mu);
      before = groups.sent;
    }
    int runs = 0, kills = 0;
    const Steady::time_point t0 = Steady::now();
    for (bool done = false; !done;) {
      ++runs;
      {
        std::lock_guard lock(groups.mu);
        // Each run is killed once Ann has sent 4 to 44 MiB more.
        groups.kill_at = kills < kKills ? groups.sent + (uint64_t{4} << 20) + rng() % (uint64_t{40} << 20) : UINT64_MAX;
      }
      const fs::path out = w.dir.path / ("killed-fetch-" + std::to_string(runs) + ".out");
      const pid_t pid = spawn_child({store.string(), w.ann.device(), port, w.killed.hash, w.bob.home.string()}, out);
      if (pid < 0) {
        state.SkipWithError("the fetch process did not start");
        return;
      }
      {
        std::lock_guard lock(groups.mu);
        groups.victim = pid;
      }
      const Steady::time_point until = Steady::now() + 240s;
      while (!ended(pid) && Steady::now() < until) std::this_thread::sleep_for(2ms);
      {
        std::lock_guard lock(groups.mu);
        groups.victim = 0;
      }
      if (!ended(pid)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        state.SkipWithError("a fetch process did not end");
        return;
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
        ++kills;
      } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        done = true;
      } else {
        const std::string why = "the fetch process failed: " + read_file(out).value_or("(no output)");
        state.SkipWithError(why.c_str());
        return;
      }
      if (runs > kKills + 1) {
        state.SkipWithError("the fetch was started again after its last planned kill");
        return;
      }
    }
    state.SetIterationTime(seconds(Steady::now() - t0));
    uint64_t sent = 0;
    {
      std::lock_guard lock(groups.mu);
      sent = groups.sent - before;
    }
    const double mib = double(1 << 20);
    const double resent = sent > kKilledBytes ? double(sent - kKilledBytes) : 0.0;
    state.counters["kills"] = kills;
    state.counters["sent_MiB"] = double(sent) / mib;
    state.counters["resent_MiB_per_kill"] = kills ? resent / kills / mib : 0.0;
    // What a kill can waste: the stream window, the pieces read ahead and
    // the one being read, a group straddling two pieces; and each run proves
    // the size with one group.
    const TransportConfig transport = transport_config_from_env().value_or(TransportConfig{});
    state.counters["bound_MiB_per_kill"] =
        double(transport.max_stream_window + (kBlobFetchPiecesAhead + 1) * kBlobFetchPiece + kBlobGroupLen) / mib +
        double(kBlobGroupLen) / mib;
  }
}
BENCHMARK(BM_KilledFetches)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// --- The fetch process ------------------------------------------------------------

Task<Result<uint64_t>> child_fetch(std::shared_ptr<PeerEndpoint> ep, std::shared_ptr<BlobStore> store, DeviceId node,
                                   uint16_t port, ObjectId hash, asio::any_io_executor blocking) {
  PeerAddr addr{node, {asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port)}};
  std::string alpn(kBlobAlpn);
  auto conn = co_await ep->connect(std::move(addr), std::move(alpn), deadline_in(60s));
  if (!conn) co_return std::unexpected(std::move(conn).error());
  BlobProtocolOptions opts;
  opts.blocking = blocking;
  auto size = co_await request_remote_blob_size(**conn, hash, opts);
  if (!size) co_return std::unexpected(std::move(size).error());
  auto got = co_await fetch_remote_blob(**conn, *store, hash, *size, {}, opts);
  (*conn)->close(0, "done");
  if (!got) co_return std::unexpected(std::move(got).error());
  co_return got->received;
}

// bench_media --fetch-child STORE NODE_ID PORT HASH HOME: the blob from the
// node into the store, as Bob's daemon (his key, its transport settings and
// store) fetches it; ends with 0 once the store holds it whole.
int fetch_child(int argc, char** argv) {
  if (argc != 7) die("usage: bench_media --fetch-child STORE NODE_ID PORT HASH HOME");
  auto node = parse_device_id(argv[3]);
  const long port = std::strtol(argv[4], nullptr, 10);
  auto hash = parse_blob_hash(argv[5]);
  auto secret = read_file(fs::path(argv[6]) / "device.key");
  if (!node || !hash || port <= 0 || port > 65535 || !secret || secret->size() != 32) die("bad arguments");
  auto store = open_blob_store(argv[2]);
  if (!store) die(store.error().long_form());

  Runtime rt(2, 2);
  QuicEndpointConfig cfg;
  cfg.secret_key = SecretKey::from_seed(std::span<const uint8_t, 32>(reinterpret_cast<const uint8_t*>(secret->data()), 32));
  cfg.bind = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
  cfg.transport = transport_config_from_env();
  auto ep = bind_quic_endpoint(rt.executor(), std::move(cfg));
  if (!ep) die(ep.error().long_form());
  Result<uint64_t> got =
      rt.block_on(child_fetch(*ep, *store, *node, uint16_t(port), *hash, rt.blocking_pool().get_executor()));
  (*ep)->shutdown();
  rt.shutdown();
  if (!got) die(got.error().long_form());
  auto status = (*store)->status(*hash);
  if (!status || !status->complete()) die("the store does not hold the blob whole");
  std::printf("received %llu\n", static_cast<unsigned long long>(*got));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--fetch-child") return fetch_child(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  shm_world.reset();
  disk_world.reset();
  return 0;
}
