// An approval team of real daemons that meet only through the relay: Ann
// owns the project, Dee is an admin, Bo and Cy are editors of the lanes
// "color" and "layout". Each editor sets his lane's item once a second;
// every few seconds one approver looks at each member's waiting work in her
// window and approves or declines it; every so often one daemon is killed
// (SIGKILL) and started again. Every approved value reaches every daemon's
// window, and every daemon's review events name the new main, within a
// bound; nothing declined ever shows in main; at the end every daemon names
// one main, the approvers' reports agree and each editor's own state matches
// them, also after one more restart.
//
// HOLVAN_APPROVE_TEAM_SECONDS makes the run longer (`make approve-long`),
// HOLVAN_APPROVE_TEAM_DECIDE_S and HOLVAN_APPROVE_TEAM_KILL_S space the
// decisions and the kills (0: none); the CPU of each daemon and the time of
// a review report in the first and the last part of the run are printed.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "answer_reading.hpp"
#include "api/api_token.hpp"
#include "atomic_file.hpp"
#include "daemon_test.hpp"
#include "proc_status.hpp"

using namespace holvan;
using namespace holvan::e2e;
using e2e::Teammate;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

constexpr auto kLimit = 60s;
// How long an approved main may take to reach a daemon that is up (from
// the approval, or from the daemon's restart when it came later).
#if defined(__SANITIZE_ADDRESS__)
constexpr auto kReach = 90s;
#else
constexpr auto kReach = 30s;
#endif

constexpr std::string_view kItems =
    R"({"color-1":{"kind":"lab.photo","lane":"color","schema":1,"state":{"text":{"size":1}},"assets":[]},)"
    R"("layout-1":{"kind":"lab.photo","lane":"layout","schema":1,"state":{"text":{"size":0}},"assets":[]}})";

int env_seconds(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::atoi(text) : fallback;
}

// One connection to a daemon's local API, one request a line; connects
// again on the next request after a failure (the daemon was restarted).
class ApiLine {
 public:
  ApiLine(fs::path home, uint16_t port) : home_(std::move(home)), port_(port) {}
  // The answer, or null when the daemon could not be asked.
  Json ask(Json request) {
    if (!socket_.is_open() && !connect()) return Json();
    request.as_object().insert_or_assign("token", Json(token_));
    const std::string line = write_json(request) + "\n";
    std::error_code ec;
    asio::write(socket_, asio::buffer(line), ec);
    if (!ec) asio::read_until(socket_, asio::dynamic_buffer(buffer_), '\n', ec);
    const size_t nl = buffer_.find('\n');
    if (ec || nl == std::string::npos) {
      close();
      return Json();
    }
    auto answer = parse_json(buffer_.substr(0, nl));
    buffer_.erase(0, nl + 1);
    return answer ? *answer : Json();
  }
  void close() {
    std::error_code ec;
    socket_.close(ec);
    buffer_.clear();
  }

 private:
  bool connect() {
    token_ = load_or_create_api_token(home_).value_or("");
    std::error_code ec;
    socket_.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port_), ec);
    if (ec || token_.empty()) {
      close();
      return false;
    }
    return true;
  }
  fs::path home_;
  uint16_t port_;
  asio::io_context io_;
  asio::ip::tcp::socket socket_{io_};
  std::string token_, buffer_;
};

bool ok(const Json& answer) {
  const Json* v = answer.is_object() ? answer.get("ok") : nullptr;
  return v && v->is_bool() && v->as_bool();
}
Json result_of(const Json& answer) {
  const Json* r = answer.is_object() ? answer.get("result") : nullptr;
  return r ? *r : Json();
}
std::string error_of(const Json& answer) { return answer.is_null() ? "(no answer)" : text_at(answer, "error"); }

int size_or(const fs::path& app_json, std::string_view key, int fallback) {
  const std::string text = size_in(app_json, key);
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])))) return fallback;
  return std::atoi(text.c_str());
}

// The "main" of the last review event a daemon's log holds, read on from
// where the reading before stopped.
struct EventTail {
  explicit EventTail(fs::path f) : file(std::move(f)) {}
  fs::path file;
  std::streamoff at = 0;
  std::string main;  // empty: none seen yet
  size_t events = 0;
  void read() {
    std::ifstream in(file);
    if (!in) return;
    in.seekg(at);
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a line still being written: read again next time
      at = in.tellg();
      if (line.find(R"("event":"review")") == std::string::npos) continue;
      const auto event = last_event(line, "review", "");
      if (!event) continue;
      ++events;
      main = text_at(*event, "main");
    }
  }
};

