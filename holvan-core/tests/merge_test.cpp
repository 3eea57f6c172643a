// The three-way merge: values and states, items (field merges, whole-item
// clashes, assets), trees, the clash items kept for review, and that either
// side merging the same histories writes the same objects.
#include "merge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "memory_store.hpp"
#include "project.hpp"

using namespace holvan;

namespace {

Json js(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

Item photo(std::string_view state, std::vector<AssetRef> assets = {}) {
  return Item{"lab.photo", "develop", 1, js(state), std::move(assets)};
}

Item with(Item item, std::string kind, std::string lane = "develop", uint32_t schema = 1) {
  item.kind = std::move(kind);
  item.lane = std::move(lane);
  item.schema = schema;
  return item;
}

AssetRef asset(std::string hash, uint64_t size = 10) { return AssetRef{std::move(hash), size, "original"}; }

TreeRoot tree_of(const ObjectStore& store, const std::map<std::string, std::optional<Item>>& items) {
  std::vector<TreeEdit> edits;
  for (const auto& [name, item] : items)
    if (item) edits.emplace_back(name, *store_item(store, *item));
  return *update_tree(store, TreeRoot{}, edits);
}

std::string text(const Json& v) { return write_json(v); }

}  // namespace

// ---------------------------------------------------------------------------
// Labels and values

TEST(SettingLabel, LastTwoSegmentsSpacedAndCapitalised) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"exposure", "Exposure"},
      {"crop.angle", "Crop angle"},
      {"develop.tone.white_balance", "Tone white balance"},
      {"", ""},
      {"a_b", "A b"},
      {"a.b.c_d", "B c d"},
      {"x.y.z_w", "Y z w"},
      {"grade.\xC3\xA9talonnage", "Grade \xC3\xA9talonnage"},
      {"\xC3\xA9talonnage", "\xC3\x89talonnage"},  // a clash field must match this byte for byte
      {"\xC3\x9F", "SS"},
      {".x", " x"},
      {"a..b", " b"},
      {"1st", "1st"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89t\xC3\xA9"},   // é -> É, the rest unchanged
      {"\xC3\x9F" "e", "SSe"},                         // ß maps to two letters
      {"\xEF\xAC\x83x", "FFIx"},                       // the ffi ligature to three
      {"\xC7\x86", "\xC7\x84"},                        // dž -> DŽ (upper case, not title case)
      {"\xE6\x97\xA5", "\xE6\x97\xA5"},                // no case
      {"\xFF" "ab", "\xFF" "ab"},                      // not UTF-8: left as it is
  };
  for (const auto& [path, label] : cases) EXPECT_EQ(setting_label(path), label) << path;
}

