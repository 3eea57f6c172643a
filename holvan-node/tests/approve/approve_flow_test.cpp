// Approval flows between daemons: Ann owns the project, Bo and Dee are
// members and Cy approves (Ann made him an approver). Each runs a daemon of
// its own on one memory network with the run's review hooks, the members
// watching Ann and Ann watching them back. Edits go through "set" on each
// toy window, the review operations through the local API; what each daemon
// then shows is read back: answers, refs, heads, windows, reports, events.
#include <gtest/gtest.h>

#include <thread>

#include "api/api_node.hpp"
#include "approve/approval.hpp"
#include "approve/follow_main.hpp"
#include "approve/member_changes.hpp"
#include "apps/create_project.hpp"
#include "node/own_ref.hpp"
#include "node/sync_sets.hpp"
#include "node/work_tests.hpp"
#include "node/folder_files.hpp"
#include "node/project_folder.hpp"
#include "sync/daemon_mesh.hpp"
#include "tree.hpp"
#include "workflow.hpp"

using namespace holvan;
using namespace holvan::nodetest;
using namespace std::chrono_literals;

namespace {

Json parsed(std::string_view text) {
  auto json = parse_json(text);
  EXPECT_TRUE(json) << text;
  return json ? *json : Json(nullptr);
}

struct ApproveFlow : ::testing::Test {
  Lines logs;  // first: it outlives every task that logs
  Runtime rt{2, 6};
  MemoryNetwork net{rt.executor(), 400ms};
  ManualTaskClock clock;
  PeerAdmission admission;
  Daemon ann{1, {}};
  Daemon bo{5, {.account = "bo", .name = "Bo", .device_label = "BO-PC"}};
  Daemon cy{6, {.account = "cy", .name = "Cy", .device_label = "CY-PC"}};
  Daemon dee{8, {.account = "dee", .name = "Dee", .device_label = "DEE-PC"}};
  ObjectId base;  // main's first version: p1 to p4 at exposure 1

  ~ApproveFlow() override { EXPECT_TRUE(end_watchers({&ann, &bo, &cy, &dee}, clock)) << logs.dump(); }

  // Ann's approval project with Bo, Cy and Dee, Cy an approver; each home
  // gets its folder as a join leaves it. The members watch Ann (she watches
  // back); her first "set" records her window as main's first version, and
  // every member's window follows it.
  void make_project() {
    ann.hub = ann.home.load();
    const Member editor{Role::editor, {}};
    auto made = create_project_folder(ann.hub, "P", Binding{}, {{"bo", editor}, {"cy", editor}, {"dee", editor}},
                                      "approve");
    ASSERT_TRUE(made) << made.error().long_form();
    auto cy_approves =
        rt.block_on(apply_member_changes({MemberOpSet{"cy", Role::editor, {}, true}}, ann.hub, *made, ReviewHooks{}));
    ASSERT_TRUE(cy_approves) << cy_approves.error().long_form();
    for (Daemon* d : {&bo, &cy, &dee}) {
      const fs::path to = d->home.projects() / (*made)->folder.filename();
      fs::create_directories(to);
      fs::copy((*made)->folder, to, fs::copy_options::recursive);
      d->hub = d->home.load();
    }
    for (Daemon* d : {&ann, &bo, &cy, &dee}) start_daemon(*d, rt, net, clock, admission);
    for (Daemon* d : {&bo, &cy, &dee}) watch_teammate(d->hub, d->project(), ann.device());
    ASSERT_TRUE(until([&] {
      for (Daemon* d : {&bo, &cy, &dee})
        if (!ann.project()->connected_teammates.get().contains(d->device()) ||
            !d->project()->connected_teammates.get().contains(ann.device()))
          return false;
      return true;
    })) << logs.dump();

    ASSERT_TRUE(write_app_items(*ann.project(), {{"p1#develop", photo(1)},
                                                 {"p2#develop", photo(1)},
                                                 {"p3#develop", photo(1)},
                                                 {"p4#develop", photo(1)}}));
    base = set(ann, "p1#develop", 1);
    ASSERT_EQ(ref(ann, "main"), base);
    for (Daemon* d : {&bo, &cy, &dee}) {
      ASSERT_TRUE(until([&] { return read_head(*d->project()) == base; })) << d->device() << "\n" << logs.dump();
      EXPECT_EQ(exposures(*d), exposures(ann));
    }
  }

  template <typename F>
  bool until(F f) {
    return holvan::testing::eventually(std::move(f), 30s);
  }
  // The same while the clock moves in small steps: after a lost link the
  // dials and the pauses between sessions run on it, and a handshake has
  // 5 s of it.
  template <typename F>
  bool until_stepping(F f) {
    return holvan::testing::eventually(
        [&] {
          if (f()) return true;
          clock.advance(50);
          std::this_thread::sleep_for(5ms);
          return false;
        },
        60s);
  }