struct Editor {
  Teammate* at;
  std::string item;
  std::atomic<int> last_acked{0};
  std::atomic<int> edits{0}, failed{0};
};

// A decision's record: the item's value in the version decided on.
struct Decision {
  std::string item;
  int value;
  std::string main;  // the main an approval made; empty for a decline
  Steady::time_point at;
};

class ApproveTeamEndToEnd : public e2e::DaemonTest {
 protected:
  ApproveTeamEndToEnd() : DaemonTest(kLimit) {}
  void SetUp() override {
    extra_env_.push_back("HOLVAN_TEST_BLOCK_DIRECT=1");  // through the relay only
    DaemonTest::SetUp();
    if (HasFatalFailure()) return;
    for (Teammate* t : team_) place(*t);
  }

  Json request(std::string_view op, JsonObject fields = {}) const {
    fields.insert_or_assign("op", Json(std::string(op)));
    fields.insert_or_assign("project", Json(project_));
    return Json(std::move(fields));
  }
  fs::path items_of(const Teammate& t) const { return project_folder(t, project_) / "app.json"; }
  size_t index_of(const Teammate& t) const {
    for (size_t i = 0; i < team_.size(); ++i)
      if (team_[i] == &t) return i;
    return 0;
  }
  ApiLine& api(const Teammate& t) { return *apis_[index_of(t)]; }
  std::string logs() const {
    std::string all;
    for (const Teammate* t : team_) {
      const std::string err = logs_of(*t);
      all += "--- " + t->name + ", the end of its logs\n" + err.substr(err.size() > 6000 ? err.size() - 6000 : 0);
    }
    return all;
  }

  void make_team() {
    for (Teammate* t : team_) ASSERT_NO_FATAL_FAILURE(sign_in(*t));
    Json members = Json::array();
    auto member = [&](const Teammate& t, const char* role, const char* lane) {
      Json lanes = Json::array();
      if (lane) lanes.push_back(Json(lane));
      members.push_back(Json(JsonObject{{"account", Json(t.account)}, {"lanes", lanes}, {"role", Json(role)}}));
    };
    member(dee_, "admin", nullptr);
    member(bo_, "editor", "color");
    member(cy_, "editor", "layout");
    const Json made = result(ann_, Json(JsonObject{{"members", members}, {"mode", Json("approve")},
                                                   {"name", Json("Poster")}, {"op", Json("create-project")}}));
    project_ = text_at(made, "project");
    ASSERT_FALSE(project_.empty()) << write_json(made);
    ASSERT_TRUE(write_file_atomic(items_of(ann_), std::string(kItems)));
    result(ann_, request("set", {{"field", Json("text.size")}, {"key", Json("color-1")}, {"value", Json(0)}}));
    first_main_ = text_at(result(ann_, request("pending")), "main");
    ASSERT_EQ(first_main_.size(), 64u) << logs();
    for (Teammate* t : {&dee_, &bo_, &cy_})
      result(*t, Json(JsonObject{{"from", Json(ann_.device)}, {"op", Json("join")}, {"project", Json(project_)}}));
    for (Teammate* t : team_)
      for (Teammate* other : team_)
        if (t != other)
          result(*t, Json(JsonObject{{"device", Json(other->device)}, {"op", Json("add-teammate")},
                                     {"project", Json(project_)}}));
    for (Teammate* t : team_) {
      ASSERT_TRUE(testchild::wait_until(
          [&] {
            const Json status = result(*t, request("status"));
            const Json* online = status.get("online");
            return online && online->is_object() && online->as_object().size() == team_.size() - 1;
          },
          kLimit))
          << t->name << " does not see every teammate online\n" << logs();
      ASSERT_TRUE(testchild::wait_until([&] { return size_in(items_of(*t), "color-1") == "0"; }, kLimit))
          << t->name << "\n" << logs();
    }
    for (Teammate* t : team_) apis_.push_back(std::make_unique<ApiLine>(t->home, t->port));
    for (Teammate* t : team_) tails_.emplace_back(t->daemon->err_path());
    mains_.emplace(first_main_, 0);
  }