TEST(PickByJsonText, GreaterCompactTextWins) {
  const struct {
    const char* a;
    const char* b;
    const char* winner;
  } cases[] = {
      {"9", "10", "9"},
      {"10", "9", "9"},
      {R"("a")", R"("ab")", R"("ab")"},
      {"[1,2]", "[3]", "[3]"},
      {R"({"b":1})", R"({"a":2})", R"({"b":1})"},
      {"null", "true", "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(pick_by_json_text(js(c.a), js(c.b))), c.winner) << c.a << " " << c.b;
  const Json a = js("1"), b = js("1");
  EXPECT_EQ(&pick_by_json_text(a, b), &a) << "equal texts give the first";
}

TEST(MergeStates, Cases) {
  const struct {
    const char* what;
    const char* base;  // nullptr: no base
    const char* ours;
    const char* theirs;
    const char* merged;
    std::vector<std::string> labels;
  } cases[] = {
      {"equal sides", R"({"a":1})", R"({"a":2})", R"({"a":2})", R"({"a":2})", {}},
      {"only ours changed", R"({"a":1})", R"({"a":2})", R"({"a":1})", R"({"a":2})", {}},
      {"only theirs changed", R"({"a":1})", R"({"a":1})", R"({"a":3})", R"({"a":3})", {}},
      {"different keys", R"({"a":1,"b":1})", R"({"a":2,"b":1})", R"({"a":1,"b":2})", R"({"a":2,"b":2})", {}},
      {"same number, text decides", R"({"x":1})", R"({"x":9})", R"({"x":10})", R"({"x":9})", {"X"}},
      {"nested path label", R"({"develop":{"tone":{"white_balance":1}}})",
       R"({"develop":{"tone":{"white_balance":2}}})", R"({"develop":{"tone":{"white_balance":3}}})",
       R"({"develop":{"tone":{"white_balance":3}}})", {"Tone white balance"}},
      {"removed key left alone", R"({"a":1,"b":1})", R"({"a":1})", R"({"a":2,"b":1})", R"({"a":2})", {}},
      {"removed key the other changed", R"({"a":1,"b":1})", R"({"a":1,"c":1})", R"({"a":1,"b":2})",
       R"({"a":1,"b":2,"c":1})", {}},
      {"keys only the base has go", R"({"a":1,"z":1})", R"({"a":2})", R"({"a":3})", R"({"a":3})", {"A"}},
      {"arrays clash whole", R"({"m":[1]})", R"({"m":[1,2]})", R"({"m":[3]})", R"({"m":[3]})", {"M"}},
      {"object against scalar", R"({"o":{"a":1}})", R"({"o":{"a":2}})", R"({"o":"x"})", R"({"o":{"a":2}})",
       {"O"}},
      {"no base: shared keys clash, own keys stay", nullptr, R"({"a":1,"b":2,"d":0})", R"({"a":1,"b":3,"c":4})",
       R"({"a":1,"b":3,"c":4,"d":0})", {"B"}},
      {"scalars without base", nullptr, R"("a")", R"("b")", R"("b")", {""}},
      {"labels in key order", R"({"b":0,"a":0})", R"({"b":1,"a":1})", R"({"b":2,"a":2})", R"({"a":2,"b":2})",
       {"A", "B"}},
      {"1 and 1.0 differ", R"({"n":1})", R"({"n":1})", R"({"n":1.0})", R"({"n":1.0})", {}},
      {"-0.0 and 0.0 differ", nullptr, R"({"z":-0.0})", R"({"z":0.0})", R"({"z":0.0})", {"Z"}},
  };
  for (const auto& c : cases) {
    const Json base = c.base ? js(c.base) : Json();
    const MergedState got = merge_states(c.base ? &base : nullptr, js(c.ours), js(c.theirs));
    EXPECT_EQ(text(got.state), c.merged) << c.what;
    EXPECT_EQ(got.labels, c.labels) << c.what;
  }
}

// Where two merge bases disagree (one holds an object, the other a number),
// the virtual base holds a mark there: both heads changed that place, so it
// clashes unless they agree. Looking inside it instead kept a key one head
// removed, without a clash.
TEST(MergeStates, OverAMarkBothSidesChanged) {
  std::vector<std::string> labels;
  const Json marked =
      merge_json_values(nullptr, js(R"({"s":{"k":1,"z":1},"t":0})"), js(R"({"s":5,"t":0})"), "", labels, Settle::Mark);
  ASSERT_EQ(labels, std::vector<std::string>{"S"});
  const struct {
    const char* ours;
    const char* theirs;
    const char* merged;
    std::vector<std::string> labels;
  } cases[] = {
      {R"({"s":{"k":1},"t":0})", R"({"s":{"k":1,"z":1},"t":0})", R"({"s":{"k":1},"t":0})", {"S"}},
      {R"({"s":{"k":1},"t":0})", R"({"s":5,"t":0})", R"({"s":{"k":1},"t":0})", {"S"}},
      {R"({"s":{"k":1},"t":0})", R"({"s":{"k":1},"t":1})", R"({"s":{"k":1},"t":1})", {}},
      {R"({"t":0})", R"({"s":{"k":1},"t":0})", R"({"s":{"k":1},"t":0})", {}},
  };
  for (const auto& c : cases) {
    for (bool swap : {false, true}) {
      const Json ours = js(swap ? c.theirs : c.ours), theirs = js(swap ? c.ours : c.theirs);
      const MergedState got = merge_states(&marked, ours, theirs);
      EXPECT_EQ(text(got.state), c.merged) << c.ours << " / " << c.theirs;
      EXPECT_EQ(got.labels, c.labels) << c.ours << " / " << c.theirs;
    }
  }
}

// Marks over marks, as deep criss-crosses fold them, stay one value deep:
// the folded state reads back whatever the number of folds.
TEST(MergeStates, MarksDoNotNest) {
  Json folded = js(R"({"s":{"k":[1]}})");
  for (int i = 0; i < 200; ++i) {
    std::vector<std::string> labels;
    Json other = Json::object();
    other["s"] = i;
    folded = merge_json_values(nullptr, folded, other, "", labels, Settle::Mark);
    ASSERT_EQ(labels.size(), 1u);
  }
  const std::string bytes = text(folded);
  EXPECT_LT(bytes.size(), 100u);
  auto back = parse_json(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, folded);
}

TEST(MergeStates, TakingASideSettlesEveryClashWithIt) {
  const Json base = js(R"({"x":1,"m":[0],"k":0})");
  const Json ours = js(R"({"x":9,"m":[1],"k":0})");
  const Json theirs = js(R"({"x":10,"m":[2],"k":5})");
  const struct {
    Settle side;
    const char* merged;
  } cases[] = {
      {Settle::Ours, R"({"k":5,"m":[1],"x":9})"},
      {Settle::Theirs, R"({"k":5,"m":[2],"x":10})"},
      {Settle::ByText, R"({"k":5,"m":[2],"x":9})"},
  };
  for (const auto& c : cases) {
    const MergedState got = merge_states_taking(&base, ours, theirs, c.side);
    EXPECT_EQ(text(got.state), c.merged);
    EXPECT_EQ(got.labels, (std::vector<std::string>{"M", "X"}));
  }
  std::vector<std::string> labels{"earlier"};
  Json v = merge_json_values(nullptr, js("1"), js("2"), "a.b_c", labels, Settle::Ours);
  EXPECT_EQ(text(v), "1");
  EXPECT_EQ(labels, (std::vector<std::string>{"earlier", "A b c"})) << "labels are appended";
}

// ---------------------------------------------------------------------------
// Clash items

TEST(ClashItem, BytesAndNameAreFixed) {
  const ObjectId a = hash_bytes("a"), b = hash_bytes("b");
  const auto [lo, hi] = std::minmax(a, b);
  // Written out by hand from the clash item's form: keys of the state in byte order.
  const std::string both = R"({"kind":"holvan.conflict","lane":"holvan.conflicts","schema":1,"state":{"fields":["whole item"],"key":"photo/a","mine":")" +
                           lo.hex() + R"(","theirs":")" + hi.hex() + R"("},"assets":[]})";
  for (auto [x, y] : {std::pair{a, b}, std::pair{b, a}}) {
    EXPECT_EQ(item_bytes(clash_item("photo/a", {"whole item"}, x, y)), both);
    EXPECT_EQ(clash_name("photo/a", x, y), "holvan/conflict/photo/a/" + lo.hex() + "-" + hi.hex());
  }
  const std::string removed = R"({"kind":"holvan.conflict","lane":"holvan.conflicts","schema":1,"state":{"fields":["Exposure","Media"],"key":"k","mine":null,"theirs":")" +
                              a.hex() + R"("},"assets":[]})";
  EXPECT_EQ(item_bytes(clash_item("k", {"Exposure", "Media"}, std::nullopt, a)), removed);
  EXPECT_EQ(item_bytes(clash_item("k", {"Exposure", "Media"}, a, std::nullopt)), removed);
  EXPECT_EQ(clash_name("k", a, std::nullopt), "holvan/conflict/k/removed-" + a.hex());
}

