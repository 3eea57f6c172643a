// Relinking a window that was away, against a scripted in-memory window.
#include "apps/relink.hpp"

#include <gtest/gtest.h>

#include <set>

#include "app_fixture.hpp"
#include "fake_connector.hpp"

using namespace holvan;
using testkit::FakeConnector;
using testkit::photo_item;

namespace {

using Calls = std::vector<std::string>;

struct Relink : testkit::AppFixture {
  using AppFixture::AppFixture;
  FakeConnector window;
  std::vector<ObjectId> kept;
  std::vector<std::string> log;
  std::vector<ObjectId> refs;
  RelinkHooks hooks{[this] { return refs; },
                    [this](const ObjectId& id) -> Result<> {
                      kept.push_back(id);
                      return {};
                    },
                    [this](std::string_view line) { log.emplace_back(line); },
                    {}};

  Result<RelinkOutcome> run() { return relink_window(handle, window, hooks); }
  std::string prefix() const { return short_hex(info.id) + ": "; }
};

const Item v1 = photo_item(R"({"exposure":1})");
const Item v2 = photo_item(R"({"exposure":2})");
const Item v3 = photo_item(R"({"exposure":3})");
const Item mine = photo_item(R"({"exposure":42})");

std::string edits_line(size_t n) {
  return "a window was linked again with " + std::to_string(n) +
         " item(s) edited while it was not linked; kept in the window as edits";
}

}  // namespace

TEST(RelinkWindow, NothingToSettle) {
  // No head: the window is not asked.
  Relink p;
  auto r = p.run();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, RelinkOutcome{});
  EXPECT_TRUE(p.window.calls().empty());

  // A window equal to the head, an empty head tree, keys the head lacks, head items the window lacks.
  for (ItemMap head : {ItemMap{}, ItemMap{{"a", v1}, {"b", v2}}}) {
    Relink q;
    q.commit_head(head);
    q.window.app() = {{"a", v1}, {"new", mine}};
    auto s = q.run();
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(*s, RelinkOutcome{});
    EXPECT_EQ(q.window.app_calls(), (Calls{"items"}));
    EXPECT_TRUE(q.log.empty());
    EXPECT_TRUE(q.kept.empty());
  }
}

TEST(RelinkWindow, OwnEditsOnly) {
  Relink p;
  p.commit_head({{"a", v1}});
  ObjectId head = p.commit_head({{"a", v2}, {"b", v2}});
  p.window.app() = {{"a", mine}};  // "b" missing too: left alone when nothing is kept
  auto r = p.run();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (RelinkOutcome{1, 0, std::nullopt, 0}));
  EXPECT_EQ(p.log, (std::vector<std::string>{p.prefix() + edits_line(1)}));
  EXPECT_TRUE(p.kept.empty());
  EXPECT_EQ(p.window.app(), (ItemMap{{"a", mine}}));
  EXPECT_EQ(p.window.app_calls(), (Calls{"items"}));
  EXPECT_EQ(*p.handle.head, head);
}

TEST(RelinkWindow, OlderStatesOnly) {
  Relink p;
  p.commit_head({{"a", v1}, {"b", v1}});
  ObjectId head = p.commit_head({{"a", v2}, {"b", v3}, {"c", v2}});
  p.window.app() = {{"a", v1}, {"b", v1}, {"mine", mine}};  // away since the first version
  auto r = p.run();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->kept);
  EXPECT_EQ(*r, (RelinkOutcome{0, 2, r->kept, 3}));
  EXPECT_EQ(p.kept, (std::vector<ObjectId>{*r->kept}));
  EXPECT_EQ(*p.handle.head, head);  // the head does not move

  Version kept = *load_version(p.store, *r->kept);
  EXPECT_EQ(*version_parents(kept), (std::vector<ObjectId>{head}));
  EXPECT_EQ(kept.v.body.message, "Kept: this window's own state when it was linked again");
  EXPECT_EQ(p.items_of(*r->kept), (ItemMap{{"a", v1}, {"b", v1}, {"c", v2}}));
  EXPECT_EQ(p.store.pending_count(), 0u);  // flushed before kept.json names it

  // Brought to the head, the head's missing item added, the window's own extra key untouched.
  EXPECT_EQ(p.window.app(), (ItemMap{{"a", v2}, {"b", v3}, {"c", v2}, {"mine", mine}}));
  EXPECT_EQ(p.log, (std::vector<std::string>{p.prefix() +
                                             "a window was linked again; brought it to the project (2 item(s) held "
                                             "older states, kept as " +
                                             short_hex(*r->kept) + ")"}));
}

TEST(RelinkWindow, EditsAndOlderStates) {
  Relink p;
  p.commit_head({{"a", v1}, {"b", v1}});
  ObjectId head = p.commit_head({{"a", v2}, {"b", v2}});
  p.window.app() = {{"a", v1}, {"b", mine}};
  auto r = p.run();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->edits, 1u);
  EXPECT_EQ(r->older, 1u);
  // The kept tree holds the older state and, for the edited key, the head's.
  EXPECT_EQ(p.items_of(*r->kept), (ItemMap{{"a", v1}, {"b", v2}}));
  EXPECT_EQ(p.window.app(), (ItemMap{{"a", v2}, {"b", mine}}));
  EXPECT_EQ(p.window.app_calls(), (Calls{"items", "set a"}));
  EXPECT_EQ(p.log.size(), 2u);
  EXPECT_EQ(p.log[0], p.prefix() + edits_line(1));
  EXPECT_EQ(*p.handle.head, head);
}