  // Each editor sets his item 1, 2, 3, … once a `pace` until `stop`.
  std::thread edits(Editor& e, std::chrono::milliseconds pace, const std::atomic<bool>& stop) {
    return std::thread([this, &e, pace, &stop] {
      ApiLine line(e.at->home, e.at->port);
      int n = 0;
      Steady::time_point next = Steady::now();
      while (!stop.load()) {
        next += pace;
        std::this_thread::sleep_until(next);
        const Json answer =
            line.ask(request("set", {{"field", Json("text.size")}, {"key", Json(e.item)}, {"value", Json(n + 1)}}));
        if (!ok(answer)) {
          ++e.failed;  // his daemon is being restarted
          continue;
        }
        ++n;
        e.last_acked.store(n);
        ++e.edits;
      }
    });
  }

  // One approver's round: the waiting work of each member looked at in her
  // window, then approved or declined (every third decision a decline).
  void decide(Teammate& approver) {
    // She decides on the main approvals made so far, as a reviewer would.
    if (!testchild::wait_until([&] { return main_at(index_of(approver)) == last_main_; }, 10s)) {
      ++skipped_rounds_;
      return;
    }
    const auto asked = Steady::now();
    const Json pending = api(approver).ask(request("pending"));
    const double ms = std::chrono::duration<double, std::milli>(Steady::now() - asked).count();
    if (!ok(pending)) {
      ++failed_calls_;
      return;
    }
    review_ms_.push_back({asked, ms});
    const Json report = result_of(pending);
    const Json* entries = report.get("pending");
    if (!entries || !entries->is_array()) return;
    for (const Json& entry : entries->as_array()) {
      if (entry.get("again")) continue;
      const std::string account = text_at(entry, "account"), version = text_at(entry, "version");
      const std::string item = account == "bo" ? "color-1" : account == "cy" ? "layout-1" : "";
      if (item.empty()) continue;
      if (!ok(api(approver).ask(
              request("view", {{"member", Json(account)}, {"show", Json("member")}, {"version", Json(version)}})))) {
        ++failed_calls_;
        continue;
      }
      const int value = size_or(items_of(approver), item, -1);
      api(approver).ask(request("view", {{"show", Json("off")}}));
      const bool decline = decisions_++ % 3 == 2;
      if (decline) {
        const Json answer = api(approver).ask(request("decline", {{"member", Json(account)}, {"version", Json(version)}}));
        if (ok(answer))
          declined_.push_back({item, value, "", Steady::now()});
        else
          failures_ += approver.name + " declining " + account + ": " + error_of(answer) + "\n";
        continue;
      }
      tried_[item].insert(value);  // before the answer: a window may show it at once
      const Json answer = api(approver).ask(request("approve", {{"member", Json(account)}, {"version", Json(version)}}));
      if (!ok(answer)) {
        failures_ += approver.name + " approving " + account + ": " + error_of(answer) + "\n";
        continue;
      }
      const std::string main = text_at(result_of(answer), "main");
      mains_.emplace(main, mains_.size());
      approved_.push_back({item, value, main, Steady::now()});
      last_main_ = main;
    }
  }

  // Whether the teammate's view holds main as approved so far: each item of
  // another member's lane at its last approved value or later, and no value
  // that was never tried for approval; the last review event names a main
  // that approvals made, and the newest. Adds what is wrong to `out`.
  bool caught_up(size_t i, std::string* out) {
    Teammate& t = *team_[i];
    bool all = true;
    for (const char* item : {"color-1", "layout-1"}) {
      if ((item == std::string("color-1") && &t == &bo_) || (item == std::string("layout-1") && &t == &cy_)) continue;
      const int shown = size_or(items_of(t), item, -1);
      if (shown > 0 && !tried_[item].contains(shown)) {
        leaks_ += t.name + "'s window shows " + item + " at " + std::to_string(shown) + ", never approved\n";
      }
      int floor = 0;
      for (const Decision& d : approved_)
        if (d.item == item) floor = std::max(floor, d.value);
      if (shown < floor) {
        all = false;
        if (out) *out += t.name + " shows " + item + " at " + std::to_string(shown) + ", approved " + std::to_string(floor) + "; ";
      }
    }
    const std::string main = main_at(i);
    if (!main.empty() && !mains_.contains(main))
      leaks_ += t.name + "'s review names main " + main + ", which no approval made\n";
    if (main != last_main_) {
      all = false;
      if (out) *out += t.name + "'s last review event names main " + main.substr(0, 8) + ", approved " +
                       last_main_.substr(0, 8) + "; ";
    }
    return all;
  }
  // The main of the teammate's last review event; its "pending" answer's
  // while this run of its daemon sent none yet.
  std::string main_at(size_t i) {
    tails_[i].read();
    if (!tails_[i].main.empty()) return tails_[i].main;
    const Json answer = apis_[i]->ask(request("pending"));
    return ok(answer) ? text_at(result_of(answer), "main") : std::string();
  }