  // The two daemons stop reaching each other; their sessions end at once.
  void apart(Daemon& a, Daemon& b) {
    net.set_link(a.endpoint->id(), b.endpoint->id(), LinkMode::dropped);
    ASSERT_TRUE(until([&] {
      return !a.project()->connected_teammates.get().contains(b.device()) &&
             !b.project()->connected_teammates.get().contains(a.device());
    }));
  }
  // Back in reach: each one's watcher of the other starts again (the waits
  // that follow move the clock).
  void rejoin(Daemon& a, Daemon& b) {
    net.set_link(a.endpoint->id(), b.endpoint->id(), LinkMode::up);
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}})
      from->project()->watch_restarts.with([&](auto& map) {
        if (auto it = map.find(to->device()); it != map.end()) it->second->wake_waiting();
      });
  }

  Json ask(Daemon& d, Json request) {
    request.as_object().insert_or_assign("project", Json(d.project()->id().hex()));
    auto api = std::make_shared<HubApiService>(d.hub, rt.blocking_pool());
    return rt.block_on(api->answer(std::move(request)));
  }
  Json ask(Daemon& d, const char* text) { return ask(d, parsed(text)); }
  // The result of an answer that must be ok.
  template <typename R>
  Json result(Daemon& d, R&& request) {
    const Json answer = ask(d, std::forward<R>(request));
    const Json* ok = answer.get("ok");
    EXPECT_TRUE(ok && ok->is_bool() && ok->as_bool()) << write_json(answer);
    const Json* r = answer.get("result");
    return r ? *r : Json(nullptr);
  }
  static std::string error(std::string_view text) { return R"({"error":")" + std::string(text) + R"(","ok":false})"; }

  // `d` sets a photo's exposure in its window: recorded, its own ref signed, the head sent. Gives the head.
  ObjectId set(Daemon& d, std::string_view key, int exposure) {
    result(d, Json(JsonObject{{"field", Json("exposure")},
                              {"key", Json(std::string(key))},
                              {"op", Json("set")},
                              {"value", Json(exposure)}}));
    const std::optional<ObjectId> head = read_head(*d.project());
    EXPECT_TRUE(head);
    return head.value_or(ObjectId{});
  }

  static std::optional<ObjectId> ref(const Daemon& d, const std::string& name) {
    auto refs = checked_refs(*d.project());
    EXPECT_TRUE(refs) << refs.error().long_form();
    return refs ? ref_hash(refs->table, name) : std::nullopt;
  }
  static std::vector<ObjectId> crossed(const Daemon& d) {
    auto refs = checked_refs(*d.project());
    return refs ? refs->crossed : std::vector<ObjectId>{};
  }
  Json report(Daemon& d) { return result(d, R"({"op":"review"})"); }
  Json mine(Daemon& d) { return field(report(d), "mine"); }

  // A member of an object, an element of an array, the length of an array:
  // null or 0 when not there, so that a wrong answer fails the check only.
  static Json field(const Json& json, std::string_view key) {
    const Json* value = json.is_object() ? json.get(key) : nullptr;
    return value ? *value : Json(nullptr);
  }
  static Json element(const Json& json, size_t i) {
    return json.is_array() && i < json.as_array().size() ? json.as_array()[i] : Json(nullptr);
  }
  static size_t length(const Json& json) { return json.is_array() ? json.as_array().size() : 0; }
  Json pending(Daemon& d) { return field(result(d, R"({"op":"pending"})"), "pending"); }

  // Each photo's exposure as the window shows it; clash records by name with -1.
  static std::map<std::string, int64_t> exposures(const Daemon& d) {
    std::map<std::string, int64_t> out;
    auto items = read_app_items(*d.project());
    EXPECT_TRUE(items) << items.error().long_form();
    if (items)
      for (const auto& [key, item] : *items) {
        const Json* e = item.state.get("exposure");
        out[key] = e && e->is_u64() ? static_cast<int64_t>(e->as_u64()) : -1;
      }
    return out;
  }
  // The same of a version's tree.
  static std::map<std::string, int64_t> exposures_at(const Daemon& d, const ObjectId& version) {
    std::map<std::string, int64_t> out;
    const ObjectStore& store = *d.project()->store;
    auto root = load_version_at(*d.project(), version);
    EXPECT_TRUE(root) << root.error().long_form();
    auto tree = read_tree(store, root ? *root : TreeRoot{});
    EXPECT_TRUE(tree) << tree.error().long_form();
    if (tree)
      for (const auto& [key, id] : *tree) {
        auto item = load_item(store, id);
        const Json* e = item ? item->state.get("exposure") : nullptr;
        out[key] = e && e->is_u64() ? static_cast<int64_t>(e->as_u64()) : -1;
      }
    return out;
  }
  static std::map<std::string, int64_t> photos(std::initializer_list<int64_t> p1_to_p4) {
    std::map<std::string, int64_t> out;
    int n = 1;
    for (int64_t e : p1_to_p4) out["p" + std::to_string(n++) + "#develop"] = e;
    return out;
  }
  static Version version(const Daemon& d, const ObjectId& id) {
    auto v = load_version(*d.project()->store, id);
    EXPECT_TRUE(v) << v.error().long_form();
    return v ? *v : Version{};
  }
  static std::vector<std::string> parents(const Daemon& d, const ObjectId& id) { return version(d, id).v.body.parents; }

  // The events of `kind` the receiver holds.
  static std::vector<Json> taken(BroadcastReceiver<Json>& events, std::string_view kind) {
    std::vector<Json> out;
    for (auto got = events.try_recv(); got.kind != Received<Json>::Kind::closed && got.kind != Received<Json>::Kind::empty;
         got = events.try_recv())
      if (got.kind == Received<Json>::Kind::value && got.value->get("event") &&
          got.value->get("event")->as_string() == kind)
        out.push_back(*got.value);
    return out;
  }
};