// ---------------------------------------------------------------------------
// Items: every case is merged from both sides; both must write the same
// settled item and the same clash item.

namespace {

enum class Settled { merged, ours, theirs, greater_id, none };

struct ItemCase {
  const char* what;
  std::optional<Item> base, ours, theirs;
  Settled settled;
  std::optional<Item> merged;         // for Settled::merged
  std::vector<std::string> labels;    // empty: no clash
  bool fields = true;                 // the policy's answer
};

std::vector<ItemCase> item_cases() {
  return {
      {"field merge of different keys", photo(R"({"a":1,"b":1})"), photo(R"({"a":2,"b":1})"),
       photo(R"({"a":1,"b":2})"), Settled::merged, photo(R"({"a":2,"b":2})"), {}},
      {"same key changed: greater text wins", photo(R"({"x":1})"), photo(R"({"x":9})"), photo(R"({"x":10})"),
       Settled::merged, photo(R"({"x":9})"), {"X"}},
      {"removed key the other changed: theirs exactly", photo(R"({"a":1,"b":1})"), photo(R"({"a":1})"),
       photo(R"({"a":1,"b":2})"), Settled::theirs, std::nullopt, {}},
      {"policy answers no", photo(R"({"a":1})"), photo(R"({"a":2})"), photo(R"({"b":1})"), Settled::greater_id,
       std::nullopt, {"whole item"}, false},
      {"kinds differ", photo(R"({"a":1})"), photo(R"({"a":2})"), with(photo(R"({"a":1})"), "lab.other"),
       Settled::greater_id, std::nullopt, {"whole item"}},
      {"lanes differ", photo(R"({"a":1})"), photo(R"({"a":2})"), with(photo(R"({"b":1})"), "lab.photo", "grade"),
       Settled::greater_id, std::nullopt, {"whole item"}},
      {"schemas differ", photo(R"({"a":1})"), photo(R"({"a":2})"),
       with(photo(R"({"b":1})"), "lab.photo", "develop", 2), Settled::greater_id, std::nullopt, {"whole item"}},
      {"we removed, they changed", photo(R"({"a":1})"), std::nullopt, photo(R"({"a":2})"), Settled::theirs,
       std::nullopt, {"whole item"}},
      {"they removed, we changed", photo(R"({"a":1})"), photo(R"({"a":2})"), std::nullopt, Settled::ours,
       std::nullopt, {"whole item"}},
      {"both added: states merge without base", std::nullopt, photo(R"({"a":1,"b":2})"),
       photo(R"({"a":1,"b":3,"c":4})"), Settled::merged, photo(R"({"a":1,"b":3,"c":4})"), {"B"}},
      {"both added different kinds", std::nullopt, photo(R"({"a":1})"), with(photo(R"({"a":1})"), "lab.other"),
       Settled::greater_id, std::nullopt, {"whole item"}},
      {"assets only theirs changed", photo(R"({"a":1,"b":1})", {asset("aa")}),
       photo(R"({"a":2,"b":1})", {asset("aa")}), photo(R"({"a":1,"b":2})", {asset("bb")}), Settled::merged,
       photo(R"({"a":2,"b":2})", {asset("bb")}), {}},
      {"assets only ours changed", photo(R"({"a":1,"b":1})", {asset("aa")}), photo(R"({"a":2,"b":1})", {}),
       photo(R"({"a":1,"b":2})", {asset("aa")}), Settled::merged, photo(R"({"a":2,"b":2})", {}), {}},
      {"assets both changed: Media after the state's labels", photo(R"({"x":1})", {asset("aa")}),
       photo(R"({"x":2})", {asset("bb")}), photo(R"({"x":3})", {asset("cc", 1)}), Settled::merged,
       photo(R"({"x":3})", {asset("cc", 1)}), {"X", "Media"}},
      {"assets both changed, state merged cleanly", photo(R"({"a":0,"b":0})", {asset("aa")}),
       photo(R"({"a":1,"b":0})", {asset("aa", 20)}), photo(R"({"a":0,"b":1})", {asset("aa", 3)}),
       Settled::merged, photo(R"({"a":1,"b":1})", {asset("aa", 3)}), {"Media"}},
      {"both added with different assets", std::nullopt, photo(R"({"a":1})", {asset("bb"), asset("aa")}),
       photo(R"({"a":1})", {asset("ab")}), Settled::merged, photo(R"({"a":1})", {asset("bb"), asset("aa")}),
       {"Media"}},
  };
}

std::optional<ObjectId> id_of(const std::optional<Item>& item) {
  return item ? std::optional<ObjectId>(item_id(*item)) : std::nullopt;
}

}  // namespace