  // Bounded: fails when a daemon that is up has not caught up with an
  // approval older than the bound (from its start, when that came later).
  void check_reach() {
    for (size_t i = 0; i < team_.size(); ++i) {
      if (caught_up(i, nullptr)) {
        if (behind_since_[i] != Steady::time_point{})
          longest_behind_[i] = std::max(longest_behind_[i], Steady::now() - behind_since_[i]);
        behind_since_[i] = {};
        continue;
      }
      const auto now = Steady::now();
      if (behind_since_[i] == Steady::time_point{}) behind_since_[i] = std::max(now, started_[i]);
      std::string why;
      if (now - behind_since_[i] > kReach && !caught_up(i, &why))
        stuck_ += why + "(for " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - behind_since_[i]).count()) +
                  " s)\n";
      if (now - behind_since_[i] > kReach) behind_since_[i] = now;  // said once a bound
    }
  }

  void restart(Teammate& t) {
    const size_t i = index_of(t);
    cpu_base_ms_[i] += holvan::testing::cpu_ms(t.daemon->pid());
    ASSERT_NO_FATAL_FAILURE(kill_and_start(t));
    api(t).close();
    tails_[i] = EventTail(t.daemon->err_path());
    ASSERT_TRUE(t.daemon->wait_err(" online as ", kLimit)) << t.daemon->err();
    started_[i] = Steady::now();
    behind_since_[i] = {};
    ++restarts_;
  }
  double cpu_ms(size_t i) const { return cpu_base_ms_[i] + holvan::testing::cpu_ms(team_[i]->daemon->pid()); }

  // Once the edits stopped: every daemon on the last approved main, every
  // member's window holding it, and the review reports agreeing.
  void settle_and_agree(const std::array<Editor*, 2>& editors) {
    std::string why;
    const bool met = testchild::wait_until(
        [&] {
          why.clear();
          bool all = true;
          for (size_t i = 0; i < team_.size(); ++i) all = caught_up(i, &why) && all;
          return all;
        },
        kReach);
    EXPECT_TRUE(met) << why << "\n" << logs();
    for (Editor* e : editors)
      EXPECT_TRUE(testchild::wait_until([&] { return size_or(items_of(*e->at), e->item, -1) == e->last_acked.load(); }, kLimit))
          << e->at->name << " shows " << size_in(items_of(*e->at), e->item) << ", last acknowledged " << e->last_acked.load();
    std::string last;
    const bool agree = testchild::wait_until([&] { return reports_agree(editors, &last); }, kReach);
    EXPECT_TRUE(agree) << last << "\n" << logs();
  }

  // The approvers' reports name the same main, waiting work and declines;
  // every member's report names that main; each editor's own state is what
  // the approvers see of his work.
  bool reports_agree(const std::array<Editor*, 2>& editors, std::string* why) {
    std::vector<Json> reports;
    for (Teammate* t : team_) {
      const Json answer = api(*t).ask(request("pending"));
      if (!ok(answer)) {
        *why = t->name + ": " + error_of(answer);
        return false;
      }
      reports.push_back(result_of(answer));
    }
    why->clear();
    auto entries = [](const Json& report, std::string_view key) {
      std::string out;
      const Json* list = report.get(key);
      if (list && list->is_array())
        for (const Json& e : list->as_array()) out += text_at(e, "account") + "@" + text_at(e, "version") + " ";
      return out;
    };
    bool same = true;
    for (size_t i = 0; i < reports.size(); ++i)
      if (text_at(reports[i], "main") != last_main_) {
        *why += team_[i]->name + "'s report names main " + text_at(reports[i], "main") + "; ";
        same = false;
      }
    const Json& ann = reports[0];
    const Json& dee = reports[index_of(dee_)];
    for (std::string_view key : {"pending", "declined"})
      if (entries(ann, key) != entries(dee, key)) {
        *why += std::string(key) + ": Ann " + entries(ann, key) + "/ Dee " + entries(dee, key) + "; ";
        same = false;
      }
    for (Editor* e : editors) {
      const Json mine = object_at(reports[index_of(*e->at)], "mine");
      const std::string state = text_at(mine, "state"), mark = e->at->account + "@" + text_at(mine, "version") + " ";
      const bool waits = entries(ann, "pending").find(mark) != std::string::npos;
      const bool declined = entries(ann, "declined").find(mark) != std::string::npos;
      if ((state == "waiting") != waits || (state == "declined") != declined || state == "none") {
        *why += e->at->name + " says " + write_json(mine) + ", Ann: pending " + entries(ann, "pending") + "declined " +
                entries(ann, "declined") + "; ";
        same = false;
      }
    }
    return same;
  }

  void run(int seconds, int decide_s, int kill_s);

  Teammate ann_{"ann", "Ann"};
  Teammate dee_{"dee", "Dee"};
  Teammate bo_{"bo", "Bo"};
  Teammate cy_{"cy", "Cy"};
  std::array<Teammate*, 4> team_{&ann_, &dee_, &bo_, &cy_};
  std::vector<std::unique_ptr<ApiLine>> apis_;
  std::vector<EventTail> tails_;
  std::string project_, first_main_, last_main_;
  std::map<std::string, size_t> mains_;  // every main approvals made, in order
  std::map<std::string, std::set<int>> tried_;
  std::vector<Decision> approved_, declined_;
  std::array<Steady::time_point, 4> started_{}, behind_since_{};
  std::array<double, 4> cpu_base_ms_{};
  std::array<Steady::duration, 4> longest_behind_{};
  struct Timed {
    Steady::time_point at;
    double ms;
  };
  std::vector<Timed> review_ms_;
  std::string failures_, leaks_, stuck_;
  int decisions_ = 0, failed_calls_ = 0, restarts_ = 0, skipped_rounds_ = 0;
};

