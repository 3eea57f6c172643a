// The stored ref updates of a real daemon across a kill and a clean stop:
// every update a "set" was answered for is in the project database even
// when the daemon is killed (SIGKILL) in the middle of a stream of them,
// before refs.json has caught up; the next start writes refs.json again
// from the database before anything reads it; and a clean stop leaves
// refs.json whole and current, as an older daemon reading the folder needs.
// While the daemon runs, refs.json catches up by itself.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "answer_reading.hpp"
#include "atomic_file.hpp"
#include "daemon_test.hpp"
#include "node/project_folder.hpp"
#include "node/sync_sets.hpp"
#include "store.hpp"
#include "workflow.hpp"

using namespace holvan;
using namespace holvan::e2e;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kLimit = 60s;

constexpr std::string_view kItems =
    R"({"color-1":{"kind":"lab.photo","lane":"color","schema":1,"state":{"text":{"size":10}},"assets":[]}})";

// What the project database of a stopped daemon records, and the versions those updates name.
struct Recorded {
  std::set<ObjectId> ids;
  std::vector<std::string> versions;
};

Recorded recorded_in(const fs::path& folder) {
  Recorded out;
  auto store = open_object_store(folder / kProjectDatabaseFile);
  EXPECT_TRUE(store) << store.error().long_form();
  if (!store) return out;
  auto keys = (*store)->state_keys(kRefRecordPrefix);
  EXPECT_TRUE(keys) << keys.error().long_form();
  if (!keys) return out;
  for (const std::string& key : *keys) {
    auto id = parse_object_id(std::string_view(key).substr(kRefRecordPrefix.size()));
    EXPECT_TRUE(id) << key;
    if (!id) continue;
    out.ids.insert(*id);
    auto ref = load_signed_ref(**store, *id);
    EXPECT_TRUE(ref) << "a recorded update that is not stored: " << key;
    if (ref) out.versions.push_back(ref->update.body.version);
  }
  return out;
}

bool names_version(const Recorded& r, const std::string& short_id) {
  for (const std::string& v : r.versions)
    if (!short_id.empty() && v.starts_with(short_id)) return true;
  return false;
}

class RefRecordsEndToEnd : public DaemonTest {
 protected:
  RefRecordsEndToEnd() : DaemonTest(kLimit) {}
  void SetUp() override {
    DaemonTest::SetUp();
    if (HasFatalFailure()) return;
    place(ann_);
  }

  Json set_request(int size) const {
    return Json(JsonObject{{"field", Json("text.size")},
                           {"key", Json("color-1")},
                           {"op", Json("set")},
                           {"project", Json(project_)},
                           {"value", Json(size)}});
  }
  // One "set" by a `holvand call` of its own: the version it was answered
  // with (short), or none when the call did not end well (the daemon was killed).
  std::optional<std::string> set_once(int size) {
    auto child = holvand(ann_, {"call", "--json", write_json(set_request(size))});
    const std::optional<int> code = child->wait_exit(kLimit);
    last_answer_ = child->out() + child->err();
    if (code != 0) return std::nullopt;
    auto answer = parse_json(child->out());
    if (!answer || !answer->get("ok") || !answer->get("ok")->as_bool()) return std::nullopt;
    const Json* result = answer->get("result");
    if (!result) return std::nullopt;
    return text_at(*result, "version");
  }
  fs::path folder() const { return project_folder(ann_, project_); }

  Teammate ann_{"ann", "Ann"};
  std::string project_;
  std::string last_answer_;  // of the last "set", for a failure's message
};

TEST_F(RefRecordsEndToEnd, AKillInAStreamOfRefUpdatesLosesNoneAndACleanStopLeavesTheFileWhole) {
  ASSERT_NO_FATAL_FAILURE(sign_in(ann_));
  const Json made = result(ann_, Json(JsonObject{{"members", Json::array()},
                                                 {"mode", Json("approve")},
                                                 {"name", Json("Poster")},
                                                 {"op", Json("create-project")}}));
  project_ = text_at(made, "project");
  ASSERT_FALSE(project_.empty()) << write_json(made);
  ASSERT_TRUE(write_file_atomic(folder() / "app.json", std::string(kItems)));

  // A stream of edits, each answered only once its ref update is saved; the
  // daemon is killed while it goes on.
  std::mutex mu;
  std::vector<std::string> answered;
  std::atomic<bool> stop{false}, ended{false};
  std::thread stream([&] {
    for (int i = 0; !stop && i < 400; ++i) {
      auto version = set_once(20 + i);
      if (!version) break;
      std::lock_guard lock(mu);
      answered.push_back(*version);
    }
    ended = true;
  });
  const bool enough = testchild::wait_until(
      [&] {
        std::lock_guard lock(mu);
        return answered.size() >= 12 || ended;
      },
      kLimit) && !ended;
  if (enough) ::kill(ann_.daemon->pid(), SIGKILL);
  stop = true;
  stream.join();
  ASSERT_TRUE(enough) << last_answer_ << "\n" << ann_.daemon->err();
  ASSERT_TRUE(ann_.daemon->wait_exit(20s));
  ann_.earlier_logs += ann_.daemon->err();

  const Recorded after_kill = recorded_in(folder());
  for (const std::string& version : answered)
    EXPECT_TRUE(names_version(after_kill, version)) << "the update of answered version " << version << " was lost";
  const std::set<ObjectId> file_after_kill = read_json_list(folder() / "refs.json");
  for (const ObjectId& id : file_after_kill)
    EXPECT_TRUE(after_kill.ids.contains(id)) << "refs.json names an update the database does not record";
  std::printf("[refs] %zu answered edits; %zu updates recorded, refs.json listed %zu at the kill\n", answered.size(),
              after_kill.ids.size(), file_after_kill.size());

  // The next start writes refs.json again from the database at once.
  start(ann_);
  ASSERT_TRUE(ann_.daemon->wait_err(" online as ", kLimit)) << ann_.daemon->err();
  const std::set<ObjectId> file_at_start = read_json_list(folder() / "refs.json");
  for (const ObjectId& id : after_kill.ids) EXPECT_TRUE(file_at_start.contains(id)) << "not written again: " << id.hex();
  if (file_after_kill != after_kill.ids) {
    EXPECT_NE(ann_.daemon->err().find("refs.json lacked "), std::string::npos) << ann_.daemon->err();
  }

  // A burst faster than the file follows: the file catches up by itself
  // within about a second. Then another, and a clean stop at once.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(set_once(500 + i)) << last_answer_ << "\n" << ann_.daemon->err();
  EXPECT_TRUE(testchild::wait_until(
      [&] { return read_json_list(folder() / "refs.json").size() >= file_at_start.size() + 6; }, kLimit))
      << read_json_list(folder() / "refs.json").size() << " listed, " << file_at_start.size() << " at the start";
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(set_once(600 + i)) << last_answer_ << "\n" << ann_.daemon->err();
  ann_.daemon->interrupt();
  ASSERT_EQ(ann_.daemon->wait_exit(20s), 0) << ann_.daemon->err();
  const Recorded after_stop = recorded_in(folder());
  EXPECT_GE(after_stop.ids.size(), after_kill.ids.size() + 12);
  const std::string text = read_file(folder() / "refs.json").value_or("");
  EXPECT_EQ(text, write_json(id_set_as_hex(after_stop.ids))) << "whole, current and in its compact form";
  for (const auto& entry : fs::directory_iterator(folder()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("refs.tmp")) << entry.path();
}

}  // namespace
