// Two teammates' daemons that reach each other only through the lossy link:
// every direct path is blocked (the test switch), so their packets go through
// the relay, and Ann is given the link's address as her relay. Every datagram
// between them then crosses the link once, each way with its loss and delay.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <tuple>
#include <memory>
#include <string>
#include <vector>

#include "atomic_file.hpp"
#include "daemon_test.hpp"
#include "standin_child.hpp"

using namespace holvan;
using e2e::Teammate;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kLimit = 60s;  // bound on each wait; never reached when it works

class LossyLinkEndToEnd : public e2e::DaemonTest {
 protected:
  explicit LossyLinkEndToEnd(std::chrono::seconds limit = kLimit) : DaemonTest(limit) {}
  void SetUp() override {
    DaemonTest::SetUp();
    if (HasFatalFailure()) return;
    for (Teammate* t : {&ann_, &bob_}) place(*t);
    extra_env_ = {"HOLVAN_TEST_BLOCK_DIRECT=1"};
    const std::string relay = relay_url_.substr(relay_url_.find("://") + 3);
    link_ = std::make_unique<standin_test::Program>(
        LOSSY_LINK_PATH,
        std::vector<std::string>{"--to", relay, "--loss", "0.05", "--delay-ms", "50", "--seed", "20240"},
        std::vector<std::string>{});
    auto address = link_->io().next();
    ASSERT_TRUE(address);
    ann_.relay_url = "udp://" + *address;
    auto seed = link_->io().next();
    ASSERT_TRUE(seed);
    std::printf("lossy link at %s, %s\n", address->c_str(), seed->c_str());
  }
  void TearDown() override {
    DaemonTest::TearDown();
    if (link_) {
      link_->stop();
      EXPECT_EQ(link_->wait(), 0);
    }
  }

  std::string log(const Teammate& t) const { return t.daemon->err(); }
  std::string logs() const { return log(ann_) + "\n----\n" + log(bob_); }

  std::map<std::string, uint64_t> link_stats() {
    link_->io().send("stats");
    std::map<std::string, uint64_t> out;
    std::string side;
    std::string line = link_->io().next().value_or("");
    for (size_t at = 0; at < line.size();) {
      size_t end = std::min(line.find(' ', at), line.size());
      std::string word = line.substr(at, end - at);
      at = end + 1;
      size_t eq = word.find('=');
      if (eq == std::string::npos) side = word;
      else out[side + "." + word.substr(0, eq)] = std::stoull(word.substr(eq + 1));
    }
    return out;
  }

  void set(Teammate& t, const std::string& project, const char* field, int value) {
    result(t, Json(JsonObject{{"field", Json(field)}, {"key", Json("title")}, {"op", Json("set")},
                              {"project", Json(project)}, {"value", Json(value)}}));
  }
  static std::string app_json(const Teammate& t, const std::string& project) {
    return read_file(project_folder(t, project) / "app.json").value_or("");
  }
  bool app_shows(const Teammate& t, const std::string& project, int size,
                 std::chrono::milliseconds limit = kLimit) {
    const std::string want = "\"size\": " + std::to_string(size);
    return testchild::wait_until([&] { return app_json(t, project).find(want) != std::string::npos; }, limit);
  }
  std::string head(Teammate& t, const std::string& project) {
    const Json status = result(t, Json(JsonObject{{"op", Json("status")}, {"project", Json(project)}}));
    const Json* h = status.get("head");
    return h && h->is_string() ? h->as_string() : std::string();
  }

  Teammate ann_{"ann", "Ann"};
  Teammate bob_{"bob", "Bob"};
  std::unique_ptr<standin_test::Program> link_;
};