// Bo's edit waits in Ann's report; she approves it while Bo is out of reach,
// her window follows at once, and his follows when he is back.
TEST_F(ApproveFlow, AnApprovedEditGoesIntoMainAndTheMembersWindowFollows) {
  ASSERT_NO_FATAL_FAILURE(make_project());
  auto anns = ann.project();
  const ObjectId b1 = set(bo, "p1#develop", 2);
  ASSERT_EQ(ref(bo, "branch/bo"), b1);
  ASSERT_TRUE(until([&] { return ref(ann, "branch/bo") == b1; }));
  const Json waiting = pending(ann);
  ASSERT_EQ(length(waiting), 1u) << write_json(waiting);
  EXPECT_EQ(field(element(waiting, 0), "version"), Json(b1.hex()));
  EXPECT_EQ(write_json(field(element(waiting, 0), "keys")), R"(["p1#develop"])");
  EXPECT_EQ(write_json(mine(bo)),
            R"({"photos":1,"state":"waiting","summary":"changed 1 photo","version":")" + b1.hex() + R"("})");

  // Bo is out of reach while Ann edits another photo and approves his work.
  ASSERT_NO_FATAL_FAILURE(apart(ann, bo));
  const ObjectId m1 = set(ann, "p2#develop", 7);
  auto events = ann.hub->node_events.subscribe();
  const Json approved = result(ann, R"({"op":"approve","member":"Bo"})");
  const std::optional<ObjectId> a = ref(ann, "main");
  ASSERT_TRUE(a);
  EXPECT_EQ(parents(ann, *a), (std::vector<std::string>{m1.hex(), b1.hex()}));
  EXPECT_EQ(write_json(approved), R"({"approved":")" + b1.hex() + R"(","clashes_decided":0,"main":")" + a->hex() +
                                      R"(","member":"bo","photos":1})");
  // Ann's window follows her main at once, and says so.
  EXPECT_EQ(read_head(*anns), a);
  EXPECT_EQ(exposures(ann), photos({2, 7, 1, 1}));
  std::vector<Json> synced = taken(events, "synced");
  ASSERT_EQ(synced.size(), 1u);
  ASSERT_TRUE(field(synced[0], "now_ms").is_u64());
  synced[0].as_object().erase("now_ms");
  EXPECT_EQ(write_json(synced[0]), R"({"clashes":0,"event":"synced","from":"Bo","head":")" + a->short_hex() +
                                       R"(","how":"approved","photos":1,"project":")" + anns->id().hex() + R"("})");
  EXPECT_EQ(pending(ann), Json::array());

  // Back in reach: Bo's watcher brings main in, his own edit and Ann's with it.
  const uint64_t followed = bo.review->follow_main.load();
  auto bo_events = bo.hub->node_events.subscribe();
  rejoin(ann, bo);
  ASSERT_TRUE(until_stepping([&] { return read_head(*bo.project()) == a; })) << logs.dump();
  EXPECT_GT(bo.review->follow_main.load(), followed);
  EXPECT_EQ(exposures(bo), photos({2, 7, 1, 1}));
  EXPECT_EQ(ref(bo, "branch/bo"), b1) << "a member sitting on main publishes nothing";
  EXPECT_EQ(write_json(mine(bo)),
            R"({"photos":0,"state":"approved","summary":"changed 0 photos","version":")" + b1.hex() + R"("})");
  std::vector<Json> sync;
  ASSERT_TRUE(until([&] {
    for (Json& event : taken(bo_events, "sync")) sync.push_back(std::move(event));
    return !sync.empty();
  }));
  EXPECT_EQ(sync.size(), 1u);
  for (const char* key : {"apply_ms", "bytes", "now_ms", "sent_ms"}) sync[0].as_object().erase(key);
  EXPECT_EQ(write_json(sync[0]), R"({"clashes":0,"event":"sync","from":"Ann","head":")" + a->hex() +
                                     R"(","how":"fast-forward","photos":1,"project":")" + anns->id().hex() + R"("})");
}

// Bo's daemon stored Ann's update of main and what it names, then ended
// before it moved his head (a crash between the two): nothing is new to
// him after that, so no push brings it again. His next session with Ann
// follows main all the same.
TEST_F(ApproveFlow, AMainStoredButNotFollowedIsFollowedByTheNextSession) {
  ASSERT_NO_FATAL_FAILURE(make_project());
  const ObjectId b1 = set(bo, "p1#develop", 2);
  ASSERT_TRUE(until([&] { return ref(ann, "branch/bo") == b1; }));
  ASSERT_NO_FATAL_FAILURE(apart(ann, bo));
  result(ann, R"({"op":"approve","member":"Bo"})");
  const std::optional<ObjectId> a = ref(ann, "main");
  ASSERT_TRUE(a && *a != base);

  // What a push to Bo would have stored: every object of Ann's history, her
  // ref updates and members-log entries, listed in his sync sets.
  const ObjectStore& hers = *ann.project()->store;
  const ObjectStore& his = *bo.project()->store;
  auto copy = [&](const ObjectId& id) {
    auto bytes = hers.get(id);
    ASSERT_TRUE(bytes) << bytes.error().long_form();
    ASSERT_TRUE(his.put_checked(id, BytesView(*bytes)));
  };
  auto history = version_history(hers, {*a});
  ASSERT_TRUE(history) << history.error().long_form();
  for (const LoadedVersion& v : *history) {
    copy(v.id);
    std::vector<ObjectId> nodes;
    ASSERT_TRUE(collect_missing_nodes(hers, *version_tree_root(v.version), std::nullopt, nodes));
    for (const ObjectId& id : nodes) copy(id);
  }
  const std::set<ObjectId> refs = ann.project()->sync.ref_ids.get(), members = ann.project()->sync.member_ids.get();
  for (const std::set<ObjectId>* ids : {&refs, &members})
    for (const ObjectId& id : *ids) copy(id);
  ASSERT_TRUE(his.flush());
  auto saved = save_refs_and_members(*bo.project(), std::vector<ObjectId>(refs.begin(), refs.end()),
                                     std::vector<ObjectId>(members.begin(), members.end()));
  ASSERT_TRUE(saved) << saved.error().long_form();
  ASSERT_EQ(ref(bo, "main"), a);
  ASSERT_EQ(read_head(*bo.project()), b1);

  rejoin(ann, bo);
  ASSERT_TRUE(until_stepping([&] { return read_head(*bo.project()) == a; }))
      << "Bo's head " << read_head(*bo.project())->short_hex() << "\n" << logs.dump();
  EXPECT_EQ(exposures(bo), exposures(ann));
}

