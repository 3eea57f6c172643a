// Two daemons in one process, Ann and Bob, each with its home, Hub, QUIC
// endpoint on 127.0.0.1, a router serving the sync protocol and the run's
// teammate watchers, and an in-process relay that answers address lookups
// (dialling a device by its id needs one) and, when the direct path is
// blocked, carries the packets. Ann owns a live project of photos; Bob holds
// a copy of its folder, as a join leaves it, or has none yet and joins it.
// Each endpoint counts the UDP bytes it sends. The daemons log to standard
// error as they always do.
//
// Optionally each daemon also opens its media side (<home>/media) and
// serves the blob protocol through the node's media server, and each
// project's app tasks (its app watcher among them) start with the daemons.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apps/app_tasks.hpp"
#include "apps/create_project.hpp"
#include "node/binding.hpp"
#include "apps/imara/raw_tiles.hpp"
#include "blobs/blob_protocol.hpp"
#include "node/media_service.hpp"
#include "atomic_file.hpp"
#include "media/media_request.hpp"
#include "media/media_server.hpp"
#include "node/folder_files.hpp"
#include "node/node_start.hpp"
#include "node/project_folder.hpp"
#include "peer/quic_endpoint.hpp"
#include "peer/relay_server.hpp"
#include "runtime/runtime.hpp"
#include "sync/run_parts.hpp"
#include "sync/server.hpp"
#include "sync/watcher.hpp"
#include "temp_dir.hpp"
#include "test_issuer.hpp"
#include "test_keys.hpp"
#include "tree.hpp"

namespace holvan::syncbench {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

inline double ms_between(Steady::time_point a, Steady::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Nearest rank.
inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

inline Item photo_item(int exposure) {
  return Item{"lab.photo", "develop", 1, Json(JsonObject{{"exposure", Json(exposure)}}), {}};
}

inline std::string photo_key(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "photo-%05d#develop", i);
  return name;
}

// A home folder with a linked device.
struct Home {
  testkit::TempDir dir;
  testkit::TestIssuer issuer;
  SigningKey key;
  SignedClaim cert;

  Home(uint8_t device, const testkit::ClaimSpec& spec)
      : key(testkit::test_key(device)), cert(issuer.issue(key.public_key(), spec)) {}
  Result<> write_device_files() const {
    auto secret = key.secret();
    HV_TRYV(write_file_atomic(dir.path() / "device.key",
                              std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()),
                              {.owner_only = true}));
    return write_file_atomic(dir.path() / "cert.json", write_signed_claim_pretty(cert));
  }
  fs::path projects() const { return dir.path() / "projects"; }
};

// Records `items` as a new version on the project's head and moves the head,
// as the app watcher does after reading the app.
inline Result<ObjectId> record_items(Project& project, const Hub& hub, const AppItems& items,
                                     std::string_view label) {
  const std::optional<ObjectId> head = read_head(project);
  TreeRoot old_root;
  if (head) old_root = HV_TRY(version_tree_root(HV_TRY(load_version(*project.store, *head))));
  std::vector<TreeEdit> edits;
  edits.reserve(items.size());
  for (const auto& [k, item] : items) edits.emplace_back(k, HV_TRY(store_item(*project.store, item)));
  const TreeRoot root = HV_TRY(update_tree(*project.store, old_root, edits));
  std::vector<ObjectId> parents;
  if (head) parents.push_back(*head);
  auto cert = hub.identity.certificate();
  const ObjectId version =
      HV_TRY(commit_version(*project.store, project.info, parents, root, label, *cert, hub.identity.key));
  HV_TRYV(write_head(project, version));
  HV_TRYV(project.store->flush());
  return version;
}

// The "sync" events a Hub sent, by head, with the time each was seen.
struct SyncEvents {
  struct Seen {
    Steady::time_point at;
    std::string how;
    uint64_t apply_ms = 0;
    uint64_t bytes = 0;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Seen> by_head;
  // "saved" events by their short head, with the time each was seen.
  std::map<std::string, Steady::time_point> saved;
  size_t online = 0;
  // The "tiles" events, in the order they came.
  std::vector<Json> tiles;