TEST_F(LossyLinkEndToEnd, EditsConvergeThroughLossAndDelay) {
  sign_in(ann_);
  sign_in(bob_);
  const std::string project = create_live_project(
      ann_, {&bob_}, R"({"title":{"kind":"lab.photo","lane":"develop","schema":1,"state":{"size":12,"width":1},"assets":[]}})");
  ASSERT_FALSE(project.empty());
  Json joined =
      result(bob_, Json(JsonObject{{"from", Json(ann_.device)}, {"op", Json("join")}, {"project", Json(project)}}));
  ASSERT_EQ(joined.get("project") ? joined.get("project")->as_string() : "", project) << logs();

  // Edits one side after the other, each waited for on the other side.
  for (int size = 20; size < 24; ++size) {
    Teammate& from = size % 2 ? bob_ : ann_;
    Teammate& to = size % 2 ? ann_ : bob_;
    set(from, project, "size", size);
    ASSERT_TRUE(app_shows(to, project, size)) << "edit " << size << "\n" << logs();
  }
  // Two at once, one on each side: the merge settles both on one head.
  set(ann_, project, "size", 30);
  set(bob_, project, "width", 5);
  std::string ann_head, bob_head;
  ASSERT_TRUE(testchild::wait_until(
      [&] {
        ann_head = head(ann_, project);
        bob_head = head(bob_, project);
        const std::string a = app_json(ann_, project);
        return !ann_head.empty() && ann_head == bob_head && a == app_json(bob_, project) &&
               a.find("\"size\": 30") != std::string::npos && a.find("\"width\": 5") != std::string::npos;
      },
      kLimit))
      << ann_head << " / " << bob_head << "\n"
      << logs();

  // Everything went through the link, and through the relay behind it.
  const std::string from_bob = "test switch: sync connection from " + bob_.device.substr(0, 8);
  EXPECT_NE(log(ann_).find(from_bob + " came through the relay"), std::string::npos) << log(ann_);
  EXPECT_EQ(log(ann_).find(from_bob + " came directly"), std::string::npos) << log(ann_);
  auto n = link_stats();
  EXPECT_GT(n["up.sent"], 0u);
  EXPECT_GT(n["down.sent"], 0u);
  std::printf("link: %llu up, %llu dropped; %llu down, %llu dropped\n",
              static_cast<unsigned long long>(n["up.in"]), static_cast<unsigned long long>(n["up.dropped"]),
              static_cast<unsigned long long>(n["down.in"]), static_cast<unsigned long long>(n["down.dropped"]));
}

// The long run, when asked for (`make lossy`): a big join through the link,
// edits each waited for, then a 30 s cut with edits on both sides made
// during it, which must settle on their own once the link is back.
class LossyLinkLongRun : public LossyLinkEndToEnd {
 protected:
  // One call may carry the whole join through loss and delay.
  static constexpr auto kLongLimit = 600s;
  LossyLinkLongRun() : LossyLinkEndToEnd(kLongLimit) {}
  void SetUp() override {
    if (!std::getenv("HOLVAN_LOSSY_LONG"))
      GTEST_SKIP() << "the long lossy-link run is asked for with HOLVAN_LOSSY_LONG=1";
    LossyLinkEndToEnd::SetUp();
  }

  static std::string item_key(int i) {
    char key[16];
    std::snprintf(key, sizeof key, "item%05d", i);
    return key;
  }
  static std::string items(int count) {
    std::string out = "{";
    for (int i = 0; i < count; ++i)
      out += (i ? "," : "") + ("\"" + item_key(i) + "\"") + R"(:{"kind":"lab.photo","lane":"develop","schema":1,)" +
             R"("state":{"size":)" + std::to_string(i) + R"(,"width":1},"assets":[]})";
    return out + "}";
  }
  void set_item(Teammate& t, const std::string& project, int item, int size) {
    result(t, Json(JsonObject{{"field", Json("size")}, {"key", Json(item_key(item))}, {"op", Json("set")},
                              {"project", Json(project)}, {"value", Json(size)}}));
  }
  // Both sides on one head with the same app.json bytes.
  bool converged(const std::string& project, std::chrono::milliseconds limit) {
    return testchild::wait_until(
        [&] {
          const std::string a = head(ann_, project);
          return !a.empty() && a == head(bob_, project) && app_json(ann_, project) == app_json(bob_, project);
        },
        limit);
  }

  using Clock = std::chrono::steady_clock;
  static double seconds_since(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
  }
};