// Ann and Bo change the same three settings while apart. Bo's daemon merges
// her main into his branch, keeping clash records; where the merge's fixed
// rule (the greater value) took her values, his own go back on top. Ann
// then approves his branch deciding each carried clash: p1 for main by its
// key base's choice, p2 for Bo by its full key's choice, p3 for main by
// "prefer"; main's values come back on top of the approval.
struct CarriedClash {
  int ann;
  int bo;
  bool kept;  // whether Bo's daemon commits his values over the merge
};
struct CarriedClashes : ApproveFlow, ::testing::WithParamInterface<CarriedClash> {};

TEST_P(CarriedClashes, AreDecidedByChoicesAndPrefer) {
  const CarriedClash c = GetParam();
  ASSERT_NO_FATAL_FAILURE(make_project());
  auto anns = ann.project();
  auto bos = bo.project();
  ASSERT_NO_FATAL_FAILURE(apart(ann, bo));
  for (const char* key : {"p1#develop", "p2#develop", "p3#develop"}) {
    set(ann, key, c.ann);
    set(bo, key, c.bo);
  }
  const ObjectId m1 = *read_head(*anns);
  const ObjectId b3 = *read_head(*bos);
  rejoin(ann, bo);
  ASSERT_TRUE(until_stepping([&] {
    const std::optional<ObjectId> head = read_head(*bos);
    return head && *head != b3 && ref(ann, "branch/bo") == head;
  })) << logs.dump();

  // Bo's branch: the merge of main, then his values kept on top of it when the merge lost them.
  const ObjectId branch = *read_head(*bos);
  const Version top = version(bo, branch);
  EXPECT_EQ(top.cert.body.account, "bo");
  ObjectId merge = branch;
  if (c.kept) {
    EXPECT_EQ(top.v.body.message, kKeptOwnValuesMessage);
    ASSERT_EQ(top.v.body.parents.size(), 1u);
    merge = *parse_object_id(top.v.body.parents[0]);
    EXPECT_EQ(exposures_at(bo, merge).at("p1#develop"), c.ann);
  } else {
    EXPECT_EQ(top.v.body.message, "Merged with 3 clash(es) kept for review");
  }
  EXPECT_EQ(parents(bo, merge), (std::vector<std::string>{b3.hex(), m1.hex()}));
  std::map<std::string, int64_t> with_clashes = exposures_at(bo, branch);
  size_t records = 0;
  for (auto it = with_clashes.begin(); it != with_clashes.end();)
    if (it->first.starts_with("holvan/conflict/")) {
      ++records;
      it = with_clashes.erase(it);
    } else {
      ++it;
    }
  EXPECT_EQ(records, 3u);
  EXPECT_EQ(with_clashes, photos({c.bo, c.bo, c.bo, 1}));
  EXPECT_EQ(exposures(bo), photos({c.bo, c.bo, c.bo, 1})) << "a window holds no clash record";
  const Json waiting = pending(ann);
  ASSERT_EQ(length(waiting), 1u) << write_json(waiting);
  EXPECT_EQ(field(element(waiting, 0), "version"), Json(branch.hex()));
  EXPECT_EQ(length(field(element(waiting, 0), "clashes")), 3u) << write_json(waiting);

  auto events = ann.hub->node_events.subscribe();
  const Json approved =
      result(ann, R"({"op":"approve","member":"bo","choices":{"p1":"main","p2#develop":"bo"},"prefer":"main"})");
  const std::optional<ObjectId> m = ref(ann, "main");
  ASSERT_TRUE(m);
  EXPECT_EQ(write_json(approved), R"({"approved":")" + branch.hex() + R"(","clashes_decided":3,"main":")" +
                                      m->hex() + R"(","member":"bo","photos":1})");
  const Version decided = version(ann, *m);
  EXPECT_EQ(decided.v.body.message, kKeptMainMessage);
  ASSERT_EQ(decided.v.body.parents.size(), 1u);
  const ObjectId approval = *parse_object_id(decided.v.body.parents[0]);
  EXPECT_EQ(version(ann, approval).v.body.message, "Approved");
  EXPECT_EQ(parents(ann, approval), (std::vector<std::string>{m1.hex(), branch.hex()}));
  EXPECT_EQ(exposures_at(ann, approval), photos({c.bo, c.bo, c.bo, 1})) << "the approval takes Bo's tree, no clash record";
  const std::map<std::string, int64_t> decided_values = photos({c.ann, c.bo, c.ann, 1});
  EXPECT_EQ(exposures_at(ann, *m), decided_values);
  EXPECT_EQ(read_head(*anns), m);
  EXPECT_EQ(exposures(ann), decided_values);
  const std::vector<Json> synced = taken(events, "synced");
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_EQ(field(synced[0], "photos"), Json(1)) << write_json(synced[0]);

  // Bo's window follows the decided main, and his work counts as approved.
  ASSERT_TRUE(until([&] { return read_head(*bos) == m; })) << logs.dump();
  EXPECT_EQ(exposures(bo), decided_values);
  EXPECT_EQ(field(mine(bo), "state"), Json("approved"));
  EXPECT_EQ(pending(ann), Json::array());
}

