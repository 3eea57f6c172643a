// Teammates who edit one item at once, as real programs: each daemon's
// writers set their own settings of the item through the local API as fast
// as the answers come, some of them a shared one too. Once the edits stop
// the heads meet within seconds and stay met, every own setting holds its
// last acknowledged value everywhere, only the shared setting clashes, and
// a clash still settles with "resolve". The same after a full disk on one
// side, once its room comes back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api/api_token.hpp"
#include "atomic_file.hpp"
#include "daemon_test.hpp"
#include "proc_status.hpp"
#include "sync/watcher.hpp"

using namespace holvan;
using e2e::Teammate;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

constexpr auto kLimit = 60s;
// The heads meet this long after the last edit. The bound catches heads
// that wait for a missed wake-up, not speed (each run reports its settle
// time; a release build settles in about a second, and took 5.9 s once
// with every core busy). A sanitizer build merges several times slower (13
// to 17 s measured for three daemons of six writers each on a busy machine).
#if defined(__SANITIZE_ADDRESS__)
constexpr auto kSettle = 45s;
#else
constexpr auto kSettle = 15s;
#endif
constexpr int kEditSeconds = 10;
// How long met heads must stay as they are: a merge answered by a merge
// would move them again within a push's round trip.
constexpr auto kQuiet = 3s;

