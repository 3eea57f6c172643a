// Two nodes of the media benchmarks, each started with start_node on a home
// of its own and talking over real QUIC on loopback (an in-process relay
// answers the address lookups a dial by device id needs): Ann holds the
// media, Bob fetches them. Used by bench_media and, as the in-process
// figures beside the real daemons, by bench_media_apps.
//
// Every world has "Photos" (Ann's, toy-bound: 1,000 photos whose originals
// are nowhere, each with a 200 KiB preview in Ann's previews index); the
// full one also has "Catalog" (the same previews, bound to the stand-in
// catalog on Ann's side), "Film" (Bob's, bound to his window of the stand-in
// Cadra editor, its 2 GiB footage held by Ann) and a 256 MiB original for
// the killed fetches. The nodes start no app tasks: an app watcher's passes
// would fall into the timings at random.
#pragma once

#include <benchmark/benchmark.h>
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/app_tasks.hpp"
#include "apps/create_project.hpp"
#include "node/binding.hpp"
#include "atomic_file.hpp"
#include "blob_fetch_harness.hpp"
#include "cadra_world.hpp"
#include "connector_helpers/connector_helpers.hpp"
#include "media/fetch.hpp"
#include "media/media_files.hpp"
#include "media/media_server.hpp"
#include "node/media_service.hpp"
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

