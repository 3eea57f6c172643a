// A real `holvand run` shared with devices that open sessions themselves over
// QUIC: a device that opens far more than its share keeps only its share
// (the rest closed "busy") while a teammate's fresh daemon is served at once;
// and a daemon sharing many projects serves every watcher of every one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "daemon_test.hpp"
#include "member_device.hpp"
#include "node/folder_files.hpp"
#include "runtime/runtime.hpp"
#include "sync/frames.hpp"
#include "sync/server.hpp"

using namespace holvan;
using e2e::MemberSession;
using e2e::Teammate;
using namespace std::chrono_literals;
using Wall = std::chrono::steady_clock;

namespace {

constexpr auto kLimit = 60s;
constexpr const char* kAppJson =
    R"({"title":{"kind":"lab.photo","lane":"develop","schema":1,"state":{"size":12},"assets":[]}})";

size_t env_number(const char* name, size_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::stoul(text) : fallback;
}

double ms_since(Wall::time_point start) {
  return std::chrono::duration<double, std::milli>(Wall::now() - start).count();
}

bool closed_busy(const MemberSession& s) {
  auto info = s.conn->close_info();
  return info && info->kind == CloseInfo::Kind::application && info->by_peer && info->code == 1 &&
         info->reason == "busy";
}

const Bytes& watch_request() {
  // One boot for every watch: a new one would tell the daemon the device restarted.
  static const Bytes request =
      write_json(Json(JsonObject{{"boot", Json(uint64_t{7})}, {"have", Json::array()}, {"op", Json("watch")}}));
  return request;
}

// A device's sessions, one per project in order; with `watch`, each sends
// the watch request and the answer's header is kept. The first failure ends
// the opening.
struct Opened {
  std::vector<MemberSession> sessions;
  std::vector<Bytes> headers;
  std::optional<Error> failure;
};

Task<Opened> open_each(std::shared_ptr<PeerEndpoint> endpoint, DeviceId server, Bytes certificate,
                       std::vector<std::string> projects, bool watch) {
  Opened out;
  for (size_t i = 0; i < projects.size() && !out.failure; ++i) {
    auto session = co_await e2e::open_member_session(endpoint, server, certificate, projects[i], kLimit);
    if (!session) {
      out.failure = std::move(session).error();
      break;
    }
    out.sessions.push_back(*session);
    if (!watch) continue;
    auto header = co_await e2e::request_and_header(*session, watch_request());
    if (header)
      out.headers.push_back(std::move(*header));
    else
      out.failure = std::move(header).error();
  }
  co_return out;
}

// Skips the object stream of the last push and reads the next push's header.
Task<Result<Bytes>> next_push_header(MemberSession session) {
  auto stream = co_await read_frame(session.stream, SystemTaskClock::instance(), kMaxFramePayload);
  if (!stream) co_return std::unexpected(std::move(stream).error());
  co_return co_await read_frame(session.stream, SystemTaskClock::instance(), kLivePushHeaderPayload);
}

struct Summary {
  double min = 0, median = 0, max = 0;
};
Summary summarize(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

class FairSessions : public e2e::DaemonTest {
 protected:
  FairSessions() : DaemonTest(kLimit) {}
  void SetUp() override {
    DaemonTest::SetUp();
    for (Teammate* t : {&ann_, &bob_}) place(*t);
  }

  // A device of its own for `mate`, linked at the stand-in, speaking through an endpoint of `runtime`.
  struct Device {
    SigningKey key = generate_signing_key();
    Bytes certificate;
    std::shared_ptr<PeerEndpoint> endpoint;
  };
  Device device_of(const Teammate& mate) {
    Device d;
    auto cert = e2e::linked_device_certificate(control_, d.key, mate.account, mate.name);
    EXPECT_TRUE(cert) << cert.error().long_form();
    if (cert) d.certificate = std::move(*cert);
    auto endpoint = e2e::member_endpoint(runtime_, d.key.secret(), relay_url_);
    EXPECT_TRUE(endpoint) << endpoint.error().long_form();
    if (endpoint) d.endpoint = std::move(*endpoint);
    return d;
  }
  void set_size(Teammate& t, const std::string& project, int size) {
    result(t, Json(JsonObject{{"field", Json("size")}, {"key", Json("title")}, {"op", Json("set")},
                              {"project", Json(project)}, {"value", Json(size)}}));
  }
  std::optional<ObjectId> head(const Teammate& t, const std::string& project) {
    return read_head_file(project_folder(t, project));
  }
  bool heads_equal(const Teammate& a, const Teammate& b, const std::string& project) {
    return testchild::wait_until(
        [&] {
          auto x = head(a, project);
          return x && x == head(b, project);
        },
        kLimit);
  }
  // Starts the device's sessions on the test's runtime.
  std::future<Opened> open_later(const Device& d, std::vector<std::string> projects, bool watch) {
    Task<Opened> task =
        open_each(d.endpoint, *parse_device_id(ann_.device), d.certificate, std::move(projects), watch);
    return asio::co_spawn(runtime_.executor(), std::move(task), asio::use_future);
  }
  // What a task of the test gave; one that does not end in time fails the
  // test with Ann's log and threads.
  template <typename T>
  std::optional<T> outcome(std::future<T>& task) {
    if (task.wait_for(2 * kLimit) == std::future_status::ready) return task.get();
    ADD_FAILURE() << "no end in time; Ann's log:\n"
                  << ann_.daemon->err() << "\nAnn's threads:\n"
                  << testchild::thread_stacks(dir_.path(), ann_.daemon->pid());
    return std::nullopt;
  }
  Opened open_now(const Device& d, std::vector<std::string> projects, bool watch) {
    auto task = open_later(d, std::move(projects), watch);
    std::optional<Opened> opened = outcome(task);
    if (opened) return std::move(*opened);
    Opened late;
    late.failure = Error("no end in time");
    return late;
  }

  Runtime runtime_{2, 1};
  Teammate ann_{"ann", "Ann"};
  Teammate bob_{"bob", "Bob"};
};

// The counts can be raised (or the hog turned off, 0) for a measuring run:
// HOLVAN_HOG_QUESTIONS, HOLVAN_HOG_WATCHES, HOLVAN_HOG_RUNS (Bob's restarts).
TEST_F(FairSessions, AHogKeepsItsShareWhileATeammateIsServedAtOnce) {
  const size_t questions = env_number("HOLVAN_HOG_QUESTIONS", 64);
  const size_t watches = env_number("HOLVAN_HOG_WATCHES", 4);
  const size_t runs = env_number("HOLVAN_HOG_RUNS", 1);
  sign_in(ann_);
  sign_in(bob_);
  Teammate hog{"hog", "Hog"};
  const Device hog_device = device_of(hog);
  ASSERT_TRUE(hog_device.endpoint);
  const std::string project = create_live_project(ann_, {&bob_, &hog}, kAppJson);
  ASSERT_FALSE(project.empty());
  set_size(ann_, project, 13);

  // The hog asks and asks, then watches the same project again and again.
  Opened asked = open_now(hog_device, std::vector<std::string>(questions, project), false);
  ASSERT_FALSE(asked.failure) << asked.failure->long_form() << ann_.daemon->err();
  std::vector<MemberSession> hog_watches;
  for (size_t i = 0; i < watches; ++i) {
    Opened w = open_now(hog_device, {project}, true);
    ASSERT_FALSE(w.failure) << "watch " << i << ": " << w.failure->long_form() << ann_.daemon->err();
    ASSERT_TRUE(parse_json(w.headers.at(0)) && parse_json(w.headers[0])->get("head")) << w.headers[0];
    hog_watches.push_back(w.sessions.at(0));
  }
  // Its surplus is closed "busy", oldest first; its newest watch stays.
  const size_t surplus = questions > kQuestionsPerProject ? questions - kQuestionsPerProject : 0;
  ASSERT_TRUE(testchild::wait_until(
      [&] {
        bool all = true;
        for (size_t i = 0; i < surplus; ++i) all = all && closed_busy(asked.sessions[i]);
        for (size_t i = 0; i + 1 < hog_watches.size(); ++i) all = all && closed_busy(hog_watches[i]);
        return all;
      },
      kLimit))
      << ann_.daemon->err();
  auto hog_open = [&] {
    size_t open = 0;
    for (const auto* list : {&asked.sessions, &hog_watches})
      for (const MemberSession& s : *list) {
        EXPECT_TRUE(!s.conn->close_info() || closed_busy(s)) << s.conn->close_info()->describe();
        open += s.conn->close_info() ? 0 : 1;
      }
    return open;
  };
  const size_t hog_holds = hog_open();
  EXPECT_LE(hog_holds, kQuestionsPerProject + 1);
  if (!hog_watches.empty()) {
    EXPECT_FALSE(hog_watches.back().conn->close_info());
  }

  // Bob, new to the project, joins while the hog holds all it may.
  const auto join_start = Wall::now();
  Json joined = result(bob_, Json(JsonObject{{"from", Json(ann_.device)}, {"op", Json("join")},
                                             {"project", Json(project)}}));
  ASSERT_EQ(joined.get("project") ? joined.get("project")->as_string() : "", project) << bob_.daemon->err();
  const double join_ms = ms_since(join_start);
  set_size(ann_, project, 14);
  ASSERT_TRUE(heads_equal(ann_, bob_, project)) << bob_.daemon->err();
  EXPECT_EQ(bob_.daemon->err().find("code 1: busy"), std::string::npos) << bob_.daemon->err();

  // Bob's daemon starts again behind Ann: from its start to its first "sync".
  std::vector<double> to_sync, to_head;
  for (size_t run = 0; run < runs; ++run) {
    bob_.daemon->interrupt();
    ASSERT_EQ(bob_.daemon->wait_exit(20s), 0) << bob_.daemon->err();
    set_size(ann_, project, 15 + static_cast<int>(run));
    const auto start_at = Wall::now();
    start(bob_);
    ASSERT_TRUE(bob_.daemon->wait_err(R"("event":"sync","from":"Ann")", kLimit)) << bob_.daemon->err();
    to_sync.push_back(ms_since(start_at));
    ASSERT_TRUE(heads_equal(ann_, bob_, project)) << bob_.daemon->err();
    to_head.push_back(ms_since(start_at));
    EXPECT_EQ(bob_.daemon->err().find("code 1: busy"), std::string::npos) << bob_.daemon->err();
  }
  const Summary sync = summarize(to_sync), heads = summarize(to_head);
  std::printf(
      "[ measure ] hog opened %zu questions + %zu watches, holds %zu; Bob's join %.0f ms; "
      "Bob's start to first sync over %zu run(s): min %.0f / median %.0f / max %.0f ms; "
      "to equal heads: min %.0f / median %.0f / max %.0f ms\n",
      questions, watches, hog_holds, join_ms, runs, sync.min, sync.median, sync.max, heads.min, heads.median,
      heads.max);

  // Serving Bob cost the hog nothing it was owed.
  EXPECT_EQ(hog_open(), hog_holds);
  hog_device.endpoint->shutdown();
}

// 20 projects, each shared with the same 5 teammates, every teammate watching
// every one from its own device: all 100 watches are admitted and answered
// with the project's head. HOLVAN_IDLE_QUESTIONS (at most the share) adds that
// many idle question sessions per teammate and project, to measure what a
// session costs the daemon.
TEST_F(FairSessions, EveryWatcherOfManyProjectsIsServed) {
  constexpr size_t kProjects = 20, kMates = 5;
  const size_t idle_questions = std::min<size_t>(env_number("HOLVAN_IDLE_QUESTIONS", 0), kQuestionsPerProject);
  sign_in(ann_);
  std::vector<Teammate> mates;
  for (size_t i = 0; i < kMates; ++i) mates.emplace_back("mate" + std::to_string(i), "Mate " + std::to_string(i));
  std::vector<Device> devices;
  for (const Teammate& m : mates) {
    devices.push_back(device_of(m));
    ASSERT_TRUE(devices.back().endpoint);
  }
  std::vector<Teammate*> members;
  for (Teammate& m : mates) members.push_back(&m);
  std::vector<std::string> projects;
  for (size_t p = 0; p < kProjects; ++p) {
    projects.push_back(create_live_project(ann_, members, kAppJson));
    ASSERT_FALSE(projects.back().empty());
    set_size(ann_, projects.back(), 20 + static_cast<int>(p));
  }

  // Ann's resident size after each step, for the cost of a session.
  struct Step {
    std::string what;
    size_t sessions;
    uint64_t rss;
  };
  const pid_t ann_pid = ann_.daemon->pid();
  std::vector<Step> steps{{"at rest", 0, e2e::proc_status_bytes(ann_pid, "VmRSS")}};
  // Each device opens its sessions beside the others.
  auto open_all = [&](bool watch) {
    std::vector<std::future<Opened>> pending;
    for (const Device& d : devices) pending.push_back(open_later(d, projects, watch));
    std::vector<Opened> out;
    for (auto& task : pending) {
      std::optional<Opened> opened = outcome(task);
      out.push_back(opened ? std::move(*opened) : Opened{{}, {}, Error("no end in time")});
    }
    return out;
  };
  std::vector<Opened> asked;
  auto ask_round = [&](const char* what) {
    for (Opened& o : open_all(false)) {
      EXPECT_FALSE(o.failure) << o.failure->long_form() << ann_.daemon->err();
      asked.push_back(std::move(o));
    }
    steps.push_back({what, kProjects * kMates, e2e::proc_status_bytes(ann_pid, "VmRSS")});
  };
  // Measured, the first questions come before the watches: they make each
  // device a new peer of each project, which Ann then watches back, so the
  // watches after them cost only their own sessions.
  if (idle_questions > 0) ask_round("questions of new peers (with Ann's watch back)");

  const auto started = Wall::now();
  std::vector<Opened> watched = open_all(true);
  const double watch_ms = ms_since(started);
  for (size_t d = 0; d < kMates; ++d) {
    ASSERT_FALSE(watched[d].failure) << mates[d].name << ": " << watched[d].failure->long_form() << ann_.daemon->err();
    ASSERT_EQ(watched[d].headers.size(), kProjects);
    for (size_t p = 0; p < kProjects; ++p) {
      auto header = parse_json(watched[d].headers[p]);
      ASSERT_TRUE(header) << watched[d].headers[p];
      const Json* h = header->get("head");
      ASSERT_TRUE(h && h->is_string()) << watched[d].headers[p];
      EXPECT_EQ(h->as_string(), head(ann_, projects[p])->hex()) << mates[d].name << " on project " << p;
    }
  }
  steps.push_back({idle_questions > 0 ? "watches" : "watches of new peers (with Ann's watch back)", kProjects * kMates,
                   e2e::proc_status_bytes(ann_pid, "VmRSS")});
  for (size_t q = 1; q < idle_questions; ++q) ask_round("idle questions");

  // Every session is still open: none was closed "busy" to make room.
  for (size_t d = 0; d < kMates; ++d)
    for (const MemberSession& s : watched[d].sessions)
      EXPECT_FALSE(s.conn->close_info()) << mates[d].name << ": " << s.conn->close_info()->describe();
  for (const Opened& o : asked)
    for (const MemberSession& s : o.sessions) EXPECT_FALSE(s.conn->close_info()) << s.conn->close_info()->describe();

  // The watchers go on being served: an edit reaches every one.
  set_size(ann_, projects[0], 99);
  const std::string moved = head(ann_, projects[0])->hex();
  for (size_t d = 0; d < kMates; ++d) {
    auto pushed = asio::co_spawn(runtime_.executor(), next_push_header(watched[d].sessions[0]), asio::use_future);
    std::optional<Result<Bytes>> header = outcome(pushed);
    ASSERT_TRUE(header);
    ASSERT_TRUE(*header) << header->error().long_form();
    auto parsed = parse_json(**header);
    ASSERT_TRUE(parsed && parsed->get("head")) << **header;
    EXPECT_EQ(parsed->get("head")->as_string(), moved) << mates[d].name;
  }

  std::printf("[ measure ] %zu watches of %zu projects answered in %.0f ms\n", kProjects * kMates, kProjects,
              watch_ms);
  for (size_t i = 1; i < steps.size(); ++i) {
    const double added = static_cast<double>(steps[i].rss) - static_cast<double>(steps[i - 1].rss);
    std::printf("[ measure ] Ann's RSS %.1f MB -> %.1f MB with %zu more %s: %.0f kB each\n", steps[i - 1].rss / 1e6,
                steps[i].rss / 1e6, steps[i].sessions, steps[i].what.c_str(), added / 1024.0 / steps[i].sessions);
  }
  for (const Device& d : devices) d.endpoint->shutdown();
}

}  // namespace