// One connection to a daemon's local API, one request a line.
class ApiLine {
 public:
  ApiLine(const fs::path& home, uint16_t port) : socket_(io_) {
    token_ = load_or_create_api_token(home).value_or("");
    std::error_code ec;
    socket_.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    ok_ = !ec && !token_.empty();
  }
  // The answer, or null when the connection failed.
  Json ask(Json request) {
    if (!ok_) return Json();
    request.as_object().insert_or_assign("token", Json(token_));
    std::string line = write_json(request) + "\n";
    std::error_code ec;
    asio::write(socket_, asio::buffer(line), ec);
    if (!ec) asio::read_until(socket_, asio::dynamic_buffer(buffer_), '\n', ec);
    const size_t nl = buffer_.find('\n');
    if (ec || nl == std::string::npos) {
      ok_ = false;
      return Json();
    }
    auto answer = parse_json(buffer_.substr(0, nl));
    buffer_.erase(0, nl + 1);
    return answer ? *answer : Json();
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::string token_, buffer_;
  bool ok_ = false;
};

bool answered_ok(const Json& answer) {
  const Json* ok = answer.get("ok");
  return ok && ok->is_bool() && ok->as_bool();
}

size_t count_of(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

struct Shape {
  const char* name;
  int daemons;
  int writers;  // per daemon
};

// One writer: its own setting, and the shared one every fifth time when it sets that.
struct Writer {
  Teammate* at = nullptr;
  std::string field;
  bool shares = false;
  std::string key = "title";  // the item
  std::chrono::milliseconds pace{0};  // none: each edit as soon as the one before is answered
  int64_t last_acked = 0;  // 0: none yet
  uint64_t edits = 0;      // acknowledged with a new version
  uint64_t refused = 0;
  Steady::time_point last_ack{};
};

class TeamEditsEndToEnd : public e2e::DaemonTest {
 protected:
  TeamEditsEndToEnd() : DaemonTest(kLimit) {}

  // Signs `n` teammates in; the first makes the live project with one item
  // holding every setting the writers use, the others join it, and each
  // follows every other one.
  void make_team(int n, int writers) {
    std::string state = R"({"shared":0)";
    for (int d = 0; d < n; ++d)
      for (int w = 0; w < writers; ++w) state += ",\"" + field_name(d, w) + "\":0";
    state += "}";
    Json members = Json::array();
    for (int i = 1; i < n; ++i) members.push_back(Json(JsonObject{{"account", Json(kNames[i][0])}, {"role", Json("editor")}}));
    make_team_of(n, members, R"({"title":{"kind":"lab.photo","lane":"develop","schema":1,"state":)" + state + ",\"assets\":[]}}",
                 "title", "shared");
  }
  // The same with the members (account, role, lanes) and the app's items
  // given; the owner's first edit sets `field` of `key` to 0.
  void make_team_of(int n, const Json& members, const std::string& app_json, const std::string& key,
                    const std::string& field) {
    team_.reserve(n);  // placed teammates are held by address
    for (int i = 0; i < n; ++i) team_.emplace_back(kNames[i][0], kNames[i][1]);
    for (Teammate& t : team_) place(t);
    for (Teammate& t : team_) {
      if (&t == &team_[1] && disk_.mounted()) t.home = disk_.path() / "home";
      sign_in(t);
    }
    project_ = create_live_project_with(team_[0], members, app_json);
    ASSERT_FALSE(project_.empty());
    // The first version, so that the joins bring the item.
    result(team_[0], Json(JsonObject{{"field", Json(field)}, {"key", Json(key)}, {"op", Json("set")},
                                     {"project", Json(project_)}, {"value", Json(0)}}));
    for (int i = 1; i < n; ++i)
      result(team_[i], Json(JsonObject{{"from", Json(team_[0].device)}, {"op", Json("join")}, {"project", Json(project_)}}));
    for (Teammate& t : team_)
      for (Teammate& other : team_)
        if (&t != &other)
          result(t, Json(JsonObject{{"device", Json(other.device)}, {"op", Json("add-teammate")}, {"project", Json(project_)}}));
    for (Teammate& t : team_)
      ASSERT_TRUE(testchild::wait_until([&] { return online_count(t) == team_.size() - 1; }, kLimit))
          << t.name << " does not see every teammate online: " << t.daemon->err();
    ASSERT_TRUE(heads_met()) << "the item did not reach every teammate";
    // The edits start from one head, so what the setup moved does not count.
    for (Teammate& t : team_) merges_before_.push_back(count_of(t.daemon->err(), R"("how":"merged")"));
  }
  static constexpr const char* kNames[][2] = {{"ann", "Ann"}, {"bob", "Bob"}, {"cy", "Cy"},   {"dee", "Dee"},
                                              {"eve", "Eve"}, {"fay", "Fay"}, {"gus", "Gus"}, {"hal", "Hal"}};
  static std::string field_name(int daemon, int writer) {
    return std::string(1, static_cast<char>('a' + daemon)) + std::to_string(writer);
  }
  size_t online_count(Teammate& t) {
    const Json status = result(t, Json(JsonObject{{"op", Json("status")}, {"project", Json(project_)}}));
    const Json* online = status.get("online");
    return online && online->is_object() ? online->as_object().size() : 0;
  }
  bool heads_equal() const {
    const std::string first = head_of(team_[0], project_);
    if (first.empty()) return false;
    for (const Teammate& t : team_)
      if (head_of(t, project_) != first) return false;
    return true;
  }
  bool heads_met(std::chrono::milliseconds limit = kLimit) {
    return testchild::wait_until([&] { return heads_equal(); }, limit);
  }

  // Each writer sets its setting 1, 2, 3, … until `until`, each as soon as
  // the answer to the one before came.
  void edit(std::vector<Writer>& writers, Steady::time_point until) {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < writers.size(); ++i)
      threads.emplace_back([&, i] {
        Writer& w = writers[i];
        ApiLine api(w.at->home, w.at->port);
        int64_t n = w.last_acked;
        auto set = [&](const std::string& field, int64_t value) {
          const Json answer = api.ask(Json(JsonObject{{"field", Json(field)}, {"key", Json(w.key)}, {"op", Json("set")},
                                                      {"project", Json(project_)}, {"value", Json(value)}}));
          if (!answered_ok(answer)) {
            ++w.refused;
            return false;
          }
          const Json* version = answer.get("result") ? answer.get("result")->get("version") : nullptr;
          if (version && version->is_string()) {
            ++w.edits;
            ++acked_;
          }
          w.last_ack = Steady::now();
          return true;
        };
        Steady::time_point next = Steady::now();
        while (Steady::now() < until) {
          if (w.pace.count() > 0) {
            next += w.pace;
            std::this_thread::sleep_until(next);
          }
          ++n;
          if (set(w.field, n)) w.last_acked = n;
          // Distinct values everywhere, so a clash always has two sides.
          if (w.shares && n % 5 == 0) set("shared", static_cast<int64_t>(i) * 1000000 + n);
          if (w.refused > 0 && w.last_acked != n) std::this_thread::sleep_for(10ms);  // a full disk: no hurry
        }
      });
    for (std::thread& t : threads) t.join();
  }
  std::vector<Writer> writers_of(int writers) {
    std::vector<Writer> all;
    for (size_t d = 0; d < team_.size(); ++d)
      for (int w = 0; w < writers; ++w)
        all.push_back(Writer{&team_[d], field_name(static_cast<int>(d), w), w == 0});
    return all;
  }

  // After the last edit: the heads meet within the bound and stay met.
  // Gives the time they took.
  std::chrono::milliseconds settles(const std::vector<Writer>& writers, std::chrono::milliseconds bound = kSettle) {
    Steady::time_point last{};
    for (const Writer& w : writers) last = std::max(last, w.last_ack);
    const bool met = heads_met(kLimit);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - last);
    EXPECT_TRUE(met) << logs();
    EXPECT_LE(took, bound) << "the heads met " << took.count() << " ms after the last edit: " << logs();
    const std::string head = head_of(team_[0], project_);
    const auto quiet_until = Steady::now() + kQuiet;
    bool moved = false;
    while (!moved && Steady::now() < quiet_until) {
      std::this_thread::sleep_for(100ms);
      for (const Teammate& t : team_) moved = moved || head_of(t, project_) != head;
    }
    EXPECT_FALSE(moved) << "the heads moved again after they met: " << logs();
    return took;
  }