INSTANTIATE_TEST_SUITE_P(ApproveFlow, CarriedClashes,
                         ::testing::Values(CarriedClash{9, 2, true},    // the merge took Ann's values
                                           CarriedClash{2, 9, false}),  // the merge kept Bo's already
                         [](const auto& info) { return info.param.kept ? "BoKeepsHisValues" : "TheMergeKeptThem"; });

// The same decisions on clashes that the approval's own merge meets: Bo's
// branch reached Ann before her edits, and she approves it while Bo is out
// of reach, so his daemon never merged her main in.
TEST_F(ApproveFlow, ClashesOfTheApprovalsMergeAreDecidedByChoicesAndPrefer) {
  ASSERT_NO_FATAL_FAILURE(make_project());
  auto anns = ann.project();
  for (const char* key : {"p1#develop", "p2#develop", "p3#develop"}) set(bo, key, 2);
  const ObjectId b3 = *read_head(*bo.project());
  ASSERT_TRUE(until([&] { return ref(ann, "branch/bo") == b3; }));
  ASSERT_NO_FATAL_FAILURE(apart(ann, bo));
  for (const char* key : {"p1#develop", "p2#develop", "p3#develop"}) set(ann, key, 9);
  const ObjectId m1 = *read_head(*anns);
  EXPECT_EQ(length(field(element(pending(ann), 0), "clashes")), 3u);

  const Json approved =
      result(ann, R"({"op":"approve","member":"bo","choices":{"p1":"main","p2#develop":"bo"},"prefer":"main"})");
  const std::optional<ObjectId> m = ref(ann, "main");
  ASSERT_TRUE(m);
  EXPECT_EQ(write_json(approved), R"({"approved":")" + b3.hex() + R"(","clashes_decided":3,"main":")" + m->hex() +
                                      R"(","member":"bo","photos":1})");
  const Version approval = version(ann, *m);
  EXPECT_EQ(approval.v.body.message, "Approved, 3 clash(es) decided (1 theirs, 2 main)");
  EXPECT_EQ(approval.v.body.parents, (std::vector<std::string>{m1.hex(), b3.hex()})) << "nothing on top of it";
  EXPECT_EQ(exposures_at(ann, *m), photos({9, 2, 9, 1}));
  EXPECT_EQ(exposures(ann), photos({9, 2, 9, 1}));

  rejoin(ann, bo);
  ASSERT_TRUE(until_stepping([&] { return read_head(*bo.project()) == m; })) << logs.dump();
  EXPECT_EQ(exposures(bo), photos({9, 2, 9, 1}));
  EXPECT_EQ(field(mine(bo), "state"), Json("approved"));
}

// Declined, then main merged in and nothing else (still declined), then
// one own edit (waiting again), as both sides' reports show it.
TEST_F(ApproveFlow, DeclinedWorkStaysDeclinedUntilTheMemberEditsAgain) {
  ASSERT_NO_FATAL_FAILURE(make_project());
  auto bos = bo.project();
  const ObjectId b1 = set(bo, "p1#develop", 2);
  ASSERT_TRUE(until([&] { return ref(ann, "branch/bo") == b1; }));
  EXPECT_EQ(write_json(ask(ann, R"({"op":"decline","member":"bo"})")),
            R"({"ok":true,"result":{"declined":")" + b1.hex() + R"(","member":"bo"}})");
  auto declined_list = [](const ObjectId& v) {
    return R"([{"account":"bo","name":"Bo","version":")" + v.hex() + R"("}])";
  };
  auto owner_sees = [&] {
    const Json r = report(ann);
    return std::pair(write_json(field(r, "declined")), write_json(field(r, "pending")));
  };
  EXPECT_EQ(owner_sees(), std::pair(declined_list(b1), std::string("[]")));
  ASSERT_TRUE(until([&] { return ref(bo, "review/bo") == b1; }));
  EXPECT_EQ(write_json(mine(bo)),
            R"({"photos":1,"state":"declined","summary":"changed 1 photo","version":")" + b1.hex() + R"("})");

  // Ann edits another photo: Bo's daemon merges main into his branch.
  const ObjectId m1 = set(ann, "p2#develop", 7);
  ASSERT_TRUE(until([&] {
    const std::optional<ObjectId> b = ref(ann, "branch/bo");
    return b && *b != b1;
  })) << logs.dump();
  const ObjectId b2 = *ref(ann, "branch/bo");
  EXPECT_EQ(read_head(*bos), b2);
  EXPECT_EQ(parents(bo, b2), (std::vector<std::string>{b1.hex(), m1.hex()}));
  EXPECT_EQ(exposures(bo), photos({2, 7, 1, 1}));
  EXPECT_EQ(owner_sees(), std::pair(declined_list(b2), std::string("[]"))) << "only main merged in";
  EXPECT_EQ(field(mine(bo), "state"), Json("declined"));

  // One own edit since: waiting again.
  const ObjectId b3 = set(bo, "p3#develop", 4);
  ASSERT_TRUE(until([&] { return ref(ann, "branch/bo") == b3; }));
  const Json r = report(ann);
  EXPECT_EQ(field(r, "declined"), Json::array());
  ASSERT_EQ(length(field(r, "pending")), 1u) << write_json(r);
  EXPECT_EQ(field(element(field(r, "pending"), 0), "version"), Json(b3.hex()));
  EXPECT_EQ(write_json(mine(bo)),
            R"({"photos":2,"state":"waiting","summary":"changed 2 photos","version":")" + b3.hex() + R"("})");
}