TEST(MergeItem, CasesFromBothSides) {
  for (const auto& c : item_cases()) {
    SCOPED_TRACE(c.what);
    testkit::MemoryStore store;
    for (const auto* item : {&c.base, &c.ours, &c.theirs})
      if (*item) {
        ASSERT_TRUE(store_item(store, **item));
      }
    const FixedMergePolicy policy(c.fields);
    const auto base = id_of(c.base), ours = id_of(c.ours), theirs = id_of(c.theirs);

    std::optional<ObjectId> want;
    switch (c.settled) {
      case Settled::merged: want = item_id(*c.merged); break;
      case Settled::ours: want = ours; break;
      case Settled::theirs: want = theirs; break;
      case Settled::greater_id: want = std::max(*ours, *theirs); break;
      case Settled::none: break;
    }

    const size_t objects_before = store.size();
    auto dry = merge_item(store, "photo/a", base, ours, theirs, policy, false);
    ASSERT_TRUE(dry) << dry.error().long_form();
    EXPECT_EQ(store.size(), objects_before) << "the store flag off writes nothing";

    auto mine = merge_item(store, "photo/a", base, ours, theirs, policy, true);
    auto other = merge_item(store, "photo/a", base, theirs, ours, policy, true);
    ASSERT_TRUE(mine && other);
    EXPECT_EQ(*mine, *dry) << "the same ids with and without storing";
    EXPECT_EQ(mine->settled, want);
    EXPECT_EQ(other->settled, want) << "the other side settles the same way";
    if (c.settled == Settled::merged) {
      auto stored = load_item(store, *mine->settled);
      ASSERT_TRUE(stored);
      EXPECT_EQ(*stored, *c.merged);
    }

    if (c.labels.empty()) {
      EXPECT_FALSE(mine->clash);
      EXPECT_FALSE(other->clash);
      continue;
    }
    ASSERT_TRUE(mine->clash && other->clash);
    const Clash& clash = *mine->clash;
    EXPECT_EQ(clash.record, (ClashRecord{"photo/a", c.labels, ours, theirs}));
    EXPECT_EQ(other->clash->record, (ClashRecord{"photo/a", c.labels, theirs, ours}));
    EXPECT_EQ(other->clash->name, clash.name);
    EXPECT_EQ(other->clash->id, clash.id);
    auto stored = load_item(store, clash.id);
    ASSERT_TRUE(stored) << "the clash item is stored";
    EXPECT_EQ(stored->kind, "holvan.conflict");
    EXPECT_EQ(stored->lane, "holvan.conflicts");
    EXPECT_EQ(stored->schema, 1u);
    EXPECT_TRUE(stored->assets.empty());
    const Json& state = stored->state;
    EXPECT_EQ(*state.get("key"), Json("photo/a"));
    Json::Array labels(c.labels.begin(), c.labels.end());
    EXPECT_EQ(*state.get("fields"), Json(labels));
    // A removed side is "mine"; otherwise the smaller id.
    const Json& m = *state.get("mine");
    const Json& t = *state.get("theirs");
    const std::set<std::string> sides{m.is_null() ? "removed" : m.as_string(), t.as_string()};
    EXPECT_EQ(sides, (std::set<std::string>{ours ? ours->hex() : "removed", theirs ? theirs->hex() : "removed"}));
    EXPECT_TRUE(m.is_null() || m.as_string() < t.as_string());
    EXPECT_EQ(clash.name, "holvan/conflict/photo/a/" + (m.is_null() ? std::string("removed") : m.as_string()) +
                              "-" + t.as_string());
  }
}