  // Every own setting holds its writer's last acknowledged value on every daemon.
  void own_settings_hold(const std::vector<Writer>& writers) {
    for (Teammate& t : team_) {
      ApiLine api(t.home, t.port);
      for (const Writer& w : writers) {
        const Json got = api.ask(Json(JsonObject{{"field", Json(w.field)}, {"key", Json(w.key)}, {"op", Json("get")},
                                                 {"project", Json(project_)}}));
        const Json* value = got.get("result");
        const int64_t held = !value                ? -1
                             : value->is_u64()     ? static_cast<int64_t>(value->as_u64())
                             : value->is_i64()     ? value->as_i64()
                                                   : -1;
        EXPECT_EQ(held, w.last_acked)
            << w.field << " on " << t.name << ": " << write_json(got) << ", last acknowledged " << w.last_acked;
      }
    }
  }

  // The clash records of the head, the same on every daemon once the heads
  // met; each names the shared setting only. Gives them.
  Json clashes_name_only_shared() {
    Json first;
    for (Teammate& t : team_) {
      const Json list = result(t, Json(JsonObject{{"op", Json("clashes")}, {"project", Json(project_)}}));
      if (&t == &team_[0]) first = list;
      EXPECT_EQ(write_json(list), write_json(first)) << t.name;
      if (!list.is_array()) continue;
      std::map<std::string, size_t> by_fields;
      for (const Json& clash : list.as_array()) {
        const Json* fields = clash.get("fields");
        ++by_fields[fields ? write_json(*fields) : std::string()];
      }
      std::string seen;
      for (const auto& [fields, n] : by_fields) seen += fields + " " + std::to_string(n) + " times; ";
      EXPECT_TRUE(by_fields.empty() || (by_fields.size() == 1 && by_fields.begin()->first == R"(["Shared"])"))
          << t.name << " has clashes on " << seen;
    }
    return first;
  }

  // Settles the first clash on the first daemon; it leaves every daemon's list.
  void resolve_one(const Json& clashes) {
    ASSERT_TRUE(clashes.is_array() && !clashes.as_array().empty()) << "no clash on the shared setting";
    const std::string name = clashes.as_array().front().get("clash")->as_string();
    const Json settled = result(team_[0], Json(JsonObject{{"clash", Json(name)}, {"op", Json("resolve")}, {"pick", Json("a")},
                                                          {"project", Json(project_)}}));
    EXPECT_EQ(settled.get("settled")->as_string(), name);
    ASSERT_TRUE(heads_met()) << logs();
    for (Teammate& t : team_) {
      const Json list = result(t, Json(JsonObject{{"op", Json("clashes")}, {"project", Json(project_)}}));
      EXPECT_EQ(write_json(list).find(name), std::string::npos) << t.name << ": " << write_json(list);
      EXPECT_EQ(list.as_array().size() + 1, clashes.as_array().size()) << t.name;
    }
  }