TEST_F(LossyLinkLongRun, BigJoinAndEditsConvergeAndACutRecovers) {
  constexpr int kItems = 10'000, kWaitedEdits = 40, kEditsInTheCut = 10;
  constexpr auto kCut = 30s;
  // Sizes above every item's own, so each value shows once in app.json.
  constexpr int kFirstValue = 100'000;
  sign_in(ann_);
  sign_in(bob_);
  const std::string project = create_live_project(ann_, {&bob_}, items(kItems));
  ASSERT_FALSE(project.empty());
  // A setting changed records the whole app.json as the first version.
  set_item(ann_, project, 0, kFirstValue);
  ASSERT_TRUE(testchild::wait_until([&] { return !head(ann_, project).empty(); }, kLongLimit)) << log(ann_);

  const auto join_start = Clock::now();
  Json joined =
      result(bob_, Json(JsonObject{{"from", Json(ann_.device)}, {"op", Json("join")}, {"project", Json(project)}}));
  ASSERT_EQ(joined.get("project") ? joined.get("project")->as_string() : "", project) << logs();
  ASSERT_TRUE(converged(project, kLongLimit)) << logs();
  const double join_s = seconds_since(join_start);
  std::printf("join of %d items: %.1f s (%zu bytes of app.json)\n", kItems, join_s, app_json(bob_, project).size());

  // Edits one side after the other, each waited for on the other side.
  std::vector<double> took;
  int value = kFirstValue;
  for (int i = 0; i < kWaitedEdits; ++i) {
    Teammate& from = i % 2 ? bob_ : ann_;
    Teammate& to = i % 2 ? ann_ : bob_;
    ++value;
    const auto start = Clock::now();
    set_item(from, project, 1 + i * 97 % (kItems - 1), value);
    ASSERT_TRUE(app_shows(to, project, value, kLongLimit)) << "edit " << i << "\n" << logs();
    took.push_back(seconds_since(start));
  }
  ASSERT_TRUE(converged(project, kLongLimit)) << logs();
  std::vector<double> sorted = took;
  std::sort(sorted.begin(), sorted.end());
  std::printf("%d edits, each seen by the other side after: min %.2f s, median %.2f s, max %.2f s\n", kWaitedEdits,
              sorted.front(), sorted[sorted.size() / 2], sorted.back());

  // The link goes dead for 30 s; both sides edit meanwhile.
  const size_t ann_before = log(ann_).size(), bob_before = log(bob_).size();
  link_->io().send("cut " + std::to_string(std::chrono::milliseconds(kCut).count()));
  ASSERT_EQ(link_->io().next().value_or(""), "ok");
  const auto cut_end = Clock::now() + kCut;
  const auto cut_end_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              (std::chrono::system_clock::now() + kCut).time_since_epoch())
                              .count();
  std::vector<int> in_the_cut;
  for (int i = 0; i < kEditsInTheCut; ++i) {
    ++value;
    set_item(i % 2 ? bob_ : ann_, project, 5000 + i, value);
    in_the_cut.push_back(value);
  }
  ASSERT_TRUE(Clock::now() < cut_end) << "the edits took longer than the cut";
  // When each side's log first says the session was lost, and that the other came back, past the cut's end.
  std::map<std::string, double> seen;
  auto note = [&](const Teammate& t, size_t from, const char* what, const std::string& text) {
    const std::string key = t.name + ": " + what;
    if (!seen.contains(key) && log(t).find(text, from) != std::string::npos)
      seen[key] = std::chrono::duration<double>(Clock::now() - cut_end).count();
  };
  ASSERT_TRUE(testchild::wait_until(
      [&] {
        for (auto [t, other, from] : {std::tuple{&ann_, &bob_, ann_before}, std::tuple{&bob_, &ann_, bob_before}}) {
          note(*t, from, "session lost", "connection lost");
          note(*t, from, "the other's connection came", "sync connection from " + other->device.substr(0, 8));
        }
        const std::string a = head(ann_, project);
        if (a.empty() || a != head(bob_, project)) return false;
        const std::string text = app_json(ann_, project);
        if (text != app_json(bob_, project)) return false;
        for (int v : in_the_cut)
          if (text.find("\"size\": " + std::to_string(v)) == std::string::npos) return false;
        return true;
      },
      kCut + kLongLimit))
      << logs();
  const double recovered_s = std::chrono::duration<double>(Clock::now() - cut_end).count();
  std::printf("after a %lld s cut with %d edits made during it: converged %.1f s after the link came back\n",
              static_cast<long long>(kCut.count()), kEditsInTheCut, recovered_s);

  for (const auto& [what, at] : seen) std::printf("  %s %+.1f s from the link's coming back\n", what.c_str(), at);
  // How each side came back: its lines other than events since the cut,
  // and when it first took in the other's work after the link was back.
  for (auto [t, from] : {std::pair{&ann_, ann_before}, std::pair{&bob_, bob_before}}) {
    const std::string text = log(*t).substr(from);
    std::optional<long long> first_sync_ms;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = text.substr(at, end - at);
      if (!line.starts_with("[holvand] {")) {
        std::printf("  %s: %s\n", t->name.c_str(), line.c_str());
        continue;
      }
      auto event = parse_json(std::string_view(line).substr(10));
      const Json* now = event ? event->get("now_ms") : nullptr;
      const Json* kind = event ? event->get("event") : nullptr;
      if (!first_sync_ms && kind && *kind == Json("sync") && now && now->is_u64())
        first_sync_ms = static_cast<long long>(now->as_u64()) - cut_end_ms;
    }
    if (first_sync_ms)
      std::printf("  %s took in the other's work %.1f s after the link came back\n", t->name.c_str(),
                  *first_sync_ms / 1000.0);
  }

  auto n = link_stats();
  std::printf("link: up %llu in, %llu dropped, %llu sent; down %llu in, %llu dropped, %llu sent\n",
              static_cast<unsigned long long>(n["up.in"]), static_cast<unsigned long long>(n["up.dropped"]),
              static_cast<unsigned long long>(n["up.sent"]), static_cast<unsigned long long>(n["down.in"]),
              static_cast<unsigned long long>(n["down.dropped"]), static_cast<unsigned long long>(n["down.sent"]));
  const std::string from_bob = "test switch: sync connection from " + bob_.device.substr(0, 8);
  EXPECT_EQ(log(ann_).find(from_bob + " came directly"), std::string::npos) << log(ann_);
}

}  // namespace