TEST(MergeItem, BothSidesAlikeNeedNoSettling) {
  testkit::MemoryStore store;
  const Item a = photo(R"({"a":1})");
  const ObjectId id = *store_item(store, a);
  const FixedMergePolicy policy(true);
  auto same = merge_item(store, "k", std::nullopt, id, id, policy, true);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, (ItemMerge{std::nullopt, id}));
  auto gone = merge_item(store, "k", id, std::nullopt, std::nullopt, policy, true);
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, (ItemMerge{std::nullopt, std::nullopt}));
}

TEST(MergeItem, LoadFailuresEndTheMerge) {
  testkit::MemoryStore store;
  const ObjectId ours = *store_item(store, photo(R"({"a":1})"));
  const ObjectId theirs = *store_item(store, photo(R"({"a":2})"));
  const ObjectId base = *store_item(store, photo(R"({"a":0})"));
  const ObjectId not_item = *store.put("[1]");
  const FixedMergePolicy policy(true);

  store.remove(base);
  auto r = merge_item(store, "k", base, ours, theirs, policy, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "missing object " + base.short_hex());

  store.tamper(theirs, "{}");
  r = merge_item(store, "k", std::nullopt, ours, theirs, policy, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "object " + theirs.short_hex() + " is damaged: contents do not match its name");

  r = merge_item(store, "k", std::nullopt, ours, not_item, policy, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not an item");
}

// ---------------------------------------------------------------------------
// Trees

TEST(MergeTrees, EveryItemCaseInsideATree) {
  // Around the contested item: one untouched, one changed by each side only,
  // one set alike and one removed by both.
  for (const auto& c : item_cases()) {
    SCOPED_TRACE(c.what);
    testkit::MemoryStore store;
    const Item keep = photo(R"({"k":0})"), alike = photo(R"({"same":1})");
    const Item o0 = photo(R"({"o":0})"), o1 = photo(R"({"o":1})");
    const Item t0 = photo(R"({"t":0})"), t1 = photo(R"({"t":1})");
    const TreeRoot base = tree_of(store, {{"keep", keep}, {"photo/a", c.base}, {"ours-only", o0},
                                          {"theirs-only", t0}, {"both-gone", keep}});
    const TreeRoot ours = tree_of(store, {{"keep", keep}, {"photo/a", c.ours}, {"ours-only", o1},
                                          {"theirs-only", t0}, {"alike", alike}});
    const TreeRoot theirs = tree_of(store, {{"keep", keep}, {"photo/a", c.theirs}, {"ours-only", o0},
                                            {"theirs-only", t1}, {"alike", alike}});
    const FixedMergePolicy policy(c.fields);

    auto mine = merge_trees(store, base, ours, theirs, policy);
    auto other = merge_trees(store, base, theirs, ours, policy);
    ASSERT_TRUE(mine && other) << (mine ? other.error() : mine.error()).long_form();
    EXPECT_EQ(mine->root, other->root) << "either side merges to the same tree";

    auto items = read_tree(store, mine->root);
    ASSERT_TRUE(items);
    auto item_under = [&](const std::string& name) -> std::optional<ObjectId> {
      auto it = items->find(name);
      return it == items->end() ? std::nullopt : std::optional<ObjectId>(it->second);
    };
    EXPECT_EQ(item_under("keep"), item_id(keep));
    EXPECT_EQ(item_under("ours-only"), item_id(o1));
    EXPECT_EQ(item_under("theirs-only"), item_id(t1));
    EXPECT_EQ(item_under("alike"), item_id(alike));
    EXPECT_EQ(item_under("both-gone"), std::nullopt);

    const FixedMergePolicy same_policy(c.fields);
    auto expected = merge_item(store, "photo/a", id_of(c.base), id_of(c.ours), id_of(c.theirs), same_policy, false);
    ASSERT_TRUE(expected);
    EXPECT_EQ(item_under("photo/a"), expected->settled);
    size_t clash_items = 0;
    for (const auto& [name, id] : *items) clash_items += name.starts_with("holvan/conflict/");
    if (c.labels.empty()) {
      EXPECT_EQ(clash_items, 0u);
      EXPECT_TRUE(mine->clashes.empty());
    } else {
      EXPECT_EQ(clash_items, 1u);
      EXPECT_EQ(item_under(expected->clash->name), expected->clash->id);
      EXPECT_EQ(mine->clashes, std::vector<ClashRecord>{expected->clash->record});
    }

    std::set<std::string> taken(mine->taken.begin(), mine->taken.end());
    std::set<std::string> want_taken{"theirs-only"};
    if (expected->settled != id_of(c.ours)) want_taken.insert("photo/a");
    EXPECT_EQ(taken, want_taken);
    EXPECT_EQ(taken.size(), mine->taken.size()) << "each name once";
  }
}

TEST(MergeTrees, EdgesOfTheTrees) {
  testkit::MemoryStore store;
  const FixedMergePolicy policy(true);
  const Item a = photo(R"({"a":1})"), b = photo(R"({"b":1})");
  const TreeRoot one = tree_of(store, {{"a", a}});
  const TreeRoot two = tree_of(store, {{"a", a}, {"b", b}});

  // Nothing on their side: our tree as it is, nothing written.
  auto r = merge_trees(store, one, two, one, policy);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->root, two);
  EXPECT_TRUE(r->taken.empty() && r->clashes.empty());

  // Only they changed: their tree.
  r = merge_trees(store, one, one, two, policy);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->root, two);
  EXPECT_EQ(r->taken, std::vector<std::string>{"b"});

  // Both emptied the tree.
  r = merge_trees(store, two, TreeRoot{}, TreeRoot{}, policy);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->root, std::nullopt);

  // Unrelated histories over the empty base.
  r = merge_trees(store, TreeRoot{}, one, tree_of(store, {{"b", b}}), policy);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->root, two);

  // A damaged item that both changed ends the merge with the store's failure.
  const Item a2 = photo(R"({"a":2})"), a3 = photo(R"({"a":3})");
  const TreeRoot ours = tree_of(store, {{"a", a2}}), theirs = tree_of(store, {{"a", a3}});
  store.remove(item_id(a3));
  r = merge_trees(store, one, ours, theirs, policy);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "missing object " + item_id(a3).short_hex());
}

