// Clash records as a merge leaves them in a head: listing them with both
// sides' values ("clashes"), settling one by taking a side ("resolve"),
// finding the ones a member's work brings that main lacks, and the rules
// they share for which settings differ and which are taken.
#include "approve/clashes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api/op_table.hpp"
#include "approve/names.hpp"
#include "apps/create_project.hpp"
#include "node/own_ref.hpp"
#include "merge.hpp"
#include "node/folder_files.hpp"
#include "node_fixture.hpp"
#include "project.hpp"
#include "runtime/runtime.hpp"
#include "toy/toy.hpp"
#include "tree.hpp"

namespace holvan {
namespace {

using nodetest::NodeHome;
using nodetest::record_version;

// A text that does not parse fails the test at EXPECT_TRUE but does not stop it. The caller then
// works on an empty Json(), so later mismatches in the same test may only follow from this one.
Json J(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Json();
}

// Kind, lane, schema 1 and the empty asset list are the same for each item made here, so two of
// them can differ only in their state. Tests that need another kind or lane change a copy.
Item develop(std::string_view state) { return Item{std::string(kToyKind), std::string(kToyLane), 1, J(state), {}}; }

// The triples as "path a b" lines, values in compact JSON.
std::string rows_text(const std::vector<SettingDiff>& rows) {
  // No rows give the empty string, which is how the cases below write "nothing differs". A row
  // under the empty path starts with the space that follows the key, as in " 5 null".
  std::string out;
  for (const auto& d : rows) out += d.key + " " + write_json(d.first) + " " + write_json(d.second) + "\n";
  return out;
}

TEST(UnionKeys, GivesTheSettingsThatDiffer) {
  // In the first case a.b is 1 on both sides and gives no row, a.c gives "2 3", and d gives none
  // because null on one side and a missing member on the other count as the same. The same rule
  // makes {"d":null} equal to {}.
  struct Case {
    const char* a;
    const char* b;
    std::string rows;
  } cases[] = {
      {R"({"a":{"b":1,"c":2}})", R"({"a":{"b":1,"c":3},"d":null})", "a.c 2 3\n"},
      // Arrays are leaves: the whole arrays, never an element.
      {R"({"x":[1,2],"y":1})", R"({"x":[1,3],"y":1})", "x [1,2] [1,3]\n"},
      {R"({"e":{}})", R"({})", ""},
      {R"({"d":null})", R"({})", ""},
      {R"({"v":1})", R"({"v":"1"})", "v 1 \"1\"\n"},
      // Ascending by bytes: "-" sorts before ".", whatever the member order.
      {R"({"b":1,"a":{"z":1},"a-":2})", R"({})", "a- 2 null\na.z 1 null\nb 1 null\n"},
      // An object on one side and a leaf on the other differ leaf by leaf.
      {R"({"a":{"b":1}})", R"({"a":2})", "a null 2\na.b 1 null\n"},
      // A state that is no object is one leaf under the empty path.
      {R"(5)", R"({"a":1})", " 5 null\na null 1\n"},
      {R"(null)", R"({})", ""},
  };
  // Each pair is compared in both directions, so a rule that treats the first argument differently
  // from the second shows up even though the table lists one direction.
  for (const auto& c : cases) {
    const auto forward = union_keys(J(c.a), J(c.b));
    EXPECT_EQ(rows_text(forward), c.rows) << c.a << " / " << c.b;
    // The other way round: the same paths with the values swapped.
    const auto backward = union_keys(J(c.b), J(c.a));
    // The sizes must match before the loop, which indexes backward by the positions of forward. An
    // ASSERT leaves the test at once, where an EXPECT would go on and read past the end.
    ASSERT_EQ(backward.size(), forward.size()) << c.a << " / " << c.b;
    for (size_t i = 0; i < forward.size(); ++i) {
      EXPECT_EQ(backward[i].key, forward[i].key);
      EXPECT_EQ(backward[i].first, forward[i].second);
      EXPECT_EQ(backward[i].second, forward[i].first);
    }
  }
}

TEST(CollectJsonStrings, KeepsTheTextsOfAnArrayOnly) {
  // No value here means that the function gets a null pointer, as for a member that is missing.
  // That is a different input from the text "null", which gives a pointer to a JSON null; both
  // must give no texts.
  struct Case {
    std::optional<std::string> value;
    std::vector<std::string> texts;
  } cases[] = {
      {std::nullopt, {}},
      {R"(["Exposure",1,null,"whole item",["x"],{"y":"z"},""])", {"Exposure", "whole item", ""}},
      {R"([])", {}},
      {R"("Exposure")", {}},
      {R"({"0":"Exposure"})", {}},
      {R"(null)", {}},
  };
  for (const auto& c : cases) {
    const Json value = c.value ? J(*c.value) : Json();
    // In the long case the number, the null, the inner array and the object are dropped. The texts
    // around them keep their order, and the empty text is kept as a text like the others. Nested
    // texts such as "x" are not pulled up.
    EXPECT_EQ(collect_json_strings(c.value ? &value : nullptr), c.texts) << c.value.value_or("(missing)");
  }
}

// Fields are labels, not paths: "Tone white balance" stands for tone.white_balance. The cases fix
// the order of the rules: a different kind gives the second item whole whatever is listed, then
// "whole item" does the same, and otherwise listed settings are copied one at a time.
TEST(TakeItemFields, TakesTheListedSettingsWhereTheFirstItemHasThem) {
  const Item a = develop(R"({"exposure":1,"contrast":2,"tone":{"white_balance":5,"tint":1}})");
  const Item b = develop(R"({"exposure":3,"contrast":4,"tone":{"white_balance":6,"tint":2},"grain":7})");
  // This copy differs from b in its kind alone, so a result equal to it can come only from the
  // rule about kinds. It holds even with an empty list of fields, which for equal kinds would give
  // back the first item.
  Item other_kind = b;
  other_kind.kind = "lab.clip";
  // The copy keeps b's state but changes lane, schema and assets together. If any of the three
  // leaked into the result, the comparison with a plain develop item would fail.
  Item other_lane = b;
  other_lane.lane = "meta";
  other_lane.schema = 2;
  other_lane.assets = {AssetRef{std::string(64, 'a'), 10, "original"}};
  struct Case {
    const char* name;
    // A reference, so the items it binds to must outlive the table. They do, since they are locals
    // of the test declared before it.
    const Item& second;
    std::vector<std::string> fields;
    Item expected;
  } cases[] = {
      {"kinds differ", other_kind, {"Exposure"}, other_kind},
      {"kinds differ, nothing listed", other_kind, {}, other_kind},
      {"whole item", b, {"whole item"}, b},
      {"whole item among others", b, {"Exposure", "whole item"}, b},
      // The literal is exact: another spelling is just a label nothing has.
      {"Whole item", b, {"Whole item"}, a},
      {"one setting", b, {"Exposure"},
       develop(R"({"exposure":3,"contrast":2,"tone":{"white_balance":5,"tint":1}})")},
      {"a nested setting", b, {"Tone white balance"},
       develop(R"({"exposure":1,"contrast":2,"tone":{"white_balance":6,"tint":1}})")},
      // "grain" is b's only: it is not added to a.
      {"a setting a lacks", b, {"Grain", "Contrast"},
       develop(R"({"exposure":1,"contrast":4,"tone":{"white_balance":5,"tint":1}})")},
      {"nothing listed", b, {}, a},
      // A's lane, schema and assets stay; only the state changes.
      {"another lane", other_lane, {"Exposure"},
       develop(R"({"exposure":3,"contrast":2,"tone":{"white_balance":5,"tint":1}})")},
  };
  for (const auto& c : cases) EXPECT_EQ(take_item_fields(a, c.second, c.fields), c.expected) << c.name;

  // A setting b lacks counts as null there, and null is what is taken.
  EXPECT_EQ(take_item_fields(develop(R"({"exposure":1,"contrast":2})"), develop(R"({"exposure":1})"), {"Contrast"}),
            develop(R"({"exposure":1,"contrast":null})"));
}

// ---------------------------------------------------------------------------
// A project on this device with clash records in its head.

struct ClashTest : ::testing::Test {
  // Members are built from top to bottom and destroyed in reverse: hub is loaded from home and so
  // must stand after it, and the runtime that runs the calls is still there when the hub reference
  // is released.
  Runtime rt{2, 2};
  NodeHome home;
  std::shared_ptr<Hub> hub = home.load();

