#include <gtest/gtest.h>

#include <algorithm>

#include "api/op_table.hpp"
#include "api/unlinked.hpp"

namespace holvan {
namespace {

TEST(OpTable, SignedInTableHoldsEveryOpOnce) {
  std::vector<std::string> expected = {
      "add-teammate",   "approve",        "attach",  "clashes", "create-project", "decline",         "fetch-original",
      "get",            "hello",          "invite",  "items",   "join",           "join-shared",     "leave",
      "media",          "pending",        "people",  "remove-person", "resolve",  "review",          "set",
      "set-approver",   "share",          "shared-projects", "sign-in", "sign-in-cancel", "sign-out", "status",
      "view"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(signed_in_ops().names(), expected);
  EXPECT_EQ(signed_out_ops().names(), (std::vector<std::string>{"hello", "sign-in", "sign-in-cancel", "sign-out"}));
}

TEST(OpTable, DispatchBeforeAnyHandler) {
  struct Case {
    Json request;
    std::string error;
  } cases[] = {
      {Json(JsonObject{}), "op missing"},
      {Json(JsonObject{{"op", Json(7)}}), "op missing"},
      {Json(JsonObject{{"op", Json("Hello")}}), "unknown op Hello"},
      {Json(JsonObject{{"op", Json("subscribe")}}), "unknown op subscribe"},
      {Json(JsonObject{{"op", Json("review")}, {"project", Json("nope")}}),
       "\"review\" is not available yet on this daemon"},
      {Json(JsonObject{{"op", Json("join")}}), "\"join\" is not available yet on this daemon"},
      {Json(JsonObject{{"op", Json("fetch-original")}}), "\"fetch-original\" is not available yet on this daemon"},
  };
  for (const auto& c : cases) {
    auto answer = dispatch_signed_in(signed_in_ops(), nullptr, c.request);
    ASSERT_FALSE(answer) << write_json(c.request);
    EXPECT_EQ(answer.error().message(), c.error);
  }
}

TEST(OpTable, ARowThatNeedsAProjectReadsItFirst) {
  SignedInOps table;
  bool ran = false;
  table.add("x", {.project = true}, [&](OpCall&) -> Result<Json> {
    ran = true;
    return Json(nullptr);
  });
  auto answer = dispatch_signed_in(table, nullptr, Json(JsonObject{{"op", Json("x")}, {"project", Json(3)}}));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "project missing");
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace holvan