  void add(const Json& event) {
    const Steady::time_point at = Steady::now();
    const Json* kind = event.get("event");
    if (!kind || !kind->is_string()) return;
    std::lock_guard lock(mu);
    if (kind->as_string() == "teammate") {
      const Json* on = event.get("online");
      if (on && on->is_bool() && on->as_bool()) ++online;
    } else if (kind->as_string() == "sync") {
      const Json* head = event.get("head");
      if (!head || !head->is_string()) return;
      Seen seen{at, {}, 0, 0};
      if (const Json* how = event.get("how"); how && how->is_string()) seen.how = how->as_string();
      if (const Json* ms = event.get("apply_ms"); ms && ms->is_u64()) seen.apply_ms = ms->as_u64();
      if (const Json* bytes = event.get("bytes"); bytes && bytes->is_u64()) seen.bytes = bytes->as_u64();
      by_head.insert_or_assign(head->as_string(), seen);
    } else if (kind->as_string() == "saved") {
      const Json* head = event.get("head");
      if (!head || !head->is_string()) return;
      saved.insert_or_assign(head->as_string(), at);
    } else if (kind->as_string() == "tiles") {
      tiles.push_back(event);
    }
    cv.notify_all();
  }
  std::optional<Seen> wait_head(const std::string& head, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, limit, [&] { return by_head.contains(head); })) return std::nullopt;
    return by_head.at(head);
  }
  std::optional<Steady::time_point> wait_saved(const std::string& short_head, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, limit, [&] { return saved.contains(short_head); })) return std::nullopt;
    return saved.at(short_head);
  }
  std::vector<Json> take_tiles() {
    std::lock_guard lock(mu);
    return std::exchange(tiles, {});
  }
  bool wait_online(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return online >= n; });
  }
};

inline Task<> collect_events(BroadcastReceiver<Json> events, std::shared_ptr<SyncEvents> into) {
  bool open = true;
  while (open) {
    Received<Json> got = co_await events.recv();
    if (got.kind == Received<Json>::Kind::closed) open = false;
    if (got.kind == Received<Json>::Kind::value && got.value) into->add(*got.value);
  }
}

// UDP payload bytes an endpoint sent, to the relay and to anyone else.
struct SentBytes {
  std::atomic<uint64_t> to_relay{0};
  std::atomic<uint64_t> direct{0};
  std::atomic<uint64_t> datagrams{0};
  void reset() {
    to_relay = 0;
    direct = 0;
    datagrams = 0;
  }
  uint64_t total() const { return to_relay + direct; }
};

struct Daemon {
  Home home;
  std::shared_ptr<Hub> hub;
  std::shared_ptr<QuicTestHooks> hooks = std::make_shared<QuicTestHooks>();
  std::shared_ptr<SentBytes> sent = std::make_shared<SentBytes>();
  std::shared_ptr<PeerEndpoint> endpoint;
  std::shared_ptr<Router> router;
  std::shared_ptr<SyncEvents> events = std::make_shared<SyncEvents>();

  Daemon(uint8_t device, const testkit::ClaimSpec& spec) : home(device, spec) {}
  std::string device() const { return home.key.public_key().hex(); }
  std::shared_ptr<Project> project() const { return registered_projects(*hub).at(0); }
};

struct Pair {
  Runtime rt{4, 4};
  PeerAdmission admission;
  std::shared_ptr<RelayServer> relay;
  std::optional<RelayUrl> relay_url;
  Daemon ann{1, {}};
  Daemon bob{2, {.account = "bob", .name = "Bob", .device_label = "BOB-PC"}};
  // A second copy of Bob's folder, never on the network: the same pushes
  // are brought into it in-process.
  Daemon bob_local{2, {.account = "bob", .name = "Bob", .device_label = "BOB-PC"}};
  AppItems ann_items;  // what Ann's app shows
  // Given to both servers: the second chance of a device that is not a member yet.
  NewcomerAdmission admit_newcomer;
  std::string failure;
  bool stopped = false;
  // Ann's project's binding, and the one written into Bob's copies (none: Ann's).
  Binding binding;
  std::optional<Binding> bob_binding;
  // Media sides with the blob protocol; the projects' app tasks.
  bool media = false;
  bool app_tasks = false;

  ~Pair() { stop(); }

  // Ann's project of `items` photos (Bob a member), shown by her app: the
  // version that made the project, one that adds every photo, then
  // `versions` - 2 more that each change `per_version` of them.
  // The device files of the three homes, Ann's hub and her new live project
  // "P" (Bob a member, toy binding); none after a failure (recorded).
  std::optional<std::shared_ptr<Project>> new_ann_project() {
    for (Daemon* d : {&ann, &bob, &bob_local})
      if (auto wrote = d->home.write_device_files(); !wrote) {
        fail_with(wrote.error());
        return std::nullopt;
      }
    auto hub = load_projects(ann.home.dir.path());
    if (!hub) {
      fail_with(hub.error());
      return std::nullopt;
    }
    ann.hub = *hub;
    auto made = create_project_folder(ann.hub, "P", Binding{}, {{"bob", Member{Role::editor, {}}}}, "live");
    if (!made) {
      fail_with(made.error());
      return std::nullopt;
    }
    return *made;
  }