  // When creation fails the test is marked failed and gets a null pointer. Tests that put several
  // projects on the one hub pass a name of their own for each, as the default would repeat.
  std::shared_ptr<Project> project(std::string_view mode, std::string_view name = "P") {
    auto made = create_project_folder(hub, name, Binding{}, {}, mode);
    EXPECT_TRUE(made) << made.error().long_form();
    return made ? *made : nullptr;
  }

  // Requests go through the table of operations by their "op" name and block until answered, so
  // the tests see the same errors and JSON as a caller of the operation would, not those of an
  // inner function.
  Result<Json> call(Json request) {
    return rt.block_on(dispatch_signed_in(signed_in_ops(), hub, std::move(request), rt.blocking_pool()));
  }
  // `text` with the project's id as "project" (none: left as written).
  Result<Json> call(std::string_view text, const Project* p) {
    // The text must be a JSON object for the id to be set in it. A "project" written in the text
    // is replaced when a project is given; with none it stays, which is how the failure cases ask
    // for a missing or an unknown project.
    Json request = J(text);
    if (p) request.as_object().insert_or_assign("project", Json(p->id().hex()));
    return call(std::move(request));
  }

  // A record as a merge of two sides (none: removed) leaves it: name and item.
  struct Made {
    // The name is made from the key and both sides' ids, so the same two items under the same key
    // give the same name again. Tests may later change the record's state without the name
    // following.
    std::string name;
    Item record;
    // The two sides in the record's order, which need not be the order in which they were passed
    // to clash(). Picking "a" takes mine and "b" takes theirs, so expectations have to be built
    // from these and not from the arguments.
    std::optional<Item> mine;
    std::optional<Item> theirs;
  };
  // Stores the sides' items and builds the record, but commits nothing: the caller puts the record
  // under its name among the items of a version. The sides have to be stored because the record
  // holds only their ids, and listing or settling must load the items behind them.
  static Made clash(Project& p, std::string_view key, const std::vector<std::string>& fields,
                    const std::optional<Item>& x, const std::optional<Item>& y) {
    auto stored = [&](const std::optional<Item>& item) -> std::optional<ObjectId> {
      if (!item) return std::nullopt;
      auto id = store_item(*p.store, *item);
      EXPECT_TRUE(id);
      return *id;
    };
    const auto xid = stored(x), yid = stored(y);
    // The record keeps its sides in a fixed order, a removed one first.
    const bool x_first = !xid || (yid && *xid < *yid);
    // The ids go in as they were passed; only mine and theirs are put in order here. With x
    // present and y removed, x_first is false because yid is empty, so mine becomes the removed
    // side and theirs becomes x. With both present the smaller id comes first.
    return Made{clash_name(key, xid, yid), clash_item(key, fields, xid, yid), x_first ? x : y, x_first ? y : x};
  }

