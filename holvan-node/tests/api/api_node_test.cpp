// The signed-in API service over a hub with one toy project: "set" takes the
// project's work lock on the io side before its work goes to the blocking
// pool, so a task that holds the lock and awaits the pool still gets a
// thread while more "set"s than the pool has threads wait for it.
#include "api/api_node.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "apps/create_project.hpp"
#include "atomic_file.hpp"
#include "node/project_folder.hpp"
#include "node_fixture.hpp"
#include "program_child.hpp"

using namespace holvan;
using namespace std::chrono_literals;

namespace {

constexpr size_t kPoolThreads = 2;

struct ToyApi : ::testing::Test {
  Runtime rt{2, kPoolThreads};
  nodetest::NodeHome home;
  std::shared_ptr<Hub> hub = home.load();
  std::shared_ptr<Project> project;
  std::shared_ptr<HubApiService> api;

  ToyApi() {
    auto created = create_project_folder(hub, "P", Binding{}, {}, "live");
    EXPECT_TRUE(created) << created.error().long_form();
    project = *created;
    EXPECT_TRUE(write_file_atomic(
        project->folder / "app.json",
        R"({"title":{"kind":"lab.photo","lane":"develop","schema":1,"state":{"text":{"size":12}},"assets":[]}})"));
    api = std::make_shared<HubApiService>(hub, rt.blocking_pool());
  }
  // The request with "project" set to this project's id, unless it names one itself.
  Json request(std::string_view text) {
    Json r = *parse_json(text);
    if (!r.get("project")) r.as_object().insert_or_assign("project", Json(project->id().hex()));
    return r;
  }
  std::string answer(std::string_view text) { return write_json(rt.block_on(api->answer(request(text)))); }
  // Waits for every answer; a hang prints every thread's stack and ends the test program.
  std::vector<Json> answers_of(std::vector<std::future<Json>>& pending) {
    std::vector<Json> out;
    for (auto& f : pending) {
      if (f.wait_for(20s) != std::future_status::ready) {
        std::fprintf(stderr, "the answers did not come within 20 s (work lock waiters: %zu); threads:\n%s\n",
                     project->work_lock.waiting(), testchild::thread_stacks(home.home()).c_str());
        std::fflush(stderr);
        std::_Exit(1);
      }
      out.push_back(f.get());
    }
    return out;
  }
};

TEST_F(ToyApi, SetAnswersInItsOrderOfChecks) {
  struct Case {
    const char* request;
    const char* answer;
  } cases[] = {
      {R"({"op":"set","project":null,"key":"title"})", R"({"error":"project missing","ok":false})"},
      {R"({"op":"set","project":"0123456","key":"title"})", R"({"error":"no such project on this device","ok":false})"},
      {R"({"op":"set","key":12,"field":"text.size"})", R"({"error":"key missing","ok":false})"},
      {R"({"op":"set","key":"title"})", R"({"error":"field missing","ok":false})"},
      {R"({"op":"set","key":"nope","field":"text.size","value":1})", R"({"error":"no such item","ok":false})"},
      {R"({"op":"set","key":"title","field":"text.nope","value":1})", R"({"error":"no such setting","ok":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.request), c.answer) << c.request;
  EXPECT_FALSE(project->work_lock.locked());

  // Without "value" the setting becomes null.
  auto set = *parse_json(answer(R"({"op":"set","key":"title","field":"text.size"})"));
  ASSERT_TRUE(set.get("ok")->as_bool()) << write_json(set);
  EXPECT_EQ(set.get("result")->get("version")->as_string().size(), 8u);
  EXPECT_EQ(answer(R"({"op":"get","key":"title","field":"text.size"})"), R"({"ok":true,"result":null})");
}

TEST_F(ToyApi, SetsWaitingForTheWorkLockLeaveThePoolToItsHolder) {
  // A task takes the work lock and, once the "set"s wait for it, awaits the pool.
  Notifier go;
  std::atomic<bool> holding{false}, holder_done{false};
  rt.spawn([](std::shared_ptr<Project> project, Runtime& rt, Notifier& go, std::atomic<bool>& holding,
              std::atomic<bool>& holder_done) -> Task<> {
    AsyncLockGuard work = co_await project->work_lock.lock();
    holding = true;
    co_await go.wait();
    const int ran = co_await run_blocking(rt.blocking_pool(), [] { return 1; });
    holder_done = ran == 1;
  }(project, rt, go, holding, holder_done));
  ASSERT_TRUE(testchild::wait_until([&] { return holding.load(); }, 20s));

  const size_t sets = kPoolThreads * 3;
  std::vector<std::future<Json>> pending;
  for (size_t i = 0; i < sets; ++i) {
    Json set = request(R"({"op":"set","key":"title","field":"text.size"})");
    set.as_object().insert_or_assign("value", Json(100 + i));
    pending.push_back(asio::co_spawn(rt.executor(), api->answer(std::move(set)), asio::use_future));
  }
  // At least as many waiters as the pool has threads: were they on the pool, it would have none left.
  ASSERT_TRUE(testchild::wait_until([&] { return project->work_lock.waiting() >= kPoolThreads; }, 20s));
  go.notify();

  std::set<std::string> versions;
  for (const Json& answer : answers_of(pending)) {
    ASSERT_TRUE(answer.get("ok")->as_bool()) << write_json(answer);
    versions.insert(answer.get("result")->get("version")->as_string());
  }
  EXPECT_TRUE(holder_done);
  EXPECT_EQ(versions.size(), sets) << "every set recorded a version of its own";
  EXPECT_FALSE(project->work_lock.locked());
}

// The folder flushes of the project folder, each with what `head` and
// app.json held when it was made.
struct FolderFlush {
  std::string head, app;
};
std::mutex g_flushes_mu;
std::filesystem::path g_flushed_folder;
std::vector<FolderFlush> g_flushes;
void record_flush(const std::filesystem::path& folder) {
  std::lock_guard lock(g_flushes_mu);
  if (folder != g_flushed_folder) return;
  g_flushes.push_back({read_file(folder / "head").value_or(""), read_file(folder / "app.json").value_or("")});
}

// A "set" is answered only once the database has committed its version
// with the head's saved copy and the app.json file the edit replaced (which
// a power cut could bring back): the folder is not flushed per edit, and
// the next open mends `head` and app.json from that commit.
TEST_F(ToyApi, ASetIsAnsweredAfterTheCommitThatHoldsItsHead) {
  for (int value : {40, 41}) {
    SCOPED_TRACE(value);
    {
      std::lock_guard lock(g_flushes_mu);
      g_flushed_folder = project->folder;
      g_flushes.clear();
    }
    const std::string replaced = file_identity(project->folder / "app.json");
    set_folder_sync_hook(record_flush);
    Json set = request(R"({"op":"set","key":"title","field":"text.size"})");
    set.as_object().insert_or_assign("value", Json(value));
    const Json answer = rt.block_on(api->answer(std::move(set)));
    set_folder_sync_hook(nullptr);
    ASSERT_TRUE(answer.get("ok")->as_bool()) << write_json(answer);
    const std::string version = answer.get("result")->get("version")->as_string();
    // The store's saved values change only once their commit has returned.
    const ObjectStore& store = *project->store;
    auto head = store.read_state("head");
    ASSERT_TRUE(head && *head);
    EXPECT_TRUE((*head)->starts_with(version)) << **head;
    EXPECT_TRUE(store.has(*parse_object_id(**head)));
    auto listed = store.read_state("app.json");
    ASSERT_TRUE(listed && *listed);
    EXPECT_NE((*listed)->find(replaced), std::string::npos) << **listed;
    EXPECT_NE(read_file(project->folder / "app.json")->find("\"size\": " + std::to_string(value)), std::string::npos);
    std::lock_guard lock(g_flushes_mu);
    EXPECT_TRUE(g_flushes.empty()) << "no flush of the folder per edit";
  }
}

}  // namespace
