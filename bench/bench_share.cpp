// Sharing against the stand-in service served over HTTP on loopback.
//
// BM_MembersSyncPass: one members-synchronisation pass over 100 shared
// approval projects this account owns, each with one active editor already
// in its members log, so the pass has nothing to change; next to it, the
// bare signed GETs of the same 100 members lists through one service client.
// pass_ms and bare_ms are the medians of kRounds rounds (each round one pass
// and one set of bare requests, in turn); ratio is pass_ms / bare_ms (goal:
// 1.5 at most). replay_all_ms is one replay of every project's members log
// (the pass makes two per project). Counters are milliseconds unless named
// otherwise.
//
// BM_JoinShared / BM_JoinGenesisMember: Bob's join of Ann's approval project
// of 1,000 photos over loopback QUIC, in one process with the service. A
// newcomer's "join-shared" (the project list, the acceptance, the members
// and devices lists, then the join, which Ann's daemon admits only after
// asking the service who is on the project and signing him into the members
// log) next to a genesis member's plain join of a project that is the same
// but for Bob's genesis seat. join_ms runs from the call until it returns;
// service_requests counts the requests both daemons sent meanwhile.
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "apps/create_project.hpp"
#include "node/own_ref.hpp"
#include "approve/review_hooks.hpp"
#include "fake_vnt.hpp"
#include "share/members_line.hpp"
#include "share/members_sync.hpp"
#include "share/newcomer.hpp"
#include "share/service_link.hpp"
#include "share/share_env.hpp"
#include "share/sharing.hpp"
#include "sync/join.hpp"
#include "sync_bench_fixture.hpp"

using namespace holvan;
using namespace holvan::syncbench;
using namespace std::chrono_literals;