// From the same main, Ann approves Bo's work while Cy, out of her reach,
// approves Dee's. Linked again, the fold of the ref updates keeps one
// update of main; the device whose approval lost applies it again on the
// main that won, so main holds both works. An approval whose work the main
// that won holds already is not applied again.
TEST_F(ApproveFlow, ACrossedApprovalIsAppliedAgainOnTheMainThatWon) {
  ASSERT_NO_FATAL_FAILURE(make_project());
  const std::string again = "[holvand] " + ann.project()->id().short_hex() +
                            ": an approval made here crossed another approver's; applied it again on the main that won (";
  const ObjectId b1 = set(bo, "p1#develop", 2);
  const ObjectId d1 = set(dee, "p4#develop", 3);
  for (Daemon* d : {&ann, &cy})
    ASSERT_TRUE(until([&] { return ref(*d, "branch/bo") == b1 && ref(*d, "branch/dee") == d1; })) << logs.dump();

  ASSERT_NO_FATAL_FAILURE(apart(ann, cy));
  auto approve = [&](Daemon& d, std::string_view member) {
    const Json approved = result(d, Json(JsonObject{{"member", Json(std::string(member))}, {"op", Json("approve")}}));
    const Json main = field(approved, "main");
    return main.is_string() ? parse_object_id(main.as_string()).value_or(ObjectId{}) : ObjectId{};
  };
  const ObjectId by_ann = approve(ann, "bo");
  const ObjectId by_cy = approve(cy, "dee");
  EXPECT_EQ(parents(ann, by_ann), (std::vector<std::string>{base.hex(), b1.hex()}));
  EXPECT_EQ(parents(cy, by_cy), (std::vector<std::string>{base.hex(), d1.hex()}));
  EXPECT_EQ(read_head(*cy.project()), by_cy) << "an approver's window follows his own approval";

  rejoin(ann, cy);
  ASSERT_TRUE(until_stepping([&] {
    const std::optional<ObjectId> main = ref(ann, "main");
    return main && main == ref(cy, "main") && *main != by_ann && *main != by_cy;
  })) << logs.dump();
  const ObjectId m = *ref(ann, "main");
  const std::vector<std::string> both = parents(ann, m);
  ASSERT_EQ(both.size(), 2u);
  const bool ann_lost = both[1] == by_ann.hex();
  const ObjectId won = ann_lost ? by_cy : by_ann;
  const ObjectId lost = ann_lost ? by_ann : by_cy;
  EXPECT_EQ(both, (std::vector<std::string>{won.hex(), lost.hex()}));
  EXPECT_EQ(version(ann, m).cert.body.account, ann_lost ? "ann" : "cy") << "signed where the approval lost";
  EXPECT_EQ(exposures_at(ann, m), photos({2, 1, 1, 3}));
  EXPECT_EQ(logs.with(again), std::vector<std::string>{again + m.short_hex() + ")"});
  for (Daemon* d : {&ann, &cy}) {
    const std::vector<ObjectId> set_aside = crossed(*d);
    EXPECT_NE(std::find(set_aside.begin(), set_aside.end(), lost), set_aside.end()) << d->device();
  }
  // Every window ends on that main (a member may pass through a merge of his own on the way).
  for (Daemon* d : {&ann, &bo, &cy, &dee}) {
    ASSERT_TRUE(until([&] { return read_head(*d->project()) == m; })) << d->device() << "\n" << logs.dump();
    EXPECT_EQ(exposures(*d), photos({2, 1, 1, 3})) << d->device();
  }
  EXPECT_EQ(pending(ann), Json::array());
  EXPECT_EQ(pending(cy), Json::array());
  // Following main again applies nothing again.
  for (Daemon* d : {&ann, &cy}) EXPECT_EQ(write_json(result(*d, R"({"op":"view","show":"off"})")), R"({"viewing":null})");
  EXPECT_EQ(logs.count(again), 1u);
  EXPECT_EQ(ref(ann, "main"), m);

  // Bo edits again, and both approve that edit while apart: the same work twice.
  const ObjectId b2 = set(bo, "p2#develop", 5);
  for (Daemon* d : {&ann, &cy}) ASSERT_TRUE(until([&] { return ref(*d, "branch/bo") == b2; })) << logs.dump();
  ASSERT_NO_FATAL_FAILURE(apart(ann, cy));
  const ObjectId twice_ann = approve(ann, "bo");
  const ObjectId twice_cy = approve(cy, "bo");
  EXPECT_EQ(exposures_at(ann, twice_ann), exposures_at(cy, twice_cy));
  rejoin(ann, cy);
  auto settled = [&] {
    const std::optional<ObjectId> main = ref(ann, "main");
    if (!main || main != ref(cy, "main")) return false;
    for (Daemon* d : {&ann, &cy}) {
      const std::vector<ObjectId> set_aside = crossed(*d);
      if (std::find(set_aside.begin(), set_aside.end(), twice_ann) == set_aside.end() &&
          std::find(set_aside.begin(), set_aside.end(), twice_cy) == set_aside.end())
        return false;
    }
    return true;
  };
  ASSERT_TRUE(until_stepping(settled)) << logs.dump();
  for (Daemon* d : {&ann, &cy}) EXPECT_EQ(write_json(result(*d, R"({"op":"view","show":"off"})")), R"({"viewing":null})");
  ASSERT_TRUE(until_stepping(settled)) << logs.dump();
  EXPECT_EQ(logs.count(again), 1u) << "no second line";
  const ObjectId now = *ref(ann, "main");
  const std::vector<std::string> now_parents = parents(ann, now);
  const bool on_both = std::find(now_parents.begin(), now_parents.end(), twice_ann.hex()) != now_parents.end() &&
                       std::find(now_parents.begin(), now_parents.end(), twice_cy.hex()) != now_parents.end();
  EXPECT_FALSE(on_both && version(ann, now).v.body.message.starts_with("Approved")) << "not approved again";
  EXPECT_EQ(exposures_at(ann, now), photos({2, 5, 1, 3}));
  for (Daemon* d : {&ann, &cy}) EXPECT_EQ(pending(*d), Json::array());
}

