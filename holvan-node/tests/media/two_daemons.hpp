// Two teammates' daemons as real programs, A and B, signed in through the
// stand-in service and sharing one live project: made on A with B's account
// as an editor, and joined by B from A's device. Each side's project is bound
// to a stand-in app process of its own on loopback (a Sorel catalog or a
// Cadra window). Each daemon is driven through its local API, one JSON line
// per request on its API port, and its events are read from its log. A test
// runs once directly and once through the relay with every direct path
// blocked on both sides. `TeamDaemons` is the same without the path as a
// test parameter, for fixtures with parameters of their own; it can also
// kill a daemon and start it again on the same home.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "answer_reading.hpp"
#include "apps/cadra/fake_cadra_process.hpp"
#include "apps/sorel/fake_sorel_process.hpp"
#include "atomic_file.hpp"
#include "daemon_test.hpp"
#include "json.hpp"
#include "node/media_records.hpp"
#include "program_child.hpp"
#include "test_port.hpp"

namespace holvan::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct PathCase {
  const char* name;
  bool relayed;  // HOLVAN_TEST_BLOCK_DIRECT=1 for both daemons
};
inline void PrintTo(const PathCase& path, std::ostream* os) { *os << path.name; }
inline const PathCase kPaths[] = {{"Direct", false}, {"ThroughTheRelay", true}};
inline std::string path_name(const ::testing::TestParamInfo<PathCase>& info) { return info.param.name; }

// A footage file in the test's folder, played by a clip in A's Cadra window.
struct FootageFile {
  std::string file_name;
  std::string bytes;
  bool named_at_b = false;  // B's window lists it as a file of another computer (name and size)
};

// A photo file in the test's folder, which each side's catalog may hold.
struct PhotoFile {
  std::string file_name;
  std::string bytes;
  bool at_b = false;  // B's catalog holds it too (the same file)
};

class TeamDaemons : public DaemonTest {
 protected:
  // A sanitizer build on a loaded machine is slow: QUIC, the relay's
  // lookups, sign-in polls, a join's passes and the app watchers' polls fit.
  static constexpr std::chrono::seconds kLimit{90};

  TeamDaemons() : DaemonTest(kLimit) {}

  void SetUp() override {
    DaemonTest::SetUp();
    if (HasFatalFailure()) return;
    for (Teammate* t : {&a_, &b_}) place(*t);
  }
  void TearDown() override {
    if (HasFailure())
      for (const Teammate* t : {&a_, &b_})
        if (t->daemon) std::cerr << "---- " << t->name << "'s log\n" << t->daemon->err() << "\n";
    DaemonTest::TearDown();
  }

  // Every direct path blocked on both sides: HOLVAN_TEST_BLOCK_DIRECT=1.
  virtual bool relayed() const = 0;

  // The daemon signed in with its own extra environment and the path's switch,
  // which its later starts keep.
  void sign_in_with(Teammate& t, std::vector<std::string> env = {}) {
    if (relayed()) env.push_back("HOLVAN_TEST_BLOCK_DIRECT=1");
    env_of_[&t] = env;
    extra_env_ = std::move(env);
    sign_in(t);
    extra_env_.clear();
    if (::testing::Test::HasFatalFailure()) return;
    if (relayed()) {
      ASSERT_TRUE(t.daemon->wait_err("direct peer paths are blocked", kLimit)) << log(t);
    }
  }
  // Both daemons signed in, each with its own extra environment.
  void sign_in_both(std::vector<std::string> a_env = {}, std::vector<std::string> b_env = {}) {
    sign_in_with(a_, std::move(a_env));
    if (::testing::Test::HasFatalFailure()) return;
    sign_in_with(b_, std::move(b_env));
  }
  // SIGKILL, as a crash ends it, then `holvand run` again on the same home
  // with the same environment, until it is online again. Its earlier log
  // stays in `log`.
  void kill_and_start(Teammate& t) {
    ASSERT_TRUE(t.daemon);
    ASSERT_EQ(::kill(t.daemon->pid(), SIGKILL), 0);
    ASSERT_TRUE(t.daemon->wait_exit(kLimit)) << t.name << "'s daemon outlived SIGKILL";
    earlier_logs_[&t] += t.daemon->err() + "\n";
    extra_env_ = env_of_[&t];
    start(t);
    extra_env_.clear();
    ASSERT_TRUE(t.daemon->wait_err(" online as ", kLimit)) << t.daemon->err();
  }