// A clash item of the same name (the same pair of sides, other labels) that
// one side already holds, from an earlier merge or made by hand: the clash
// item this merge makes takes its place, whichever side holds it.
TEST(MergeTrees, AClashItemOfTheSameNameOnOneSide) {
  testkit::MemoryStore store;
  const FixedMergePolicy policy(true);
  const Item base_p = photo(R"({"a":0,"b":0})");
  const Item ours_p = photo(R"({"a":1,"b":1})"), theirs_p = photo(R"({"a":2,"b":2})");
  const std::string name = clash_name("p", item_id(ours_p), item_id(theirs_p));
  const Item earlier = clash_item("p", {"Other"}, item_id(ours_p), item_id(theirs_p));
  const TreeRoot base = tree_of(store, {{"p", base_p}});
  for (bool on_ours : {true, false}) {
    SCOPED_TRACE(on_ours ? "ours holds it" : "theirs holds it");
    std::map<std::string, std::optional<Item>> with_clash{{"p", on_ours ? ours_p : theirs_p}, {name, earlier}};
    const TreeRoot ours = on_ours ? tree_of(store, with_clash) : tree_of(store, {{"p", ours_p}});
    const TreeRoot theirs = on_ours ? tree_of(store, {{"p", theirs_p}}) : tree_of(store, with_clash);
    auto one = merge_trees(store, base, ours, theirs, policy);
    auto other = merge_trees(store, base, theirs, ours, policy);
    ASSERT_TRUE(one && other);
    EXPECT_EQ(one->root, other->root) << "either side merges to the same tree";
    ASSERT_EQ(one->clashes.size(), 1u);
    const Item made = clash_item("p", one->clashes[0].fields, item_id(ours_p), item_id(theirs_p));
    EXPECT_EQ(one->clashes[0].fields, (std::vector<std::string>{"A", "B"}));
    auto items = read_tree(store, one->root);
    ASSERT_TRUE(items);
    EXPECT_EQ(items->size(), 2u);
    EXPECT_EQ(items->at(name), item_id(made));
    for (const auto* merged : {&*one, &*other})
      EXPECT_EQ(std::count(merged->taken.begin(), merged->taken.end(), name), 0) << "a clash item is not taken";
  }
}