void ApproveTeamEndToEnd::run(int seconds, int decide_s, int kill_s) {
  ASSERT_NO_FATAL_FAILURE(make_team());
  last_main_ = first_main_;
  Editor bo{&bo_, "color-1"}, cy{&cy_, "layout-1"};
  const std::array<Editor*, 2> editors{&bo, &cy};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (Editor* e : editors) threads.push_back(edits(*e, 1000ms, stop));

  // CPU of each daemon every few seconds.
  struct CpuAt {
    Steady::time_point at;
    std::array<double, 4> ms;
  };
  std::vector<CpuAt> cpu;
  auto sample_cpu = [&] {
    CpuAt now{Steady::now(), {}};
    for (size_t i = 0; i < team_.size(); ++i) now.ms[i] = cpu_ms(i);
    cpu.push_back(now);
  };
  sample_cpu();
  const auto start = Steady::now();
  const auto until = start + std::chrono::seconds(seconds);
  auto next_decision = start + std::chrono::seconds(decide_s);
  auto next_kill = kill_s > 0 ? start + std::chrono::seconds(kill_s) : Steady::time_point::max();
  auto next_sample = start + 5s;
  Teammate* const kill_order[] = {&cy_, &dee_, &bo_, &ann_};
  size_t kills = 0, turn = 0;
  while (Steady::now() < until) {
    std::this_thread::sleep_for(500ms);
    const auto now = Steady::now();
    check_reach();
    if (now >= next_decision) {
      next_decision += std::chrono::seconds(decide_s);
      Teammate& approver = ++turn % 2 ? ann_ : dee_;
      decide(approver);
    }
    if (now >= next_kill) {
      next_kill += std::chrono::seconds(kill_s);
      ASSERT_NO_FATAL_FAILURE(restart(*kill_order[kills++ % 4]));
    }
    if (now >= next_sample) {
      next_sample += 5s;
      sample_cpu();
    }
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  sample_cpu();
  // The last decisions, on the work of the end of the run.
  std::this_thread::sleep_for(2s);
  decide(ann_);
  settle_and_agree(editors);

  EXPECT_EQ(leaks_, "") << logs();
  EXPECT_EQ(stuck_, "") << logs();
  EXPECT_GT(approved_.size(), 0u) << failures_ << logs();
  EXPECT_GT(declined_.size(), 0u) << failures_ << logs();
  for (Editor* e : editors) EXPECT_GT(e->edits.load(), seconds / 4) << e->at->name << " edits";
  // The declined values never in main, by the window of the owner.
  for (const Decision& d : declined_) {
    if (!tried_[d.item].contains(d.value)) {
      EXPECT_NE(size_or(items_of(ann_), d.item, -1), d.value) << d.item << " declined at " << d.value;
    }
  }

  // One more restart: every daemon still names that main and the reports still agree.
  ASSERT_NO_FATAL_FAILURE(restart(ann_));
  settle_and_agree(editors);

  const int part = std::max(1, std::min(300, seconds / 3));
  auto review_median = [&](Steady::time_point from, Steady::time_point to) {
    std::vector<double> ms;
    for (const Timed& r : review_ms_)
      if (r.at >= from && r.at < to) ms.push_back(r.ms);
    if (ms.empty()) return 0.0;
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  };
  // The share of a core each daemon used between the samples nearest `from` and `to`.
  auto cpu_share = [&](size_t i, Steady::time_point from, Steady::time_point to) {
    const CpuAt* a = &cpu.front();
    const CpuAt* b = &cpu.back();
    for (const CpuAt& c : cpu) {
      if (c.at <= from) a = &c;
      if (c.at >= to && b == &cpu.back()) b = &c;
    }
    const double s = std::chrono::duration<double>(b->at - a->at).count();
    return s > 0 ? (b->ms[i] - a->ms[i]) / s / 10.0 : 0.0;
  };
  std::string per_daemon;
  char figure[64];
  for (size_t i = 0; i < team_.size(); ++i) {
    std::snprintf(figure, sizeof figure, "%.1f%% -> %.1f%%, ", cpu_share(i, start, start + std::chrono::seconds(part)),
                  cpu_share(i, until - std::chrono::seconds(part), until));
    per_daemon += team_[i]->name + " " + figure;
  }
  std::string refs;
  for (const Teammate* t : team_) {
    const std::string text = read_file(project_folder(*t, project_) / "refs.json").value_or("");
    refs += (refs.empty() ? "" : "/") + std::to_string(std::count(text.begin(), text.end(), '"') / 2);
  }
  std::printf("[figures] ref updates stored at the end (ann/dee/bo/cy): %s; longest behind an approval "
              "(ann/dee/bo/cy): %.1f/%.1f/%.1f/%.1f s\n",
              refs.c_str(), std::chrono::duration<double>(longest_behind_[0]).count(),
              std::chrono::duration<double>(longest_behind_[1]).count(),
              std::chrono::duration<double>(longest_behind_[2]).count(),
              std::chrono::duration<double>(longest_behind_[3]).count());
  std::printf("[figures] approval team, %d s: %d+%d edits (%d+%d failed while restarting), %zu approvals, %zu declines, "
              "%d restarts; CPU of a core in the first and last %d s: %s"
              "review report (median) %.1f ms -> %.1f ms\n",
              seconds, bo.edits.load(), cy.edits.load(), bo.failed.load(), cy.failed.load(), approved_.size(),
              declined_.size(), restarts_, part, per_daemon.c_str(),
              review_median(start, start + std::chrono::seconds(part)),
              review_median(until - std::chrono::seconds(part), until + 1s));
  if (!failures_.empty() || skipped_rounds_ || failed_calls_)
    std::printf("[figures] rounds skipped (the approver's main behind): %d, calls failed: %d, decisions refused: %s\n",
                skipped_rounds_, failed_calls_, failures_.c_str());
}

TEST_F(ApproveTeamEndToEnd, EveryApprovedVersionReachesEveryDaemonThroughKills) {
  run(env_seconds("HOLVAN_APPROVE_TEAM_SECONDS", 30), env_seconds("HOLVAN_APPROVE_TEAM_DECIDE_S", 4),
      env_seconds("HOLVAN_APPROVE_TEAM_KILL_S", 10));
}

}  // namespace