namespace {

constexpr int kProjects = 100;
constexpr int kRounds = 15;
constexpr std::string_view kMembersPath = "/api/holvan/projects/members";

double ms_between(Steady::time_point a, Steady::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The stand-in on a loopback port, and the daemon's service client pointed at it.
struct Service {
  fake_vnt::FakeVntServer server;
  bool start() {
    if (!server.start()) return false;
    ::setenv("HOLVAN_VNT_URL", server.base_url().c_str(), 1);
    return true;
  }
  fake_vnt::FakeVnt& vnt() { return server.vnt(); }
  void link(const Home& home, const testkit::ClaimSpec& spec) {
    vnt().link_device(home.key.public_key().hex(), spec.account, spec.name, spec.device_label);
  }
};

void install_env(Hub& hub, Runtime& rt) {
  ShareEnv env;
  env.blocking = &rt.blocking_pool();
  env.review = run_review_hooks();
  install_share_env(hub, std::move(env));
}

struct SyncPassSetup {
  Runtime rt{2, 4};
  Service service;
  const testkit::ClaimSpec spec{};
  Home home{1, spec};
  std::shared_ptr<Hub> hub;
  std::vector<std::string> service_ids;
  std::string failure;

  bool fail_with(const Error& e) {
    failure = e.long_form();
    return false;
  }

  // 100 shared projects, each with Bob active on the service, and a first
  // pass that signs him into every members log.
  bool make() {
    if (!service.start()) return fail_with(Error("the stand-in did not start"));
    service.link(home, spec);
    if (auto wrote = home.write_device_files(); !wrote) return fail_with(wrote.error());
    auto loaded = load_projects(home.dir.path());
    if (!loaded) return fail_with(loaded.error());
    hub = *loaded;
    install_env(*hub, rt);
    for (int i = 0; i < kProjects; ++i) {
      auto made = create_project_folder(hub, "P" + std::to_string(i), Binding{}, {}, "approve");
      if (!made) return fail_with(made.error());
      auto shared = share_project(*hub, **made);
      if (!shared) return fail_with(shared.error());
      const std::string id = shared->get("shared")->as_string();
      if (auto invited = service.vnt().invite_user(id, "bob", "editor", true); !invited)
        return fail_with(Error("the invitation was refused"));
      service_ids.push_back(id);
    }
    rt.block_on(members_sync_pass(hub));
    for (const auto& project : registered_projects(*hub))
      if (!is_member(current_members(*project), "bob")) return fail_with(Error("the first pass did not add Bob"));
    return true;
  }
};

void BM_MembersSyncPass(benchmark::State& state) {
  SyncPassSetup setup;
  if (!setup.make()) {
    state.SkipWithError(setup.failure.c_str());
    return;
  }
  auto client = make_service_client(setup.home.dir.path());
  if (!client) {
    state.SkipWithError(client.error().long_form().c_str());
    return;
  }
  std::vector<ServiceRequest> gets;
  for (const std::string& id : setup.service_ids)
    gets.push_back(ServiceRequest{"GET", *service_url_with_id(kMembersPath, "project_id", id), std::nullopt});
  fake_vnt::FakeVnt& vnt = setup.service.vnt();
  const std::string device = setup.home.key.public_key().hex();

  std::vector<double> pass, bare;
  std::string failure;
  for (auto _ : state) {
    for (int round = 0; round < kRounds && failure.empty(); ++round) {
      const size_t asked = vnt.count_requests(std::string(kMembersPath), device);
      const Steady::time_point t0 = Steady::now();
      setup.rt.block_on(members_sync_pass(setup.hub));
      const Steady::time_point t1 = Steady::now();
      if (vnt.count_requests(std::string(kMembersPath), device) != asked + kProjects) failure = "a project was not asked about";
      for (const ServiceRequest& get : gets) {
        auto reply = send_signed_request(*client, setup.home.key, get);
        if (!reply || reply->status != 200) failure = "a bare request failed";
      }
      const Steady::time_point t2 = Steady::now();
      pass.push_back(ms_between(t0, t1));
      bare.push_back(ms_between(t1, t2));
    }
  }
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  // Nothing to change: every link still names Bob alone as taken from the service.
  for (const auto& project : registered_projects(*setup.hub)) {
    const std::optional<Link> link = read_project_link(project->folder);
    if (!link || link->synced != std::set<std::string>{"bob"}) {
      state.SkipWithError("a link changed");
      return;
    }
  }
  // What the pass adds to the requests: each project's members log is
  // replayed (signatures checked) by the pass and again by the fetch.
  std::vector<double> replay;
  for (int round = 0; round < kRounds; ++round) {
    const Steady::time_point t0 = Steady::now();
    for (const auto& project : registered_projects(*setup.hub)) benchmark::DoNotOptimize(current_members(*project));
    replay.push_back(ms_between(t0, Steady::now()));
  }
  auto& c = state.counters;
  c["projects"] = kProjects;
  c["replay_all_ms"] = median(replay);
  c["pass_ms"] = median(pass);
  c["bare_ms"] = median(bare);
  c["pass_ms_min"] = *std::min_element(pass.begin(), pass.end());
  c["bare_ms_min"] = *std::min_element(bare.begin(), bare.end());
  c["ratio"] = c["pass_ms"] / c["bare_ms"];
}
BENCHMARK(BM_MembersSyncPass)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kJoinItems = 1'000;

// Ann's approval project of photos (Bob in its genesis when `bob_in_genesis`),
// Bob's empty home, both daemons on the network with the newcomer admission.
struct JoinSetup {
  Pair pair;
  Service service;
  std::shared_ptr<Project> project;

  bool make(bool bob_in_genesis) {
    if (!service.start()) return pair.fail_with(Error("the stand-in did not start"));
    service.link(pair.ann.home, {});
    service.link(pair.bob.home, {.account = "bob", .name = "Bob", .device_label = "BOB-PC"});
    for (Daemon* d : {&pair.ann, &pair.bob})
      if (auto wrote = d->home.write_device_files(); !wrote) return pair.fail_with(wrote.error());
    auto hub = load_projects(pair.ann.home.dir.path());
    if (!hub) return pair.fail_with(hub.error());
    pair.ann.hub = *hub;
    std::map<std::string, Member> members;
    if (bob_in_genesis) members.emplace("bob", Member{Role::editor, {}});
    auto made = create_project_folder(pair.ann.hub, "P", Binding{}, std::move(members), "approve");
    if (!made) return pair.fail_with(made.error());
    project = *made;
    for (int i = 0; i < kJoinItems; ++i) pair.ann_items.insert_or_assign(photo_key(i), photo_item(i % 97));
    if (auto v = record_items(*project, *pair.ann.hub, pair.ann_items, "photos"); !v) return pair.fail_with(v.error());
    if (auto wrote = write_app_items(*project, pair.ann_items); !wrote) return pair.fail_with(wrote.error());
    if (!pair.load_empty(pair.bob)) return false;
    for (Daemon* d : {&pair.ann, &pair.bob}) install_env(*d->hub, pair.rt);
    pair.admit_newcomer = admit_newcomer;
    return pair.start_daemons(false);
  }
};

template <typename Join>
void run_join(benchmark::State& state, JoinSetup& setup, Join join) {
  fake_vnt::FakeVnt& vnt = setup.service.vnt();
  std::string failure;
  double join_ms = 0;
  size_t requests = 0;
  for (auto _ : state) {
    const size_t before = vnt.count_requests("/api/holvan/");
    const Steady::time_point t0 = Steady::now();
    auto joined = join();
    const Steady::time_point t1 = Steady::now();
    requests = vnt.count_requests("/api/holvan/") - before;
    join_ms = ms_between(t0, t1);
    if (!joined) failure = joined.error().long_form();
  }
  if (failure.empty() && registered_projects(*setup.pair.bob.hub).size() != 1) failure = "Bob has no project";
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  state.counters["join_ms"] = join_ms;
  state.counters["service_requests"] = static_cast<double>(requests);
}

void BM_JoinShared(benchmark::State& state) {
  JoinSetup setup;
  if (!setup.make(false)) {
    state.SkipWithError(setup.pair.failure.c_str());
    return;
  }
  auto shared = share_project(*setup.pair.ann.hub, *setup.project);
  if (!shared) {
    state.SkipWithError(shared.error().long_form().c_str());
    return;
  }
  const std::string service_id = shared->get("shared")->as_string();
  if (!setup.service.vnt().invite_user(service_id, "bob", "editor", false)) {
    state.SkipWithError("the invitation was refused");
    return;
  }
  Pair& pair = setup.pair;
  run_join(state, setup, [&] {
    auto joined = asio::co_spawn(pair.rt.executor(), join_shared_project(pair.bob.hub, service_id, Binding{}),
                                 asio::use_future);
    return joined.get();
  });
}
BENCHMARK(BM_JoinShared)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JoinGenesisMember(benchmark::State& state) {
  JoinSetup setup;
  if (!setup.make(true)) {
    state.SkipWithError(setup.pair.failure.c_str());
    return;
  }
  Pair& pair = setup.pair;
  const std::string project = setup.project->id().hex();
  run_join(state, setup, [&] {
    auto joined = asio::co_spawn(pair.rt.executor(), join_project(pair.bob.hub, project, pair.ann.device(), Binding{}),
                                 asio::use_future);
    return joined.get();
  });
}
BENCHMARK(BM_JoinGenesisMember)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