TEST(MergeTrees, ManyClashesInTheOrderMet) {
  testkit::MemoryStore store;
  std::map<std::string, std::optional<Item>> base, ours, theirs;
  for (int i = 0; i < 200; ++i) {
    const std::string name = "p" + std::to_string(i);
    base[name] = photo(R"({"x":0})");
    ours[name] = photo(R"({"x":1})");
    theirs[name] = photo(R"({"x":2})");
  }
  const FixedMergePolicy policy(true);
  const TreeRoot b = tree_of(store, base), o = tree_of(store, ours), t = tree_of(store, theirs);
  auto mine = merge_trees(store, b, o, t, policy);
  auto other = merge_trees(store, b, t, o, policy);
  ASSERT_TRUE(mine && other);
  EXPECT_EQ(mine->root, other->root);
  ASSERT_EQ(mine->clashes.size(), 200u);
  auto diff = diff_trees(store, b, t);
  ASSERT_TRUE(diff);
  for (size_t i = 0; i < diff->size(); ++i) EXPECT_EQ(mine->clashes[i].key, (*diff)[i].name);
  auto items = read_tree(store, mine->root);
  ASSERT_TRUE(items);
  EXPECT_EQ(items->size(), 400u) << "every item and one clash item for each";
  EXPECT_EQ(items->at("p7"), item_id(photo(R"({"x":2})")));
}

// ---------------------------------------------------------------------------
// Change summaries

TEST(DescribeChanges, Lines) {
  const struct {
    const char* what;
    const char* old_state;  // nullptr: a new item
    const char* new_state;
    std::vector<std::string> lines;
  } cases[] = {
      {"new item", nullptr, R"({"a":1})", {"new to this project"}},
      {"new empty item", nullptr, "{}", {"new to this project"}},
      {"equal", R"({"a":[1],"b":{"c":"x"}})", R"({"b":{"c":"x"},"a":[1]})", {}},
      {"number up", R"({"develop":{"exposure":0.5}})", R"({"develop":{"exposure":0.75}})",
       {"Develop exposure 0.50 \u2192 0.75 (+0.25)"}},
      {"number down", R"({"x":1})", R"({"x":-0.5})", {"X 1.00 \u2192 -0.50 (-1.50)"}},
      {"1 and 1.0", R"({"n":1})", R"({"n":1.0})", {"N 1.00 \u2192 1.00 (+0.00)"}},
      {"big numbers are not cut", R"({"n":0})", R"({"n":100000000000000000000})",
       {"N 0.00 \u2192 100000000000000000000.00 (+100000000000000000000.00)"}},
      {"new leaf", "{}", R"({"name":"x"})", {"Name: none \u2192 x"}},
      {"new null leaf", "{}", R"({"n":null})", {}},
      {"to null", R"({"v":1})", R"({"v":null})", {"V: 1.00 \u2192 none"}},
      {"text to number", R"({"v":"x"})", R"({"v":2})", {"V: x \u2192 2.00"}},
      {"booleans", R"({"f":true})", R"({"f":false})", {"F: true \u2192 false"}},
      {"resets come last", R"({"a":1,"b":2})", R"({"b":3,"c":true})",
       {"B 2.00 \u2192 3.00 (+1.00)", "C: none \u2192 true", "A reset"}},
      {"arrays of equal length", R"({"l":[1,2,3]})", R"({"l":[4,5,6]})", {"L: 3 items \u2192 3 items"}},
      {"arrays of other length", R"({"l":[1,2,3]})", R"({"l":[1]})", {"L changed (3 \u2192 1)"}},
      {"masks always by length", R"({"local":{"masks":[1]}})", R"({"local":{"masks":[2]}})",
       {"Local masks changed (1 \u2192 1)"}},
      {"top-level kind and key are not described", R"({"kind":"a","key":"k"})", R"({"kind":"b","key":"j"})", {}},
      {"nested kind is", R"({"a":{"kind":1}})", R"({"a":{"kind":2}})", {"A kind 1.00 \u2192 2.00 (+1.00)"}},
      {"a removed kind is a reset", R"({"kind":"a","x":1})", R"({"x":1})", {"Kind reset"}},
      {"top-level scalar", R"("a")", R"("b")", {": a \u2192 b"}},
      {"object became a value", R"({"o":{"a":1}})", R"({"o":5})", {"O: none \u2192 5.00", "O a reset"}},
      {"empty objects add nothing", R"({"o":{}})", R"({"o":{"p":{}}})", {}},
      {"labels of deep paths", R"({"a":{"b":{"white_balance":1}}})", R"({"a":{"b":{"white_balance":2}}})",
       {"B white balance 1.00 \u2192 2.00 (+1.00)"}},
  };
  for (const auto& c : cases) {
    const Json old_state = c.old_state ? js(c.old_state) : Json();
    EXPECT_EQ(describe_changes(c.old_state ? &old_state : nullptr, js(c.new_state)), c.lines) << c.what;
  }
}