  // Versions made while editing: the acknowledged edits and each daemon's merges.
  // Gives the versions per acknowledged edit.
  double report(const char* name, const std::vector<Writer>& writers, std::chrono::milliseconds settle, int seconds) {
    uint64_t edits = 0, refused = 0, merges = 0;
    for (const Writer& w : writers) {
      edits += w.edits;
      refused += w.refused;
    }
    for (size_t i = 0; i < team_.size(); ++i)
      merges += count_of(team_[i].daemon->err(), R"("how":"merged")") - merges_before_[i];
    std::printf("[figures] %s: %llu edits (%llu refused), %llu merges, %.2f versions per edit, settled %lld ms after the last edit\n",
                name, static_cast<unsigned long long>(edits), static_cast<unsigned long long>(refused),
                static_cast<unsigned long long>(merges), edits ? double(edits + merges) / double(edits) : 0.0,
                static_cast<long long>(settle.count()));
    EXPECT_GT(edits, 0u);
    // A few merges a second of editing on each daemon: one per pause after
    // a merge, from each teammate watched at worst.
    EXPECT_LE(merges, kMergesPerSecond * team_.size() * static_cast<uint64_t>(seconds))
        << edits << " edits made " << merges << " merges";
    return edits ? double(edits + merges) / double(edits) : 0.0;
  }
  // The bytes of the project's folder (its store among them) in each teammate's home.
  std::vector<uint64_t> folder_bytes() const {
    std::vector<uint64_t> sizes;
    for (const Teammate& t : team_) {
      uint64_t bytes = 0;
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(project_folder(t, project_), ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file(ec)) bytes += it->file_size(ec);
      sizes.push_back(bytes);
    }
    return sizes;
  }
  double team_cpu_ms() const {
    double ms = 0;
    for (const Teammate& t : team_) ms += holvan::testing::cpu_ms(t.daemon->pid());
    return ms;
  }
  std::string logs() const {
    std::string all;
    for (const Teammate& t : team_) {
      const std::string err = t.daemon->err();
      all += "--- " + t.name + ", the end of its log\n" + err.substr(err.size() > 4000 ? err.size() - 4000 : 0);
    }
    return all;
  }

  double paced_team_through_the_relay(int daemons, int seconds);

  static constexpr uint64_t kMergesPerSecond = 8;
  std::atomic<uint64_t> acked_{0};  // edits acknowledged with a new version, all writers
  std::vector<Teammate> team_;
  std::vector<size_t> merges_before_;
  std::string project_;
  e2e::SmallDisk disk_;  // Bob's home, in the tests of a full disk
};

class TeamEdits : public TeamEditsEndToEnd, public ::testing::WithParamInterface<Shape> {};

TEST_P(TeamEdits, SettleWithEveryAcknowledgedEditKept) {
  const Shape shape = GetParam();
  make_team(shape.daemons, shape.writers);
  if (HasFatalFailure()) return;
  std::vector<Writer> writers = writers_of(shape.writers);
  edit(writers, Steady::now() + std::chrono::seconds(kEditSeconds));
  for (const Writer& w : writers) EXPECT_EQ(w.refused, 0u) << w.field;
  const auto settle = settles(writers);
  own_settings_hold(writers);
  const Json clashes = clashes_name_only_shared();
  report(shape.name, writers, settle, kEditSeconds);
  resolve_one(clashes);
}