  bool make_ann_project(int items, int versions = 2, int per_version = 0) {
    auto made = new_ann_project();
    if (!made) return false;
    for (int i = 0; i < items; ++i) ann_items.insert_or_assign(photo_key(i), photo_item(i % 97));
    if (auto v = record_items(**made, *ann.hub, ann_items, "photos"); !v) return fail_with(v.error());
    for (int n = 2; n < versions; ++n) {
      AppItems some;
      for (int k = 0; k < per_version; ++k)
        some.insert_or_assign(photo_key((n * 37 + k * 499) % items), photo_item(100 + n));
      if (auto v = record_items(**made, *ann.hub, some, "edit"); !v) return fail_with(v.error());
      for (auto& [key, item] : some) ann_items.insert_or_assign(key, item);
    }
    if (auto wrote = write_app_items(**made, ann_items); !wrote) return fail_with(wrote.error());
    return true;
  }

  // A home with no project, as before a join.
  bool load_empty(Daemon& d) {
    auto hub = load_projects(d.home.dir.path());
    if (!hub) return fail_with(hub.error());
    d.hub = *hub;
    return true;
  }

  // Ann's project (Bob a member) made from what her app shows now, as
  // "create-project" makes it: bound to `binding` from the start.
  bool make_ann_app_project() {
    for (Daemon* d : {&ann, &bob, &bob_local})
      if (auto wrote = d->home.write_device_files(); !wrote) return fail_with(wrote.error());
    auto hub = load_projects(ann.home.dir.path());
    if (!hub) return fail_with(hub.error());
    ann.hub = *hub;
    auto made = create_project_folder(ann.hub, "P", binding, {{"bob", Member{Role::editor, {}}}}, "live");
    if (!made) return fail_with(made.error());
    return true;
  }

  // Ann's project (Bob a member) holding `items`, then bound to `binding`
  // without asking its app anything.
  bool make_ann_items_project(const AppItems& items) {
    auto made = new_ann_project();
    if (!made) return false;
    if (auto v = record_items(**made, *ann.hub, items, "items"); !v) return fail_with(v.error());
    ann_items = items;
    if (auto wrote = write_binding_file((*made)->folder, binding); !wrote) return fail_with(wrote.error());
    made->reset();
    ann.hub.reset();
    auto hub = load_projects(ann.home.dir.path());
    if (!hub) return fail_with(hub.error());
    ann.hub = *hub;
    return true;
  }

  // Ann's project, and a copy of its folder in each of Bob's homes.
  bool make_project(int items) {
    if (!make_ann_project(items)) return false;
    return copy_to_bob();
  }

  bool copy_to_bob() {
    const fs::path from = ann.project()->folder;
    for (Daemon* d : {&bob, &bob_local}) {
      const fs::path to = d->home.projects() / from.filename();
      fs::create_directories(to);
      fs::copy(from, to, fs::copy_options::recursive);
      if (bob_binding)
        if (auto wrote = write_binding_file(to, *bob_binding); !wrote) return fail_with(wrote.error());
      auto hub = load_projects(d->home.dir.path());
      if (!hub) return fail_with(hub.error());
      d->hub = *hub;
    }
    return true;
  }

  // Ann's project of `items` photos with a history of `versions` versions
  // (after the first two, each changes one photo; flushed once, so a long
  // history is quick to make), and a copy of its folder in each of Bob's homes.
  bool make_history_project(int items, int versions) {
    if (!make_ann_project(items)) return false;
    auto made = ann.project();
    const ObjectStore& store = *made->store;
    std::optional<ObjectId> head = read_head(*made);
    auto cert = ann.hub->identity.certificate();
    auto grew = [&]() -> Result<> {
      TreeRoot root = HV_TRY(version_tree_root(HV_TRY(load_version(store, *head))));
      for (int n = 2; n < versions; ++n) {
        const std::string key = photo_key((n * 7919) % items);
        const Item item = photo_item(-n);
        const std::vector<TreeEdit> edits{{key, HV_TRY(store_item(store, item))}};
        root = HV_TRY(update_tree(store, root, edits));
        head = HV_TRY(commit_version(store, made->info, {*head}, root, "edit", *cert, ann.hub->identity.key));
        ann_items.insert_or_assign(key, item);
      }
      HV_TRYV(write_head(*made, *head));
      HV_TRYV(store.flush());
      return write_app_items(*made, ann_items);
    };
    if (auto done = grew(); !done) return fail_with(done.error());
    return copy_to_bob();
  }