  // --- The local API: one request line with the home's token, one answer line.
  Json api(Teammate& t, Json request) {
    const std::string token = trimmed(read_file(t.home / "api.token").value_or(""));
    EXPECT_FALSE(token.empty()) << "no API token in " << t.home;
    request["token"] = token;
    return testport::loopback_ask(t.port, request);
  }
  // The result of an answer that must be "ok".
  Json api_result(Teammate& t, const Json& request) {
    const Json answer = api(t, request);
    const Json* ok = answer.get("ok");
    EXPECT_TRUE(ok && ok->is_bool() && ok->as_bool()) << write_json(request) << " -> " << write_json(answer);
    const Json* r = answer.get("result");
    return r ? *r : Json();
  }
  // The error text of an answer that must not be "ok".
  std::string api_error(Teammate& t, const Json& request) {
    const Json answer = api(t, request);
    const Json* ok = answer.get("ok");
    EXPECT_TRUE(ok && ok->is_bool() && !ok->as_bool()) << write_json(request) << " -> " << write_json(answer);
    return text_at(answer, "error");
  }

  // --- Events, as the daemon logs them: "[holvand] " and the event's JSON.
  // Every run's log, oldest first.
  std::string log(const Teammate& t) const {
    auto earlier = earlier_logs_.find(&t);
    return (earlier == earlier_logs_.end() ? std::string() : earlier->second) +
           (t.daemon ? t.daemon->err() : std::string());
  }
  // The teammate's events named `kind` about the shared project, in order.
  std::vector<Json> events(const Teammate& t, std::string_view kind) const {
    std::vector<Json> out;
    const std::string text = log(t);
    constexpr std::string_view kPrefix = "[holvand] {";
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
      end = text.find('\n', at);
      if (end == std::string::npos) break;  // a line still being written
      const std::string_view line(text.data() + at, end - at);
      if (!line.starts_with(kPrefix)) continue;
      auto event = parse_json(line.substr(kPrefix.size() - 1));
      if (!event || text_at(*event, "event") != kind) continue;
      if (const Json* p = event->get("project"); p && *p != Json(project_)) continue;
      out.push_back(std::move(*event));
    }
    return out;
  }
  // Waits until an event of `kind` satisfies `match`; the first that does.
  std::optional<Json> wait_event(const Teammate& t, std::string_view kind, const std::function<bool(const Json&)>& match,
                                 std::chrono::seconds limit = kLimit) const {
    std::optional<Json> found;
    testchild::wait_until(
        [&] {
          for (const Json& e : events(t, kind))
            if (match(e)) {
              found = e;
              return true;
            }
          return false;
        },
        limit);
    return found;
  }

  // --- The shared project.
  // A's live project bound to `a_app` with B's account (and those of
  // `more_members_`) as editors; then `before_join` (what A does before B is
  // there), and B joins it from A's device bound to `b_app`. Returns once
  // both hold the same head, each sees the other online, and A's files list
  // B's device.
  void share(const Json& a_app, const Json& b_app, const std::function<void()>& before_join = {}) {
    Json members = Json::array();
    members.push_back(Json(JsonObject{{"account", Json(b_.account)}, {"role", Json("editor")}}));
    for (const Teammate* t : more_members_)
      members.push_back(Json(JsonObject{{"account", Json(t->account)}, {"role", Json("editor")}}));
    const Json made = api_result(a_, Json(JsonObject{{"app", a_app},
                                                     {"members", members},
                                                     {"mode", Json("live")},
                                                     {"name", Json("Shoot")},
                                                     {"op", Json("create-project")}}));
    ASSERT_TRUE(made.get("project") && made.get("project")->is_string()) << write_json(made);
    project_ = made.get("project")->as_string();
    if (before_join) before_join();
    if (::testing::Test::HasFatalFailure()) return;
    const Json joined = api_result(b_, Json(JsonObject{{"app", b_app},
                                                       {"from", Json(a_.device)},
                                                       {"op", Json("join")},
                                                       {"project", Json(project_)}}));
    ASSERT_EQ(text_at(joined, "project"), project_) << write_json(joined);
    ASSERT_TRUE(heads_agree()) << log(b_);
    ASSERT_TRUE(testchild::wait_until([&] { return online(a_, b_) && online(b_, a_); }, kLimit))
        << log(a_) << "\n----\n" << log(b_);
    const fs::path a_folder = project_folder(a_, project_);
    ASSERT_TRUE(testchild::wait_until(
        [&] {
          return read_file(a_folder / "peers.json").value_or("").find(b_.device) != std::string::npos &&
                 read_file(a_folder / "names.json").value_or("").find(b_.device) != std::string::npos;
        },
        kLimit))
        << log(a_);
  }

  // Photo files written into the test's folder; A's catalog holds them all,
  // B's those marked `at_b`. The project is bound to each side's catalog.
  void share_sorel(const std::vector<PhotoFile>& photos, const std::function<void()>& before_join = {}) {
    const fs::path folder = dir_.path() / "photos";
    fs::create_directories(folder);
    for (const char* who : {"a-sorel", "b-sorel"}) fs::create_directories(dir_.path() / who);
    a_sorel_ = std::make_unique<sorel_test::FakeSorelApp>(dir_.path() / "a-sorel");
    b_sorel_ = std::make_unique<sorel_test::FakeSorelApp>(dir_.path() / "b-sorel");
    for (const PhotoFile& p : photos) {
      ASSERT_TRUE(write_file_atomic(folder / p.file_name, p.bytes));
      add_photo(*a_sorel_, folder / p.file_name);
      if (p.at_b) add_photo(*b_sorel_, folder / p.file_name);
    }
    share(sorel_app(*a_sorel_), sorel_app(*b_sorel_), before_join);
  }
  fs::path photo_path(const std::string& file_name) const { return dir_.path() / "photos" / file_name; }
  static void add_photo(const sorel_test::FakeSorelApp& catalog, const fs::path& file) {
    catalog.ask(write_json(Json(JsonObject{{"op", Json("add")}, {"path", Json(file.string())}})));
  }
  static Json sorel_app(const sorel_test::FakeSorelApp& catalog) {
    return Json(JsonObject{{"kind", Json("sorel-control")}, {"port", Json(uint64_t(catalog.control_port()))}});
  }
  // The photos a catalog holds, those held back included.
  static std::vector<Json> catalog_photos(const sorel_test::FakeSorelApp& catalog) {
    const Json answer = catalog.ask(R"({"op":"photos"})");
    const Json* photos = answer.get("photos");
    return photos && photos->is_array() ? photos->as_array() : std::vector<Json>{};
  }

  // Footage files written into the test's folder, one clip each in A's Cadra
  // window; B's window opens a project file of its own, which holds none of
  // them and names those marked `named_at_b`. The project is bound to each
  // side's window.
  void share_cadra(const std::vector<FootageFile>& footage, const std::function<void()>& before_join = {}) {
    a_cadra_ = std::make_unique<cadra_test::FakeCadraWindow>(dir_.path() / "a-cadra");
    const Json opened = a_cadra_->open(dir_.path() / "a-cadra" / "film.cadra");
    const uint64_t sequence = opened.get("sequences")->as_array().at(0).as_u64();
    const fs::path folder = dir_.path() / "footage";
    fs::create_directories(folder);
    uint64_t start = 0;
    for (const auto& [file_name, bytes, named_at_b] : footage) {
      ASSERT_TRUE(write_file_atomic(folder / file_name, bytes));
      const Json added = a_cadra_->ask(Json(JsonObject{{"op", Json("add_media")},
                                                       {"path", Json((folder / file_name).string())},
                                                       {"size", Json(uint64_t(bytes.size()))}}));
      a_cadra_->add_clip(sequence, Json(JsonObject{{"edit", JsonObject{{"cut", Json::Array{Json(start), Json(8), Json(0)}},
                                                                       {"item", added.get("item")->as_u64()}}}}));
      start += 8;
    }
    b_cadra_ = std::make_unique<cadra_test::FakeCadraWindow>(dir_.path() / "b-cadra");
    b_cadra_->open(dir_.path() / "b-cadra" / "film.cadra");
    for (const FootageFile& f : footage)
      if (f.named_at_b)
        b_cadra_->ask(Json(JsonObject{{"op", Json("add_media")},
                                      {"path", Json("/elsewhere/" + f.file_name)},
                                      {"size", Json(uint64_t(f.bytes.size()))}}));
    share(a_cadra_->binding(), b_cadra_->binding(), before_join);
  }
  fs::path footage_path(const std::string& file_name) const { return dir_.path() / "footage" / file_name; }

  // --- State on disk.
  std::string head(const Teammate& t) const {
    return trimmed(read_file(project_folder(t, project_) / "head").value_or(""));
  }
  // Waits until both have a head and it is the same.
  bool heads_agree() const {
    return testchild::wait_until([&] { return !head(a_).empty() && head(a_) == head(b_); }, kLimit);
  }
  // `who` lists `other` as a teammate online in the project's "status".
  bool online(Teammate& who, const Teammate& other) {
    const Json status = api(who, Json(JsonObject{{"op", Json("status")}, {"project", Json(project_)}}));
    const Json* r = status.get("result");
    const Json* teammates = r ? r->get("teammates") : nullptr;
    if (!teammates || !teammates->is_array()) return false;
    for (const Json& t : teammates->as_array()) {
      const Json* on = t.get("online");
      if (text_at(t, "device") == other.device && on && on->is_bool() && on->as_bool()) return true;
    }
    return false;
  }
  fs::path media_folder(const Teammate& t) const { return t.home / "media"; }
  // <home>/media/<kind>/<first 8 hex of the project id>
  fs::path media_subfolder(const Teammate& t, const char* kind) const {
    return media_folder(t) / kind / project_.substr(0, 8);
  }
  std::optional<Json> read_json_file(const fs::path& path) const {
    auto text = read_file(path);
    if (!text) return std::nullopt;
    auto parsed = parse_json(*text);
    return parsed ? std::optional<Json>(std::move(*parsed)) : std::nullopt;
  }

  // The teammate's previews index (empty while there is none).
  PreviewIndex read_previews(const Teammate& t) const {
    const std::string text = read_file(media_folder(t) / "previews.json").value_or("");
    auto index = parse_previews_file(text);
    return index ? std::move(*index) : PreviewIndex{};
  }
  // The teammate's cadra.json entry of a footage, if any.
  std::optional<CadraMedia> cadra_media(const Teammate& t, const std::string& key) const {
    const std::string text = read_file(project_folder(t, project_) / "cadra.json").value_or("");
    auto state = parse_cadra_state(text);
    if (!state || !state->media.contains(key)) return std::nullopt;
    return state->media.at(key);
  }

  // Through the relay, each daemon's sync connections from the other came by
  // it and never directly.
  void expect_path_taken() const {
    if (!relayed()) return;
    for (auto [to, from] : {std::pair{&a_, &b_}, std::pair{&b_, &a_}}) {
      const std::string prefix = "test switch: sync connection from " + from->device.substr(0, 8);
      EXPECT_EQ(log(*to).find(prefix + " came directly"), std::string::npos) << log(*to);
    }
    const std::string from_b = "test switch: sync connection from " + b_.device.substr(0, 8);
    EXPECT_NE(log(a_).find(from_b + " came through the relay"), std::string::npos) << log(a_);
  }

  static std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
  }

  Teammate a_{"ann", "Ann"};
  Teammate b_{"bob", "Bob"};
  std::vector<const Teammate*> more_members_;  // editors of the shared project beside B
  std::string project_;
  // The apps outlive both daemons, which TearDown stops.
  std::unique_ptr<sorel_test::FakeSorelApp> a_sorel_, b_sorel_;
  std::unique_ptr<cadra_test::FakeCadraWindow> a_cadra_, b_cadra_;

 private:
  std::map<const Teammate*, std::vector<std::string>> env_of_;
  std::map<const Teammate*, std::string> earlier_logs_;
};

class TwoDaemons : public TeamDaemons, public ::testing::WithParamInterface<PathCase> {
 protected:
  bool relayed() const override { return GetParam().relayed; }
};

}  // namespace holvan::e2e