INSTANTIATE_TEST_SUITE_P(Shapes, TeamEdits,
                         ::testing::Values(Shape{"TwoDaemonsOneWriterEach", 2, 1}, Shape{"TwoDaemonsSixWritersEach", 2, 6},
                                           Shape{"ThreeDaemonsOneWriterEach", 3, 1},
                                           Shape{"ThreeDaemonsSixWritersEach", 3, 6}),
                         [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

// Bob's home on a small file system that fills up for 100 s while both edit:
// his edits and bring-ins fail meanwhile, and the daemon lives. Once the room
// is back, both edit on, and the heads meet as without the full disk.
//
// The file system holds several times what 110 s of edits store: on one
// just big enough, the database fills it again once the filler goes.
//
// Meanwhile Ann makes some 20,000 versions to Bob's few, and merges each of
// Bob's that reaches her: by count his stand far below hers, so only
// generations that follow the clock keep the merges after it cheap. Each
// failed bring-in of Bob's sends the whole missed history again; what
// passed its check then is not checked again.
TEST_F(TeamEditsEndToEnd, AFullDiskOnOneSideSettlesOnceRoomReturns) {
  if (auto refused = disk_.mount(dir_.path() / "bob-disk", "256m"))
    GTEST_SKIP() << "no small file system can be mounted for the daemon's home here: " << *refused;
  make_team(2, 1);
  if (HasFatalFailure()) return;
  std::vector<Writer> writers = writers_of(1);
  const fs::path filler = disk_.path() / "filler";
  e2e::fill_disk(filler);
  edit(writers, Steady::now() + 100s);
  ASSERT_FALSE(team_[1].daemon->wait_exit(0s)) << "the daemon died: " << team_[1].daemon->err();
  fs::remove(filler);
  std::vector<uint64_t> refused_full;
  for (Writer& w : writers) {
    refused_full.push_back(w.refused);
    w.refused = 0;
  }
  edit(writers, Steady::now() + std::chrono::seconds(kEditSeconds));
  for (const Writer& w : writers) EXPECT_EQ(w.refused, 0u) << w.field << " once the room was back";
  EXPECT_GT(refused_full[1], 0u) << "Bob's edits went on while his disk was full";
  const auto settle = settles(writers);
  own_settings_hold(writers);
  const Json clashes = clashes_name_only_shared();
  report("FullDiskOnOneSide", writers, settle, 100 + kEditSeconds);
  resolve_one(clashes);
}

// A real team with lanes: the owner; Bob, an editor of the lane "bob"; Cy,
// an editor of "develop"; Dee, a commenter, who may change the notes only;
// and in one run Eve, a viewer who only follows. Each item has a lane. Bob
// and Cy write their own settings in their lane's item, Dee in the notes,
// the owner in every item, several writers each, so every daemon merges
// items of lanes its member may not change (the viewer's, all of them). No
// setting has two writers: nothing may clash, and nothing acknowledged may
// read an older value anywhere.
struct LaneShape {
  const char* name;
  bool viewer;
};

class TeamLanes : public TeamEditsEndToEnd, public ::testing::WithParamInterface<LaneShape> {};

TEST_P(TeamLanes, SettleWithEveryAcknowledgedEditKept) {
  struct Item {
    const char* key;
    const char* lane;
  };
  static constexpr Item kItems[] = {{"poster", "bob"}, {"reel", "develop"}, {"memo", "notes"}};
  // Who writes where: the daemon, the item, how many writers.
  struct Writes {
    int daemon;
    const char* key;
    int writers;
  };
  static constexpr Writes kWrites[] = {{0, "poster", 2}, {0, "reel", 2}, {0, "memo", 1},
                                       {1, "poster", 3}, {2, "reel", 3}, {3, "memo", 2}};
  const bool viewer = GetParam().viewer;
  Json members = Json::array();
  auto member = [&](int i, const char* role, std::vector<std::string> lanes) {
    Json list = Json::array();
    for (std::string& lane : lanes) list.push_back(Json(std::move(lane)));
    members.push_back(Json(JsonObject{{"account", Json(kNames[i][0])}, {"lanes", Json(std::move(list))}, {"role", Json(role)}}));
  };
  member(1, "editor", {"bob"});
  member(2, "editor", {"develop"});
  member(3, "commenter", {});
  if (viewer) member(4, "viewer", {});

  std::vector<std::tuple<int, std::string, std::string>> fields;  // daemon, item, setting
  std::map<int, int> per_daemon;
  for (const Writes& w : kWrites)
    for (int i = 0; i < w.writers; ++i) fields.emplace_back(w.daemon, w.key, field_name(w.daemon, per_daemon[w.daemon]++));
  std::string app = "{";
  for (const Item& item : kItems) {
    std::string state = "{";
    for (const auto& [daemon, key, field] : fields)
      if (key == item.key) state += (state.size() > 1 ? ",\"" : "\"") + field + "\":0";
    app += (app.size() > 1 ? ",\"" : "\"") + std::string(item.key) + R"(":{"kind":"lab.photo","lane":")" + item.lane +
           R"(","schema":1,"state":)" + state + R"(},"assets":[]})";
  }
  app += "}";
  make_team_of(viewer ? 5 : 4, members, app, std::get<1>(fields.front()), std::get<2>(fields.front()));
  if (HasFatalFailure()) return;

  std::vector<Writer> writers;
  for (const auto& [daemon, key, field] : fields) {
    Writer w{&team_[daemon], field};
    w.key = key;
    writers.push_back(w);
  }
  edit(writers, Steady::now() + 20s);
  for (const Writer& w : writers) EXPECT_EQ(w.refused, 0u) << w.field << " of " << w.key << " by " << w.at->name;
  const auto settle = settles(writers);
  own_settings_hold(writers);
  clashes_name_only_shared();
  report(GetParam().name, writers, settle, 20);
}

INSTANTIATE_TEST_SUITE_P(Shapes, TeamLanes,
                         ::testing::Values(LaneShape{"OwnerTwoLaneEditorsCommenterAndViewer", true},
                                           LaneShape{"OwnerTwoLaneEditorsAndCommenter", false}),
                         [](const ::testing::TestParamInfo<LaneShape>& info) { return std::string(info.param.name); });

