/*
 * Checks how an op table leads a request to its row: which ops the tables hold, which errors come
 * before a handler runs, and which rows need a pool thread. Requests pass through
 * dispatch_signed_in, which reads the op, finds its row and checks the fields that row needs
 * before calling the handler. The tests use either the real tables or small ones built on the
 * spot.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "api/op_table.hpp"
#include "api/unlinked.hpp"
#include "runtime/runtime.hpp"

namespace holvan {
namespace {

// Blocks the calling thread until the answer is there. The null second argument limits it to
// requests refused before their handler, or handlers that do not use it.
Result<Json> dispatch(Runtime& rt, const SignedInOps& table, Json request) {
  return rt.block_on(dispatch_signed_in(table, nullptr, std::move(request), rt.blocking_pool()));
}

TEST(OpTable, SignedInTableHoldsEveryOpOnce) {
  std::vector<std::string> expected = {
      "add-teammate",   "approve",        "attach",  "clashes", "create-project", "decline",         "fetch-original",
      "get",            "hello",          "invite",  "items",   "join",           "join-shared",     "leave",
      "media",          "pending",        "people",  "remove-person", "resolve",  "review",          "set",
      "set-approver",   "share",          "shared-projects", "sign-in", "sign-in-cancel", "sign-out", "status",
      "view"};
  std::sort(expected.begin(), expected.end());
  // The names come back sorted, so the list above is sorted first. Comparing vectors instead of
  // sets makes a name held twice fail as well.
  EXPECT_EQ(signed_in_ops().names(), expected);
  EXPECT_EQ(signed_out_ops().names(), (std::vector<std::string>{"hello", "sign-in", "sign-in-cancel", "sign-out"}));
}

TEST(OpTable, DispatchBeforeAnyHandler) {
  struct Case {
    Json request;
    // An op that is not a string counts as missing, and names compare exactly, so "Hello" is
    // unknown. A required field of the wrong type is reported as missing too, as with the project
    // 7.
    std::string error;
  } cases[] = {
      {Json(JsonObject{}), "op missing"},
      {Json(JsonObject{{"op", Json(7)}}), "op missing"},
      {Json(JsonObject{{"op", Json("Hello")}}), "unknown op Hello"},
      {Json(JsonObject{{"op", Json("subscribe")}}), "unknown op subscribe"},
      {Json(JsonObject{{"op", Json("media")}, {"project", Json(7)}}), "project missing"},
      {Json(JsonObject{{"op", Json("join-shared")}}), "shared missing"},
      {Json(JsonObject{{"op", Json("people")}}), "project missing"},
      {Json(JsonObject{{"op", Json("fetch-original")}, {"key", Json("a")}}), "project missing"},
  };
  Runtime rt(1, 1);
  for (const auto& c : cases) {
    auto answer = dispatch(rt, signed_in_ops(), c.request);
    ASSERT_FALSE(answer) << write_json(c.request);
    EXPECT_EQ(answer.error().message(), c.error);
  }
}

// A row that waits on the network must not hold a pool thread: with the
// pool's one thread taken, it still answers.
TEST(OpTable, ATaskRowRunsWithoutAPoolThread) {
  SignedInOps table;
  table.add_task("wait", {}, [](OpCall&) -> Task<Result<Json>> { co_return Json("waited"); });
  // The second count is the pool's: one thread, which the posted wait below takes up.
  Runtime rt(1, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  asio::post(rt.blocking_pool(), [released] { released.wait(); });
  // Spawned with a future instead of the blocking helper, so that a row stuck behind the pool ends
  // in a timeout and not a hang.
  auto answer = asio::co_spawn(rt.executor(),
                               dispatch_signed_in(table, nullptr, Json(JsonObject{{"op", Json("wait")}}),
                                                  rt.blocking_pool()),
                               asio::use_future);
  const bool answered = answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // The pool thread is let go before the check, since a failed ASSERT leaves the test at once.
  release.set_value();
  ASSERT_TRUE(answered) << "the task row waited for the pool";
  auto got = answer.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(write_json(*got), R"("waited")");
}

TEST(OpTable, ARowThatNeedsAProjectReadsItFirst) {
  SignedInOps table;
  bool ran = false;
  table.add("x", {.project = true}, [&](OpCall&) -> Result<Json> {
    ran = true;
    return Json(nullptr);
  });
  Runtime rt(1, 1);
  // The project 3 is not a string, so the request is refused and the handler's flag stays false.
  auto answer = dispatch(rt, table, Json(JsonObject{{"op", Json("x")}, {"project", Json(3)}}));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "project missing");
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace holvan