TEST(DescribeChanges, ValueTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"null", "none"}, {"3", "3.00"},      {"-2", "-2.00"},  {"0.125e1", "1.25"},
      {R"("a b")", "a b"}, {"[]", "0 items"}, {"[1,[2]]", "2 items"}, {"true", "true"},
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
  };
  for (const auto& [value, words] : cases) EXPECT_EQ(value_text(js(value)), words) << value;
}

// ---------------------------------------------------------------------------
// Random states: a merge must not depend on which side runs it.

namespace {

// Small random states over few keys and values, so that sides often share,
// change and remove the same things.
struct StateMaker {
  uint64_t seed;
  uint64_t next() {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  }
  Json value(int depth) {
    switch (next() % (depth < 3 ? 8 : 6)) {
      case 0: return Json(nullptr);
      case 1: return Json(next() % 2 == 0);
      case 2: return Json(next() % 12);
      case 3: return Json(static_cast<double>(next() % 5) / 2);
      case 4: return Json(std::string(1, static_cast<char>('a' + next() % 3)));
      case 5: return Json(-static_cast<int64_t>(next() % 3) - 1);
      case 6: {
        Json::Array a;
        for (uint64_t i = next() % 3; i > 0; --i) a.push_back(value(depth + 1));
        return Json(std::move(a));
      }
      default: return object(depth + 1);
    }
  }
  Json object(int depth) {
    JsonObject o;
    for (const char* key : {"a", "b", "c_d", "e"})
      if (next() % 3 != 0) o.insert_or_assign(key, value(depth));
    return Json(std::move(o));
  }
  // A side: the base with a few keys changed, removed or added.
  Json edit(const Json& base) {
    if (!base.is_object() || next() % 10 == 0) return value(1);
    JsonObject o = base.as_object();
    for (const char* key : {"a", "b", "c_d", "e"}) {
      switch (next() % 5) {
        case 0: o.erase(key); break;
        case 1: o.insert_or_assign(key, value(1)); break;
        case 2:
          if (Json* child = o.find(key); child && child->is_object()) *child = edit(*child);
          break;
        default: break;
      }
    }
    return Json(std::move(o));
  }
};

}  // namespace

TEST(MergeStates, RandomStatesMergeAlikeFromBothSides) {
  StateMaker make{0x9E3779B97F4A7C15ull};
  for (int i = 0; i < 3000; ++i) {
    const Json base = make.object(0);
    const Json ours = make.edit(base), theirs = make.edit(base);
    const bool with_base = i % 4 != 0;
    const MergedState a = merge_states(with_base ? &base : nullptr, ours, theirs);
    const MergedState b = merge_states(with_base ? &base : nullptr, theirs, ours);
    ASSERT_EQ(write_json(a.state), write_json(b.state))
        << write_json(base) << " " << write_json(ours) << " " << write_json(theirs);
    ASSERT_EQ(a.labels, b.labels);
    // Nothing to settle when only one side changed.
    if (with_base && (ours == base || theirs == base)) {
      ASSERT_TRUE(a.labels.empty());
      ASSERT_EQ(a.state, ours == base ? theirs : ours);
    }
    // Taking a side is the same as merging with the sides swapped and taking the other.
    ASSERT_EQ(merge_states_taking(&base, ours, theirs, Settle::Ours).state,
              merge_states_taking(&base, theirs, ours, Settle::Theirs).state);
  }
}