// Teammates that meet only through the relay, each editing its own setting
// twice a second: their daemons, which receive the same heads, end on the
// same merges instead of each making its own, so the versions stay well
// under two an edit, and the heads meet soon after the last edit. Gives
// the versions per acknowledged edit; prints the store an edit adds and the
// CPU an edit costs at the start and the end of the run.
double TeamEditsEndToEnd::paced_team_through_the_relay(int daemons, int seconds) {
  extra_env_.push_back("HOLVAN_TEST_BLOCK_DIRECT=1");
  make_team(daemons, 1);
  if (HasFatalFailure()) return 0;
  std::vector<Writer> writers = writers_of(1);
  for (Writer& w : writers) {
    w.shares = false;
    w.pace = 500ms;
  }
  const std::vector<uint64_t> bytes_before = folder_bytes();
  // The CPU of all the daemons against the edits, every tenth of the run.
  struct Sample {
    uint64_t edits;
    double cpu_ms;
  };
  std::vector<Sample> samples{{acked_.load(), team_cpu_ms()}};
  const auto start = Steady::now();
  const auto until = start + std::chrono::seconds(seconds);
  std::thread sampler([&] {
    for (int i = 1; i <= 10; ++i) {
      std::this_thread::sleep_until(start + std::chrono::seconds(seconds) * i / 10);
      samples.push_back({acked_.load(), team_cpu_ms()});
    }
  });
  edit(writers, until);
  sampler.join();
  for (const Writer& w : writers) EXPECT_EQ(w.refused, 0u) << w.field;
  // Edits paced alike end at one moment on every daemon, all heads diverged:
  // a daemon may hold one back for its merger and wait out its last merge.
  const auto settle = settles(writers, kSettle + std::chrono::milliseconds(kMergeHoldMs + kMergeSpacingMs));
  own_settings_hold(writers);
  clashes_name_only_shared();
  const std::string name = std::to_string(daemons) + " daemons through the relay";
  const double versions = report(name.c_str(), writers, settle, seconds);

  const std::vector<uint64_t> bytes_after = folder_bytes();
  uint64_t grown = 0;
  for (size_t i = 0; i < team_.size(); ++i) grown += bytes_after[i] - std::min(bytes_after[i], bytes_before[i]);
  auto per_edit = [&](size_t from) {
    const uint64_t edits = samples[from + 1].edits - samples[from].edits;
    return edits ? (samples[from + 1].cpu_ms - samples[from].cpu_ms) / double(edits) : 0.0;
  };
  std::printf("[figures] %s: %d s, store grew %.1f MB a daemon (%.0f MB an hour), "
              "CPU %.1f ms a team edit in the first tenth of the run and %.1f ms in the last\n",
              name.c_str(), seconds, double(grown) / team_.size() / 1e6,
              double(grown) / team_.size() / 1e6 * 3600.0 / seconds, per_edit(0), per_edit(samples.size() - 2));
  std::string tenths;
  for (size_t i = 0; i + 1 < samples.size(); ++i) {
    char one[64];
    std::snprintf(one, sizeof one, "%s%.1f ms (%llu edits)", i ? ", " : "", per_edit(i),
                  static_cast<unsigned long long>(samples[i + 1].edits - samples[i].edits));
    tenths += one;
  }
  std::printf("[figures] %s: CPU a team edit by tenth: %s\n", name.c_str(), tenths.c_str());
  return versions;
}

TEST_F(TeamEditsEndToEnd, FourDaemonsThroughTheRelayTwoEditsASecondEach) {
  EXPECT_LE(paced_team_through_the_relay(4, 20), 2.0);
}

// The long run at team size, a measurement more than a test: eight daemons
// twice a second each on a machine of two cores are a load test. Run by
// `make team-long` (HOLVAN_TEAM_SECONDS, 180 s there; HOLVAN_TEAM_DAEMONS
// changes the team's size).
TEST_F(TeamEditsEndToEnd, EightDaemonsThroughTheRelayTwoEditsASecondEach) {
  const char* asked = std::getenv("HOLVAN_TEAM_SECONDS");
  if (!asked || std::atoi(asked) <= 0) GTEST_SKIP() << "the long run: make team-long";
  const char* size = std::getenv("HOLVAN_TEAM_DAEMONS");
  const int daemons = size && std::atoi(size) >= 2 && std::atoi(size) <= 8 ? std::atoi(size) : 8;
  EXPECT_LE(paced_team_through_the_relay(daemons, std::atoi(asked)), 2.0);
}

}  // namespace