  // Commits `items` on the head and shows the head's photos in the window (app.json).
  ObjectId commit(Project& p, const AppItems& items, std::string_view label = "Merged") {
    // The window is written after the version so that both hold the same photos. Resolving records
    // a window that differs from the head first, and a stale window would put an unexpected
    // version between this head and the settled one.
    const ObjectId version = record_version(p, *hub, items, label);
    show_head(p);
    return version;
  }
  void show_head(Project& p) {
    AppItems window;
    // Clash records are left out by their kind. They live in the head's tree but not in the
    // window, so tests compare the two only after filtering, or once no record is left.
    for (const auto& [name, item] : head_items(p))
      if (item.kind == kToyKind) window.emplace(name, item);
    EXPECT_TRUE(write_app_items(p, window));
  }
  // Reads the whole tree, clash records included, so a comparison with it also proves that a
  // settled record is gone. A project with no head gives an empty map, not a failure.
  static AppItems head_items(const Project& p) {
    AppItems out;
    auto head = read_head(p);
    if (!head) return out;
    auto root = version_tree_root(*load_version(*p.store, *head));
    const auto tree = read_tree(*p.store, *root);
    EXPECT_TRUE(tree);
    for (const auto& [name, id] : *tree) out.emplace(name, *load_item(*p.store, id));
    return out;
  }
  static AppItems window(const Project& p) {
    auto items = read_app_items(p);
    EXPECT_TRUE(items) << items.error().long_form();
    return items ? *items : AppItems{};
  }
};

// Keeps the order of the answer, so comparing with a written list also checks how the records are
// sorted.
std::vector<std::string> listed_names(const Json& answer) {
  std::vector<std::string> out;
  for (const Json& entry : answer.as_array()) out.push_back(entry.get("clash")->as_string());
  return out;
}

TEST_F(ClashTest, OnlyNamesUnderTheFullPrefixAreListed) {
  // Both modes run the same steps, from no head through a head without records to one with near
  // misses, because listing must not depend on whether the project needs approval.
  for (std::string_view mode : {"live", "approve"}) {
    auto p = project(mode, std::string(mode));
    const std::string list = R"({"op":"clashes"})";
    auto none = call(list, p.get());
    ASSERT_TRUE(none) << none.error().long_form();
    EXPECT_EQ(write_json(*none), "[]") << mode << ": no head";

    commit(*p, {{"p1#develop", develop(R"({"exposure":1})")}});
    EXPECT_EQ(write_json(*call(list, p.get())), "[]") << mode << ": a head without records";

    // One real record is used under all the names below, so whether an entry is listed can depend
    // on its name alone and not on its content.
    const Item record = clash(*p, "p1#develop", {"whole item"}, develop(R"({"exposure":1})"),
                              develop(R"({"exposure":2})"))
                            .record;
    AppItems near;
    // These names lie just around the prefix "holvan/conflict/". "holvan/conflict0" matters most:
    // "0" is the byte right after "/", so a scan of sorted names that ran one step too far would
    // pick it up. The bare prefix with nothing behind it does count.
    for (const char* name : {"holvan/conflict", "holvan/conflic", "holvan/conflict0", "Holvan/conflict/x",
                             "holvan/conflicts/x", "holvan", "holvan/conflict/", "holvan/conflict/p1#develop/x"})
      near.emplace(name, record);
    commit(*p, near);
    auto listed = call(list, p.get());
    ASSERT_TRUE(listed) << listed.error().long_form();
    EXPECT_EQ(listed_names(*listed), (std::vector<std::string>{"holvan/conflict/", "holvan/conflict/p1#develop/x"}))
        << mode;
  }
}

TEST_F(ClashTest, AnEntryShowsBothSidesOfTheListedSettings) {
  int n = 0;
  const std::string key = "shot-042.raw#develop";
  const Item x = develop(R"({"contrast":2,"exposure":1,"tone":{"white_balance":5}})");
  const Item y = develop(R"({"contrast":4,"exposure":3,"tone":{"white_balance":6},"grain":1})");
  struct Case {
    const char* name;
    // In "fields matching nothing" the label "exposure" fails although both sides have that
    // setting, because the label is "Exposure" with a capital. The entry is still listed, with its
    // settings empty.
    std::vector<std::string> fields;
    std::optional<Item> x, y;
    // The "settings" with x as "a" (x is the record's "mine" whenever it is removed or ordered first).
    std::string settings;
  } cases[] = {
      {"listed settings", {"Exposure", "Tone white balance"}, x, y,
       R"([{"a":1,"b":3,"setting":"exposure"},{"a":5,"b":6,"setting":"tone.white_balance"}])"},
      {"whole item", {"whole item"}, x, y,
       R"([{"a":2,"b":4,"setting":"contrast"},{"a":1,"b":3,"setting":"exposure"},{"a":null,"b":1,"setting":"grain"},)"
       R"({"a":5,"b":6,"setting":"tone.white_balance"}])"},
      {"fields matching nothing", {"Saturation", "exposure"}, x, y, "[]"},
      {"a removed side", {"whole item"}, std::nullopt, y,
       R"([{"a":null,"b":4,"setting":"contrast"},{"a":null,"b":3,"setting":"exposure"},)"
       R"({"a":null,"b":1,"setting":"grain"},{"a":null,"b":6,"setting":"tone.white_balance"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Live and approve projects alike keep and list their records.
    const int index = n++;
    // The index picks the mode, so cases 0 and 2 run in a live project and cases 1 and 3 in an
    // approve project. It is also part of the name, which keeps the projects apart on the shared
    // hub.
    auto p = project(index % 2 ? "approve" : "live", "P" + std::to_string(index));
    const Made made = clash(*p, key, c.fields, c.x, c.y);
    // Which side comes first depends on the items' ids, and so on their content. Changing x or y
    // above can flip the order and swap "a" with "b" in all the expected texts; this stops the
    // case with a clear message instead.
    ASSERT_EQ(made.mine, c.x) << "the fixture expects x as the record's first side";
    commit(*p, {{key, c.y.value_or(x)}, {made.name, made.record}});
    auto listed = call(R"({"op":"clashes"})", p.get());
    ASSERT_TRUE(listed) << listed.error().long_form();
    ASSERT_EQ(listed->as_array().size(), 1u);
    Json::Array fields(c.fields.begin(), c.fields.end());
    // The whole entry is compared as compact JSON with its members in alphabetical order, so an
    // added, renamed or missing member fails as well. The photo is the part of the key before "#".
    EXPECT_EQ(write_json(listed->as_array()[0]),
              R"({"clash":)" + write_json(Json(made.name)) + R"(,"fields":)" + write_json(Json(fields)) +
                  R"(,"key":"shot-042.raw#develop","photo":"shot-042.raw","settings":)" + c.settings + "}");
  }
}

// A record written by hand: sides that are no id or name nothing stored show
// null, and a key that is no text shows as the empty text.
TEST_F(ClashTest, AHandWrittenRecordListsWhatItCan) {
  auto p = project("live");
  Made made = clash(*p, "p1#develop", {"whole item"}, develop(R"({"exposure":1})"), develop(R"({"exposure":2})"));
  JsonObject& state = made.record.state.as_object();
  // With a number as key both "key" and "photo" come out empty, since the photo is taken from the
  // key. The record is found by its name, so a broken state does not hide it.
  state.insert_or_assign("key", Json(7));
  state.insert_or_assign("mine", Json("removed"));
  // This has the form of an id but names nothing in the store. Both sides therefore show null,
  // nothing differs between them, and "settings" is empty although the whole item is listed.
  state.insert_or_assign("theirs", Json(std::string(64, 'c')));
  state.insert_or_assign("fields", J(R"(["whole item",3])"));
  commit(*p, {{"p1#develop", develop(R"({"exposure":1})")}, {made.name, made.record}});
  auto listed = call(R"({"op":"clashes"})", p.get());
  ASSERT_TRUE(listed) << listed.error().long_form();
  EXPECT_EQ(write_json(*listed), R"([{"clash":)" + write_json(Json(made.name)) +
                                     R"(,"fields":["whole item"],"key":"","photo":"","settings":[]}])");
}

// A side that names an item not stored yet shows null until the item comes;
// the list of an unchanged head is then given again as it was.
TEST_F(ClashTest, ASideThatArrivesLaterIsListed) {
  auto p = project("live");
  const Item later = develop(R"({"exposure":9})");
  // A removed side first, then the side not stored yet.
  Made made = clash(*p, "p1#develop", {"Exposure"}, develop(R"({"exposure":1})"), std::nullopt);
  // The id is computed from the item without storing it, so the record points at something that
  // can still arrive. The record's name keeps the id it was built with, and listing does not mind
  // that.
  made.record.state.as_object().insert_or_assign("theirs", Json(item_id(later).hex()));
  commit(*p, {{"p1#develop", develop(R"({"exposure":1})")}, {made.name, made.record}});
  const std::string list = R"({"op":"clashes"})";
  const std::string before = write_json(*call(list, p.get()));
  EXPECT_NE(before.find(R"("settings":[])"), std::string::npos) << before;
  // Storing the item moves no head. An answer remembered for this head alone would go on showing
  // empty settings here, so a list with an unresolved side must be worked out again until the side
  // is found.
  ASSERT_TRUE(store_item(*p->store, later));
  const std::string after = write_json(*call(list, p.get()));
  EXPECT_NE(after.find(R"("settings":[{"a":null,"b":9,"setting":"exposure"}])"), std::string::npos) << after;
  EXPECT_EQ(write_json(*call(list, p.get())), after);
}

TEST_F(ClashTest, ResolveFailsInOrderAndChangesNothing) {
  // Has no version and no window yet, so resolving stops at "nothing here yet". Further down the
  // same project gets a window, and the same request then fails for a different reason.
  auto empty = project("approve", "Empty");
  auto p = project("approve");
  const Item x = develop(R"({"exposure":1})");
  const Item y = develop(R"({"exposure":2})");
  const Made good = clash(*p, "p1#develop", {"Exposure"}, x, y);
  Made keyless = clash(*p, "p2#develop", {"Exposure"}, x, y);
  // The record keeps its proper name and both sides, so resolving finds it and fails only at the
  // step that needs the key.
  keyless.record.state.as_object().insert_or_assign("key", Json(nullptr));
  // A photo whose settings happen to read like a record's.
  const Item look_alike = develop(R"({"exposure":1,"key":"p1#develop","mine":"removed"})");
  const ObjectId head = commit(*p, {{"p1#develop", y},
                                    {"p2#develop", y},
                                    {"p3#develop", look_alike},
                                    {good.name, good.record},
                                    {keyless.name, keyless.record}});
  const std::string c = write_json(Json(good.name));
  const std::string bad = write_json(Json(keyless.name));
  // The order of the checks is part of what is tested. A request with neither pick nor clash
  // reports the pick, a wrong pick without a clash reports the pick's value, and the clash is
  // reported only once the pick is valid.
  struct Case {
    std::string request;
    const Project* project;
    std::string error;
  } cases[] = {
      {R"({"op":"resolve","pick":"a","clash":)" + c + "}", nullptr, "project missing"},
      {R"({"op":"resolve","project":"nope","pick":"a","clash":)" + c + "}", nullptr, "no such project on this device"},
      {R"({"op":"resolve"})", p.get(), "pick missing"},
      {R"({"op":"resolve","pick":1,"clash":)" + c + "}", p.get(), "pick missing"},
      // The pick is checked before the clash is read.
      {R"({"op":"resolve","pick":"A"})", p.get(), "pick is a or b"},
      {R"({"op":"resolve","pick":"ab","clash":)" + c + "}", p.get(), "pick is a or b"},
      {R"({"op":"resolve","pick":"","clash":)" + c + "}", p.get(), "pick is a or b"},
      {R"({"op":"resolve","pick":"mine","clash":)" + c + "}", p.get(), "pick is a or b"},
      {R"({"op":"resolve","pick":"b"})", p.get(), "clash missing"},
      {R"({"op":"resolve","pick":"b","clash":["x"]})", p.get(), "clash missing"},
      {R"({"op":"resolve","pick":"a","clash":)" + c + "}", empty.get(), "nothing here yet"},
      {R"({"op":"resolve","pick":"a","clash":)" + write_json(Json(good.name + "x")) + "}", p.get(),
       "that clash is already settled"},
      // Only records are settled: an item under another name is never taken for one.
      {R"({"op":"resolve","pick":"a","clash":"p1#develop"})", p.get(), "that clash is already settled"},
      {R"({"op":"resolve","pick":"a","clash":"p3#develop"})", p.get(), "that clash is already settled"},
      {R"({"op":"resolve","pick":"b","clash":)" + bad + "}", p.get(), "clash record without its item"},
  };
  for (const auto& cs : cases) {
    auto answer = call(cs.request, cs.project);
    ASSERT_FALSE(answer) << cs.request;
    EXPECT_EQ(answer.error().message(), cs.error) << cs.request;
  }
  // The head is compared once after all the requests, which suffices because a version made by any
  // of them would have moved it.
  EXPECT_EQ(read_head(*p), head);
  EXPECT_FALSE(read_head(*empty));

  // The window is recorded before the head is looked at, and the recorded
  // version stays the head when the clash is not there.
  ASSERT_TRUE(write_app_items(*empty, {{"p1#develop", x}}));
  // Resolving first records the window, which gives this project its first head. The error
  // therefore changes from "nothing here yet" to the one for a record that is not in the head, and
  // the recorded version is kept although the request fails.
  auto after_record = call(R"({"op":"resolve","pick":"a","clash":)" + c + "}", empty.get());
  ASSERT_FALSE(after_record);
  EXPECT_EQ(after_record.error().message(), "that clash is already settled");
  EXPECT_EQ(head_items(*empty), (AppItems{{"p1#develop", x}}));
  auto listed = call(R"({"op":"clashes"})", p.get());
  ASSERT_TRUE(listed);
  // Both records must still be there, also the one without a key, whose resolve got further than
  // the others before it failed.
  EXPECT_EQ(listed_names(*listed).size(), 2u);
}

TEST_F(ClashTest, ResolveSettlesTheRecordOnTheHead) {
  const std::string key = "p1#develop";
  // x is the record's first side ("mine", pick "a") in every case.
  const Item x = develop(R"({"exposure":1,"contrast":2,"tone":{"white_balance":5},"grain":7})");
  const Item y = develop(R"({"exposure":3,"contrast":4,"tone":{"white_balance":6},"grain":8})");
  // This is y without "grain", as a merge that took y's values might leave it. Picking "a" thus
  // changes visible settings, and the missing "grain" shows that settling does not add a setting
  // the current item lacks.
  const Item merged = develop(R"({"exposure":3,"contrast":4,"tone":{"white_balance":6}})");
  struct Case {
    const char* name;
    std::vector<std::string> fields;
    std::optional<Item> x, y;
    std::optional<Item> current;  // under the key in the head
    std::string pick;
    // None means that the key is gone from the head after settling. For the listed settings, the
    // current 3, 4 and 6 become 1, 4 and 5: exposure and white balance come from x and contrast
    // stays. With no current item the picked side is taken whole, although only "Exposure" is
    // listed.
    std::optional<Item> settled;
  } cases[] = {
      {"a removed side taken", {"whole item"}, std::nullopt, y, y, "a", std::nullopt},
      {"the kept side taken", {"whole item"}, std::nullopt, y, y, "b", y},
      {"whole item", {"whole item"}, x, y, merged, "a", x},
      {"whole item among labels", {"Exposure", "whole item"}, x, y, merged, "b", y},
      {"listed settings", {"Exposure", "Tone white balance"}, x, y, merged, "a",
       develop(R"({"exposure":1,"contrast":4,"tone":{"white_balance":5}})")},
      // "grain" differs between the sides but the current item lacks it.
      {"a setting the current item lacks", {"Grain", "Contrast"}, x, y, merged, "a",
       develop(R"({"exposure":3,"contrast":2,"tone":{"white_balance":6}})")},
      {"fields matching nothing", {"Saturation"}, x, y, merged, "a", merged},
      {"no current item", {"Exposure"}, x, y, std::nullopt, "b", y},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = project("approve", "P" + std::to_string(n++));
    const Made made = clash(*p, key, c.fields, c.x, c.y);
    ASSERT_EQ(made.mine, c.x) << "the fixture expects x as the record's first side";
    // The second photo has no part in the clash and must come through each case unchanged, in the
    // tree and in the window.
    AppItems items{{"p2#develop", x}, {made.name, made.record}};
    if (c.current) items.emplace(key, *c.current);
    const ObjectId head = commit(*p, items);
    // The own ref is published: "resolve" leaves it where it is.
    ASSERT_TRUE(publish_own_ref(*hub, *p));
    // The file's text and the ids in memory are both kept for comparison, so a ref moved in only
    // one of the two places is noticed too.
    const std::string refs_before = *read_file(p->folder / "refs.json");
    const auto ref_ids_before = p->sync.ref_ids.get();

    // Both subscriptions start after the commit and the publishing, so what arrives on them was
    // sent by the resolve alone and can be counted exactly.
    BroadcastReceiver<Json> events = hub->node_events.subscribe();
    BroadcastReceiver<ObjectId> heads = p->head_updates.subscribe();
    const std::string request =
        R"({"op":"resolve","pick":")" + c.pick + R"(","clash":)" + write_json(Json(made.name)) + "}";
    auto answer = call(request, p.get());
    ASSERT_TRUE(answer) << answer.error().long_form();

    const auto version = read_head(*p);
    ASSERT_TRUE(version);
    EXPECT_EQ(write_json(*answer), R"({"key":"p1#develop","settled":)" + write_json(Json(made.name)) +
                                       R"(,"version":")" + version->hex() + R"("})");
    auto written = load_version(*p->store, *version);
    ASSERT_TRUE(written);
    // The parent is the head itself because the window matched it and there was nothing to record
    // in between. The sides' own versions do not become parents.
    EXPECT_EQ(written->v.body.parents, std::vector<std::string>{head.hex()});
    EXPECT_EQ(written->v.body.message, "Clash settled");

    AppItems expected_tree = items;
    expected_tree.erase(made.name);
    // The key is erased before it is put back, since emplace leaves an existing entry as it is and
    // the old item would stay. Without a settled item the key remains erased.
    expected_tree.erase(key);
    if (c.settled) expected_tree.emplace(key, *c.settled);
    EXPECT_EQ(head_items(*p), expected_tree);
    // With its only record settled the head holds nothing but photos, so the window must equal the
    // whole tree, and a photo settled as removed has to leave the window as well.
    AppItems expected_window = expected_tree;
    EXPECT_EQ(window(*p), expected_window);

    auto sent = heads.try_recv();
    ASSERT_EQ(sent.kind, Received<ObjectId>::Kind::value);
    EXPECT_EQ(*sent.value, *version);
    EXPECT_EQ(heads.try_recv().kind, Received<ObjectId>::Kind::empty) << "one head sent";
    auto event = events.try_recv();
    ASSERT_EQ(event.kind, Received<Json>::Kind::value);
    JsonObject saved = event.value->as_object();
    ASSERT_TRUE(saved.contains("now_ms") && saved.find("now_ms")->is_number());
    // The time differs on each run, so it is checked to be a number and then set to 0 for the
    // exact comparison. The count of photos is 1 in all the cases, also where the photo is removed
    // or stays as it was.
    saved.insert_or_assign("now_ms", Json(0));
    EXPECT_EQ(write_json(Json(saved)), R"({"event":"saved","head":")" + version->short_hex() +
                                           R"(","now_ms":0,"photos":1,"project":")" + p->id().hex() + R"("})");
    EXPECT_EQ(events.try_recv().kind, Received<Json>::Kind::empty) << "one event, and no review event";

    EXPECT_EQ(*read_file(p->folder / "refs.json"), refs_before) << "no ref moves";
    EXPECT_EQ(p->sync.ref_ids.get(), ref_ids_before);

    // Repeating the request finds the record gone from the head, so it fails without making a
    // second version. A caller that sends it twice does no harm.
    auto again = call(request, p.get());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "that clash is already settled");
    EXPECT_EQ(read_head(*p), version);
  }
}

// An edit the window holds and nobody recorded is recorded first, so the
// settled version follows it and keeps it.
TEST_F(ClashTest, ResolveRecordsTheWindowFirst) {
  auto p = project("live");
  const Item x = develop(R"({"exposure":1})");
  const Item y = develop(R"({"exposure":2})");
  const Made made = clash(*p, "p1#develop", {"Exposure"}, x, y);
  const ObjectId head = commit(*p, {{"p1#develop", y}, {"p2#develop", x}, {made.name, made.record}});
  AppItems edited = window(*p);
  // This changes the window alone: the head still has exposure 1 for this photo. If resolving
  // wrote the settled tree over the window without recording it first, the 9 would be lost.
  edited["p2#develop"] = develop(R"({"exposure":9})");
  ASSERT_TRUE(write_app_items(*p, edited));

  auto answer = call(R"({"op":"resolve","pick":"a","clash":)" + write_json(Json(made.name)) + "}", p.get());
  ASSERT_TRUE(answer) << answer.error().long_form();
  const ObjectId version = *read_head(*p);
  auto settled = load_version(*p->store, version);
  ASSERT_TRUE(settled);
  ASSERT_EQ(settled->v.body.parents.size(), 1u);
  ASSERT_NE(settled->v.body.parents[0], head.hex());
  // The chain must be head, then the recorded edit, then the settled version, each with a single
  // parent. The edit thus has a version of its own and is not folded into the one that settles the
  // clash.
  auto recorded = load_version(*p->store, *parse_object_id(settled->v.body.parents[0]));
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->v.body.parents, std::vector<std::string>{head.hex()});
  // Built from made.mine and not from x, so it holds whichever side's id sorts first. Exposure is
  // the only setting, so taking it from the first side gives exactly that side's item.
  const AppItems expected{{"p1#develop", *made.mine}, {"p2#develop", develop(R"({"exposure":9})")}};
  EXPECT_EQ(head_items(*p), expected);
  EXPECT_EQ(window(*p), expected);
}

// A member's version that parted from main at `base`, with records of its own.
TEST_F(ClashTest, AMembersRecordsThatMainLacksAndWouldChangeMain) {
  auto p = project("approve");
  const ObjectStore& store = *p->store;
  auto version = [&](std::vector<ObjectId> parents, const AppItems& items) {
    std::vector<TreeEdit> edits;
    for (const auto& [name, item] : items) edits.emplace_back(name, *store_item(store, item));
    // Each tree is built from an empty root, so a version holds exactly the items passed and
    // inherits none from its parents. A name left out counts as removed against the parent.
    auto root = update_tree(store, TreeRoot{}, edits);
    EXPECT_TRUE(root);
    auto cert = hub->identity.certificate();
    auto id = commit_version(store, p->info, parents, *root, "v", *cert, hub->identity.key);
    EXPECT_TRUE(id) << id.error().long_form();
    return *id;
  };
  const Item one = develop(R"({"exposure":1,"contrast":1})");
  const Item exposure_two = develop(R"({"exposure":2,"contrast":1})");
  const Item contrast_two = develop(R"({"exposure":1,"contrast":2})");
  // Each record would be offered, but for the one reason its name says.
  const Made main_has = clash(*p, "k1#develop", {"whole item"}, one, exposure_two);
  // The record lists "Exposure", but both sides have 1 there and differ only in contrast. Taking
  // the listed setting would leave main's item as it is, so there is nothing to offer.
  const Made unchanged_field = clash(*p, "k2#develop", {"Exposure"}, one, contrast_two);
  Made keyless = clash(*p, "k3#develop", {"whole item"}, one, exposure_two);
  keyless.record.state.as_object().insert_or_assign("key", Json(3));
  const Made main_lacks_item = clash(*p, "k4#develop", {"whole item"}, one, exposure_two);
  const Made kept = clash(*p, "k5#develop", {"Exposure"}, one, exposure_two);
  // The record is already in the base, main dropped it, and the member's version merely carries it
  // on. Offering it would bring back a clash that main has settled since they parted.
  const Made from_base = clash(*p, "k6#develop", {"whole item"}, one, exposure_two);
  const Made kept_whole = clash(*p, "k7#develop", {"whole item"}, one, contrast_two);

  const AppItems base_items{{"k1#develop", one}, {"k2#develop", one}, {"k3#develop", one}, {"k5#develop", one},
                            {"k6#develop", one}, {"k7#develop", one}, {from_base.name, from_base.record}};
  const ObjectId base = version({}, base_items);
  AppItems main_items = base_items;
  // Main's tree is the base's tree with three changes: one record dropped, one record added and k1
  // given new values. The other photos stay at the base's item, and k4 is in neither of the two.
  main_items.erase(from_base.name);  // main settled it since
  main_items.emplace(main_has.name, main_has.record);
  main_items["k1#develop"] = develop(R"({"exposure":5,"contrast":5})");
  const ObjectId m = version({base}, main_items);
  // For k1 the member's item differs from main's, so it is the record's presence in main, and not
  // equal items, that keeps it from being offered.
  const AppItems member_items{{"k1#develop", exposure_two},
                              {"k2#develop", contrast_two},
                              {"k3#develop", exposure_two},
                              {"k4#develop", exposure_two},
                              {"k5#develop", exposure_two},
                              {"k6#develop", exposure_two},
                              {"k7#develop", contrast_two},
                              {main_has.name, main_has.record},
                              {unchanged_field.name, unchanged_field.record},
                              {keyless.name, keyless.record},
                              {main_lacks_item.name, main_lacks_item.record},
                              {kept.name, kept.record},
                              {from_base.name, from_base.record},
                              {kept_whole.name, kept_whole.record}};
  const ObjectId v = version({base}, member_items);

  auto found = resolve_clash_items(store, m, v);
  ASSERT_TRUE(found) << found.error().long_form();
  // Seven records are prepared and two remain, one with a listed setting and one with the whole
  // item. The size must be right before the entries are read by position; they come in the order
  // of their keys.
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].key, "k5#develop");
  EXPECT_EQ((*found)[0].fields, std::vector<std::string>{"Exposure"});
  EXPECT_EQ((*found)[0].main_item, one);
  EXPECT_EQ((*found)[0].member_item, exposure_two);
  EXPECT_EQ((*found)[1].key, "k7#develop");
  EXPECT_EQ((*found)[1].fields, std::vector<std::string>{"whole item"});
  EXPECT_EQ((*found)[1].main_item, one);
  EXPECT_EQ((*found)[1].member_item, contrast_two);
}

}  // namespace
}  // namespace holvan