  // Relay, endpoints, routers and the run's watch tasks of Ann and Bob; with
  // `relayed` each endpoint drops what it sends to the other's port, so
  // only the relay carries it.
  bool start_daemons(bool relayed) {
    auto started = RelayServer::start(rt.executor(), RelayServerConfig{});
    if (!started) return fail_with(started.error());
    relay = *started;
    auto url = parse_relay_url(relay->url());
    if (!url) return fail_with(url.error());
    relay_url = *url;
    for (Daemon* d : {&ann, &bob}) {
      QuicEndpointConfig cfg;
      cfg.secret_key = SecretKey::from_seed(d->home.key.secret());
      cfg.alpns = {std::string(kSyncAlpn)};
      if (media) cfg.alpns.emplace_back(kBlobAlpn);
      cfg.transport = transport_config_from_env();
      cfg.relay = relay_url;
      cfg.bind = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
      cfg.direct_timeout = std::chrono::milliseconds(300);
      d->hooks->on_send = [sent = d->sent, relay_at = relay->local_endpoint()](
                              BytesView datagram, const asio::ip::udp::endpoint& to) {
        (to == relay_at ? sent->to_relay : sent->direct) += datagram.size();
        ++sent->datagrams;
      };
      cfg.hooks = d->hooks;
      auto bound = bind_quic_endpoint(rt.executor(), std::move(cfg));
      if (!bound) return fail_with(bound.error());
      d->endpoint = *bound;
    }
    if (relayed) {
      ann.hooks->block_port = bob.endpoint->local_addrs().at(0).port();
      bob.hooks->block_port = ann.endpoint->local_addrs().at(0).port();
    }
    for (Daemon* d : {&ann, &bob}) {
      if (!rt.block_on(d->endpoint->online(deadline_in(std::chrono::seconds(5)))))
        return fail_with(Error("endpoint did not reach the relay"));
      d->hub->endpoint.set(d->endpoint);
      SyncServerEnv server;
      server.admission = &admission;
      server.admit_newcomer = admit_newcomer;
      server.serve_media = answer_media_request;
      d->router = Router::create(d->endpoint);
      d->router->accept(std::string(kSyncAlpn), sync_protocol_handler(d->hub, server));
      if (media) {
        auto opened = start_media(d->home.dir.path());
        if (!opened) return fail_with(opened.error());
        d->hub->media.set(*opened);
        BlobProtocolOptions blob_opts;
        blob_opts.blocking = rt.blocking_pool().get_executor();
        d->router->accept(std::string(kBlobAlpn),
                          make_blob_protocol_handler((*opened)->store, spawn_media_server(d->hub, rt.executor()),
                                                     blob_opts));
        for (const auto& p : registered_projects(*d->hub)) {
          attach_node_service(*p, *opened);
          set_media_service(d->hub, p);
        }
      }
      d->router->spawn();
      WatchEnv env;
      env.blocking = &rt.blocking_pool();
      AppTaskParts parts;
      parts.watch_teammate_task = make_watch_teammate_task(std::move(env));
      install_app_tasks(*d->hub, rt.executor(), rt.blocking_pool(), std::move(parts));
      rt.spawn(collect_events(d->hub->node_events.subscribe(), d->events));
      if (app_tasks)
        for (const auto& p : registered_projects(*d->hub)) start_app_tasks(d->hub, p);
    }
    return true;
  }

  bool start(bool relayed) {
    if (!start_daemons(relayed)) return false;
    // Bob watches Ann; Ann's admission of Bob watches him back.
    watch_teammate(bob.hub, bob.project(), ann.device());
    if (!bob.events->wait_online(1, std::chrono::seconds(20))) return fail_with(Error("Bob never came online"));
    if (!ann.events->wait_online(1, std::chrono::seconds(20))) return fail_with(Error("Ann never watched Bob"));
    return true;
  }

  void stop() {
    if (stopped) return;
    stopped = true;
    for (Daemon* d : {&ann, &bob}) {
      if (!d->hub) continue;
      for (const auto& p : registered_projects(*d->hub)) {
        p->left = true;
        p->watch_restarts.with([](auto& map) {
          for (auto& [id, n] : map) n->wake_waiting();
        });
      }
    }
    for (Daemon* d : {&ann, &bob}) {
      if (!d->hub) continue;
      for (const auto& p : registered_projects(*d->hub)) {
        const Steady::time_point until = Steady::now() + std::chrono::seconds(10);
        while (!p->watched.get().empty() && Steady::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (d->router) d->router->shutdown();
      d->hub->node_events.close();
    }
    if (relay) relay->stop();
    rt.shutdown();
  }

  bool fail_with(const Error& e) {
    failure = e.long_form();
    return false;
  }
};

}  // namespace holvan::syncbench