// While Ann's window shows Bo's work, Cy approves Dee's: Ann's daemon takes
// the new main in but leaves her window and head alone. Ending the view puts
// her window back on the head and then follows main; approving while viewing
// does the same around the approval.
TEST_F(ApproveFlow, AViewHoldsTheWindowWhileMainMovesOnElsewhere) {
  ASSERT_NO_FATAL_FAILURE(make_project());
  auto anns = ann.project();
  const ObjectId b1 = set(bo, "p1#develop", 2);
  const ObjectId d1 = set(dee, "p4#develop", 3);
  for (Daemon* d : {&ann, &cy})
    ASSERT_TRUE(until([&] { return ref(*d, "branch/bo") == b1 && ref(*d, "branch/dee") == d1; })) << logs.dump();
  auto view_bo = [&](const ObjectId& v) {
    EXPECT_EQ(write_json(result(ann, R"({"op":"view","member":"bo"})")),
              R"({"viewing":{"account":"bo","applied":1,"items":1,"side":"member","version":")" + v.hex() + R"("}})");
  };
  auto cy_approves_dee = [&] {
    const Json approved = result(cy, R"({"op":"approve","member":"dee"})");
    const Json text = field(approved, "main");
    const ObjectId main = text.is_string() ? parse_object_id(text.as_string()).value_or(ObjectId{}) : ObjectId{};
    EXPECT_TRUE(until([&] { return ref(ann, "main") == main; })) << logs.dump();
    return main;
  };

  view_bo(b1);
  const ObjectId by_cy = cy_approves_dee();
  EXPECT_EQ(read_head(*anns), base) << "not followed while viewing";
  EXPECT_EQ(exposures(ann), photos({2, 1, 1, 1}));
  EXPECT_EQ(write_json(field(report(ann), "viewing")),
            R"({"account":"bo","name":"Bo","side":"member","version":")" + b1.hex() + R"("})");
  EXPECT_EQ(write_json(result(ann, R"({"op":"view","show":"off"})")), R"({"viewing":null})");
  EXPECT_EQ(read_head(*anns), by_cy);
  EXPECT_EQ(exposures(ann), photos({1, 1, 1, 3}));
  EXPECT_EQ(field(report(ann), "viewing"), Json(nullptr));
  EXPECT_FALSE(fs::exists(anns->folder / kShownFile));

  // Again, now approving Bo's work while it is shown. His daemon merged
  // Cy's main into his branch meanwhile.
  ASSERT_TRUE(until([&] {
    const std::optional<ObjectId> b = ref(ann, "branch/bo");
    return b && *b != b1;
  })) << logs.dump();
  const ObjectId b2 = *ref(ann, "branch/bo");
  EXPECT_EQ(parents(ann, b2), (std::vector<std::string>{b1.hex(), by_cy.hex()}));
  const ObjectId d2 = set(dee, "p3#develop", 5);
  ASSERT_TRUE(until([&] { return ref(cy, "branch/dee") == d2; })) << logs.dump();
  view_bo(b2);
  const ObjectId again_by_cy = cy_approves_dee();
  EXPECT_EQ(read_head(*anns), by_cy);
  const Json approved = result(ann, R"({"op":"approve","member":"bo"})");
  const std::optional<ObjectId> m = ref(ann, "main");
  ASSERT_TRUE(m);
  EXPECT_EQ(parents(ann, *m), (std::vector<std::string>{again_by_cy.hex(), b2.hex()}));
  EXPECT_EQ(field(approved, "photos"), Json(2)) << write_json(approved);
  EXPECT_EQ(read_head(*anns), m);
  EXPECT_EQ(exposures(ann), photos({2, 1, 5, 3}));
  EXPECT_EQ(field(report(ann), "viewing"), Json(nullptr));
  EXPECT_FALSE(fs::exists(anns->folder / kShownFile));
  for (Daemon* d : {&bo, &cy, &dee})
    EXPECT_TRUE(until([&] { return exposures(*d) == photos({2, 1, 5, 3}); })) << d->device() << "\n" << logs.dump();
}