namespace holvan::mediabench {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr int kPreviews = 1000;
inline constexpr uint64_t kPreviewBytes = 200 * 1024;
inline constexpr uint64_t kPreviewTotal = kPreviews * kPreviewBytes;
inline constexpr uint64_t kOriginalBytes = uint64_t{2} << 30;
inline constexpr uint64_t kKilledBytes = uint64_t{256} << 20;
inline const std::string kRawAlpn = blobbench::kRaw;
inline const std::string kEchoAlpn = "bench/echo";

inline double seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Run by die() before the process ends at once: a bench's child processes go with it.
inline void (*before_dying)() = nullptr;

[[noreturn]] inline void die(const std::string& what) {
  if (before_dying) before_dying();
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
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
inline Result<> write_random_file(const fs::path& path, uint64_t bytes, uint64_t seed) {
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
inline std::shared_ptr<ProtocolHandler> echo_streams() {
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

inline Item photo_with_original(int i, const AssetRef& original) {
  return Item{"lab.photo", "develop", 1, Json(JsonObject{{"exposure", Json(i % 97)}}), {original}};
}

inline std::vector<std::string> originals_in_order(const OriginalsMap& originals) {
  std::vector<std::string> out;
  for (const auto& [name, asset] : originals) out.push_back(asset.hash);
  return out;
}

inline Task<Result<std::shared_ptr<Router>>> started(std::shared_ptr<Hub> hub, Runtime* rt, NodeParts parts) {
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
  // The film's one footage file; none (0) in a set without the film.
  const uint64_t film_bytes;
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

  World(const fs::path& root, bool full_set, uint64_t film_size = 0)
      : dir(root), full(full_set), film_bytes(full_set ? kOriginalBytes : film_size) {
    const Steady::time_point start = Steady::now();
    if (auto made = make(); !made) die("set-up: " + made.error().long_form());
    setup_s = seconds(Steady::now() - start);
    std::fprintf(stderr, "%s: the homes under %s are ready (%.1f s)\n", program_invocation_short_name, dir.path.c_str(),
                 setup_s);
  }
  ~World() { stop(); }

  Result<> make() {
    HV_TRYV(ann.write_device_files());
    HV_TRYV(bob.write_device_files());
    {
      std::shared_ptr<Hub> ann_setup = HV_TRY(load_projects(ann.home));
      std::shared_ptr<Hub> bob_setup = HV_TRY(load_projects(bob.home));
      HV_TRYV(make_photos(ann_setup));
      if (full) HV_TRYV(make_catalog(ann_setup));
      if (film_bytes) HV_TRYV(make_film(bob_setup));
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
    if (film_bytes) {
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
    HV_TRYV(write_random_file(shot, film_bytes, 11));
    const Json state = cadrabench::window_state({shot.string()}, cadrabench::Footage{1, film_bytes},
                                                cadrabench::Timeline{1, 2, 1, 1}, files / "Film.cadra");
    HV_TRYV(write_file_atomic(files / "state.json", write_json(state)));
    window.start({"/usr/bin/env", "FAKE_CADRA_STATE=" + (files / "state.json").string(), FAKE_CADRA_PATH,
                  "--control-port", "0"});
    if (!window.failure.empty()) return fail("the window: " + window.failure);
    auto made = HV_TRY(create_project_folder(hub, "Film", Binding{Binding::CadraControl{window.control_port}},
                                             {{"ann", Member{Role::editor, {}}}}, "live"));
    film = made->id();
    for (const auto& [name, asset] : *HV_TRY(head_originals(*made)))
      if (asset.size == film_bytes) footage = asset;
    if (footage.hash.empty()) return fail("the film's head names no footage");
    fs::create_directories(footage_at_ann.parent_path());
    std::error_code ec;
    fs::rename(shot, footage_at_ann, ec);
    if (ec) return std::unexpected(Error::from_error_code(ec).context("cannot move the footage"));
    return {};
  }

  Result<> start(Node& node, bool counted) {
    NodeParts parts = share_node_parts(node.hub, *node.rt);
    parts.start_app_tasks = [](const std::shared_ptr<Project>&) {};
    const RelayUrl url = *relay_url;
    const asio::any_io_executor ex = node.rt->executor();
    parts.bind = [url, ex](QuicEndpointConfig cfg) {
      cfg.bind = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
      cfg.relay = url;
      cfg.local_lookup.reset();  // no announcements to the machine's networks
      cfg.port_mapping.reset();  // and no port asked of its router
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
    if (full) (void)HV_TRY(media.store->add_file(killed_file, AddMode::reference));
    if (film_bytes) {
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

inline fs::path disk_root() {
  const fs::path root = fs::path(BENCH_BUILD_DIR) / "media-bench";
  fs::create_directories(root);
  return root;
}

inline std::unique_ptr<World> shm_world, disk_world, disk_film_world;

// The film alone, its footage of `bytes`, with the homes on disk; made anew
// when another size is asked for.
inline World& film_world_on_disk(uint64_t bytes) {
  if (disk_film_world && disk_film_world->film_bytes != bytes) disk_film_world.reset();
  if (!disk_film_world) disk_film_world = std::make_unique<World>(disk_root(), false, bytes);
  return *disk_film_world;
}

inline World& world(bool disk) {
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
inline Task<PreviewPass> fetch_previews(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project, std::string from,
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

// --- One 2 GiB original --------------------------------------------------------

// Bob as before the fetch: the footage neither in his store nor exported.
inline void forget_footage(World& w, const std::shared_ptr<Project>& project) {
  const CadraState state = read_cadra_state(*project);
  if (auto it = state.media.find(w.footage.hash); it != state.media.end() && it->second.original) {
    std::error_code ec;
    fs::remove(*it->second.original, ec);
  }
  if (auto removed = w.bob.media().store->remove(*parse_blob_hash(w.footage.hash)); !removed)
    die(removed.error().long_form());
}

// The window's footage item is the file cadra.json names as the original.
inline bool window_plays_fetched(const World& w, const std::shared_ptr<Project>& project) {
  const CadraState state = read_cadra_state(*project);
  auto entry = state.media.find(w.footage.hash);
  if (entry == state.media.end() || !entry->second.original) return false;
  auto shown = w.window.ask(Json(JsonObject{{"op", Json("state")}}));
  if (!shown) return false;
  const Json* media = json_pointer(*shown, "/state/media/0/path");
  return media && media->is_string() && media->as_string() == *entry->second.original;
}

inline size_t original_events(BroadcastReceiver<Json>& events) {
  size_t n = 0;
  for (Received<Json> r = events.try_recv(); r.kind != Received<Json>::Kind::empty; r = events.try_recv()) {
    if (r.kind == Received<Json>::Kind::closed) break;
    if (r.kind == Received<Json>::Kind::value && r.value->get("event") && *r.value->get("event") == Json("original"))
      ++n;
  }
  return n;
}

inline uint64_t u64_of(const Json& value, std::string_view key) {
  const Json* v = value.get(key);
  return v && v->is_u64() ? v->as_u64() : 0;
}

// One fetch of the 2 GiB footage into Bob's window, from nothing: `fetch_s`
// is its time without the registration in the window (`swap_ms`), which
// `transfer_ms` (the fetch's own figure) and `export_ms` (the rest) split.
struct OriginalTurn {
  double fetch_s = 0;
  double transfer_ms = 0, export_ms = 0, swap_ms = 0;
  size_t progress_events = 0;
  std::string failure;
};

inline OriginalTurn fetch_original_once(World& w, const std::shared_ptr<Project>& project,
                                        BroadcastReceiver<Json>& events) {
  OriginalTurn turn;
  forget_footage(w, project);
  (void)original_events(events);
  const Steady::time_point t0 = Steady::now();
  const Result<Json> got = w.bob.rt->block_on(fetch_original_file(w.bob.hub, project, w.footage));
  const double s = seconds(Steady::now() - t0);
  if (!got) {
    turn.failure = got.error().joined();
    return turn;
  }
  if (!window_plays_fetched(w, project)) {
    turn.failure = "the window does not play the fetched original";
    return turn;
  }
  turn.swap_ms = double(u64_of(*got, "swap_ms"));
  turn.transfer_ms = double(u64_of(*got, "ms"));
  turn.fetch_s = s - turn.swap_ms / 1e3;
  turn.export_ms = s * 1e3 - turn.swap_ms - turn.transfer_ms;
  turn.progress_events = original_events(events);
  return turn;
}

// What a killed fetch can waste: the stream window, the pieces read ahead
// and the one being read, a group straddling two pieces; and each run proves
// the size with one group.
inline uint64_t kill_waste_bound() {
  const TransportConfig transport = transport_config_from_env().value_or(TransportConfig{});
  return transport.max_stream_window + (kBlobFetchPiecesAhead + 1) * kBlobFetchPiece + kBlobGroupLen + kBlobGroupLen;
}

}  // namespace holvan::mediabench