TEST(RelinkWindow, ForeignKindsAreNotBroughtBack) {
  Relink p;
  const Item foreign{"lab.other", "grade", 1, Json(uint64_t{1}), {}};
  p.commit_head({{"a", v1}});
  p.commit_head({{"a", v2}, {"f", foreign}});
  p.window.app() = {{"a", v1}};
  auto r = p.run();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(p.window.app_calls(), (Calls{"items", "set a"}));
}

TEST(RelinkWindow, StatesOfOtherRefsCountOnlyWhenApproving) {
  for (std::string mode : {"approve", "live"}) {
    Relink p(mode);
    ObjectId base = p.commit_head({{"a", v1}});
    ObjectId head = p.commit_head({{"a", v2}});
    ObjectId teammate = p.commit({{"a", v3}}, {base});
    ObjectId lost = p.commit({{"a", mine}}, {base});
    p.store.remove(lost);
    p.refs = {lost, teammate, head};
    p.window.app() = {{"a", v3}};
    auto r = p.run();
    ASSERT_TRUE(r) << mode << ": " << r.error().message();
    if (mode == "approve") {
      EXPECT_EQ(r->older, 1u);
      EXPECT_EQ(p.window.app().at("a"), v2);
    } else {
      EXPECT_EQ(r->edits, 1u);
      EXPECT_EQ(p.window.app().at("a"), v3);
    }
  }
}

// A member's work under review shows in the window under viewed keys (also
// after a restart): its states are reachable from the member's ref, yet they
// are neither the window's own older states nor its edits.
TEST(RelinkWindow, ViewedKeysAreNeitherKeptNorEdits) {
  struct Case {
    const char* name;
    ItemMap window;
    std::set<std::string> viewed;
    size_t older;
    ItemMap kept;  // empty: nothing kept
  } cases[] = {
      {"only the view differs", {{"a", v3}, {"b", v2}}, {"a"}, 0, {}},
      {"the view beside an older state", {{"a", v3}, {"b", v1}}, {"a"}, 1, {{"a", v2}, {"b", v1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Relink p("approve");
    ObjectId base = p.commit_head({{"a", v1}, {"b", v1}});
    ObjectId head = p.commit_head({{"a", v2}, {"b", v2}});
    ObjectId members = p.commit({{"a", v3}, {"b", v1}}, {base});
    p.refs = {members, head};
    p.hooks.viewed = c.viewed;
    p.window.app() = c.window;
    auto r = p.run();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->edits, 0u);
    EXPECT_EQ(r->older, c.older);
    EXPECT_EQ(r->kept.has_value(), !c.kept.empty());
    if (r->kept) {
      EXPECT_EQ(p.items_of(*r->kept), c.kept);
    }
    EXPECT_EQ(p.kept.size(), c.kept.empty() ? 0u : 1u);
    // Nothing kept: the view's own restore puts the keys back; else they go back with the rest.
    ItemMap window = c.window;
    if (r->kept) {
      window["a"] = v2;
      window["b"] = v2;
    }
    EXPECT_EQ(p.window.app(), window);
    if (!r->kept) {
      EXPECT_TRUE(p.log.empty()) << p.log.front();
    }
  }
}

TEST(RelinkWindow, FailuresEndTheRelink) {
  {
    Relink p;
    p.commit_head({{"a", v1}});
    p.commit_head({{"a", v2}});
    p.window.app() = {{"a", v1}};
    p.hooks.keep = [](const ObjectId&) -> Result<> { return fail("cannot write kept.json"); };
    auto r = p.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cannot write kept.json");
    EXPECT_EQ(p.window.app_calls(), (Calls{"items"}));  // nothing applied
  }
  {
    Relink p;
    p.commit_head({{"a", v1}, {"b", v1}});
    p.commit_head({{"a", v2}, {"b", v2}});
    p.window.app() = {{"a", v1}, {"b", v1}};
    p.window.fail_apply_key("b", Error("window closed"));
    auto r = p.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(p.kept.size(), 1u);  // kept before the window failed
    EXPECT_EQ(p.window.app().at("a"), v2);
  }
  {
    Relink p;
    p.commit_head({{"a", v1}});
    p.window.fail_items(Error("window closed"));
    EXPECT_FALSE(p.run());
  }
  {
    // The head's own history must be readable (a teammate ref's need not be).
    Relink p("approve");
    ObjectId base = p.commit_head({{"a", v1}});
    p.commit_head({{"a", v2}});
    p.window.app() = {{"a", v3}};
    p.store.remove(base);
    EXPECT_FALSE(p.run());
  }
}

TEST(RelinkWindow, SplitAndKeys) {
  const ObjectId x = hash_bytes("x"), y = hash_bytes("y");
  RelinkHistory history{{"a", {x}}, {"b", {x, y}}};
  RelinkSplit split = relink_keep_state({{"a", y}, {"b", y}, {"c", x}}, history);
  EXPECT_EQ(split.older, (std::vector<RelinkDifference>{{"b", y}}));
  EXPECT_EQ(split.edits, (std::vector<RelinkDifference>{{"a", y}, {"c", x}}));

  std::set<std::string> keys{"doc", "layer/1", "layer/2", "layerx", "other"};
  take_matching_keys(keys, "doc", "layer/");
  EXPECT_EQ(keys, (std::set<std::string>{"layerx", "other"}));
}