// "set-approver" makes Bo an approver: the members-log entry reaches his
// daemon, whose report then says so, and his approval holds everywhere.
TEST_F(ApproveFlow, TheOwnerMakesAMemberAnApproverOnHisOwnDaemon) {
  ASSERT_NO_FATAL_FAILURE(make_project());
  const ObjectId d1 = set(dee, "p4#develop", 3);
  ASSERT_TRUE(until([&] { return ref(bo, "branch/dee") == d1; })) << logs.dump();
  EXPECT_EQ(write_json(ask(bo, R"({"op":"approve","member":"dee"})")),
            error("Only the owner, or someone the owner made an approver, can approve changes"));
  Json r = report(bo);
  EXPECT_EQ(field(r, "approver"), Json(false));
  EXPECT_EQ(write_json(field(r, "approvers")), R"(["ann","cy"])");
  EXPECT_EQ(field(r, "pending"), Json::array());

  const size_t entries = bo.project()->sync.member_ids.get().size();
  EXPECT_EQ(write_json(ask(ann, R"({"op":"set-approver","account":"bo","approver":true})")),
            R"({"ok":true,"result":{"account":"bo","approver":true}})");
  ASSERT_TRUE(until([&] { return bo.project()->sync.member_ids.get().size() > entries; })) << logs.dump();
  r = report(bo);
  EXPECT_EQ(field(r, "approver"), Json(true));
  EXPECT_EQ(write_json(field(r, "approvers")), R"(["ann","bo","cy"])");
  EXPECT_EQ(field(r, "main"), Json(base.hex())) << "main re-signed at its version";
  ASSERT_EQ(length(field(r, "pending")), 1u) << write_json(r);
  EXPECT_EQ(field(element(field(r, "pending"), 0), "version"), Json(d1.hex()));

  // His approval is taken everywhere.
  const Json approved = result(bo, R"({"op":"approve","member":"Dee"})");
  const std::optional<ObjectId> m = ref(bo, "main");
  ASSERT_TRUE(m);
  EXPECT_EQ(field(approved, "main"), Json(m->hex()));
  for (Daemon* d : {&ann, &cy, &dee}) ASSERT_TRUE(until([&] { return ref(*d, "main") == m; })) << logs.dump();
  ASSERT_TRUE(until([&] { return read_head(*ann.project()) == m; }));
  EXPECT_EQ(exposures(ann), photos({1, 1, 1, 3}));
  ASSERT_TRUE(until([&] { return field(mine(dee), "state") == Json("approved"); }));
}


// Ann and Cy, apart, both decline the work of Bo, an approver himself: one
// of the two updates of his review ref is set aside. What was set aside is
// no approval, so no daemon applies it again: main stays without his work.
TEST_F(ApproveFlow, ADeclineSetAsideIsNoApprovalToApplyAgain) {
  ASSERT_NO_FATAL_FAILURE(make_project());
  ASSERT_EQ(write_json(ask(ann, R"({"op":"set-approver","account":"bo","approver":true})")),
            R"({"ok":true,"result":{"account":"bo","approver":true}})");
  ASSERT_TRUE(until([&] { return current_members(*bo.project()).members.at("bo").approver; })) << logs.dump();
  const ObjectId b1 = set(bo, "p1#develop", 2);
  for (Daemon* d : {&ann, &cy}) ASSERT_TRUE(until([&] { return ref(*d, "branch/bo") == b1; })) << logs.dump();

  ASSERT_NO_FATAL_FAILURE(apart(ann, cy));
  for (Daemon* d : {&ann, &cy})
    EXPECT_EQ(write_json(ask(*d, R"({"op":"decline","member":"bo"})")),
              R"({"ok":true,"result":{"declined":")" + b1.hex() + R"(","member":"bo"}})");
  rejoin(ann, cy);
  ASSERT_TRUE(until_stepping([&] {
    for (Daemon* d : {&ann, &bo, &cy})
      if (crossed(*d) != std::vector<ObjectId>{b1}) return false;
    return true;
  })) << logs.dump();
  for (Daemon* d : {&ann, &bo, &cy}) {
    // Following main once more on each.
    EXPECT_EQ(write_json(result(*d, R"({"op":"view","show":"off"})")), R"({"viewing":null})");
    EXPECT_EQ(ref(*d, "main"), base) << d->device();
  }
  EXPECT_EQ(logs.count("crossed another approver's"), 0u);
  EXPECT_EQ(field(mine(bo), "state"), Json("declined"));
  EXPECT_EQ(write_json(field(report(ann), "declined")), R"([{"account":"bo","name":"Bo","version":")" + b1.hex() + R"("}])");
}

}  // namespace
