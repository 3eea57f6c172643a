// The app operations' core steps against an in-memory app: what they send to
// the app, what they count and where they stop.
#include "apps/app_steps.hpp"

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "fake_connector.hpp"

using namespace holvan;
using testkit::FakeConnector;
using testkit::photo_item;

namespace {

using Calls = std::vector<std::string>;

// The default fake app owns `lab.photo` items but not this kind, so a test can tell an item that
// is passed over from one that is sent and refused.
Item other_kind(std::string_view state) { return Item{"lab.other", "grade", 1, *parse_json(state), {}}; }

}  // namespace

TEST(AppSteps, FamiliesAndLabels) {
  const struct {
    Binding binding;
    BindingFamily family;
    std::string_view label;
  } cases[] = {
      {Binding{}, BindingFamily::toy, "Edit in Sorel"},
      {Binding{Binding::SorelControl{7}}, BindingFamily::sorel, "Edit in Sorel"},
      {Binding{Binding::SorelHeadless{"s"}}, BindingFamily::sorel, "Edit in Sorel"},
      {Binding{Binding::ImaraControl{7, "t", std::nullopt}}, BindingFamily::imara, "Edit in Imara"},
      {Binding{Binding::ImaraHeadless{"i", "m"}}, BindingFamily::imara, "Edit in Imara"},
      {Binding{Binding::CadraControl{7}}, BindingFamily::cadra, "Edit in Cadra"},
      {Binding{Binding::CadraHeadless{"c", std::nullopt}}, BindingFamily::cadra, "Edit in Cadra"},
  };
  // The control and headless forms of one app must agree in family and label. The toy binding is a
  // family of its own yet shares Sorel's label, so the label alone does not tell the two apart.
  for (const auto& c : cases) {
    EXPECT_EQ(binding_family(c.binding), c.family) << binding_kind(c.binding);
    EXPECT_EQ(choose_edit_label(c.binding), c.label) << binding_kind(c.binding);
  }
}

TEST(AppSteps, CompareAppItems) {
  testkit::AppFixture p;
  const Item same = photo_item(R"({"a":1})");
  const Item newer = photo_item(R"({"a":2})");
  // Each key is one case: equal on both sides, different, only in the version, only in the app
  // ("extra"), and different but of a kind the app does not own. "nowhere" is on neither side.
  ObjectId v = p.commit({{"same", same}, {"changed", newer}, {"missing", newer}, {"foreign", other_kind("1")}}, {});
  FakeConnector app(FakeConnector::default_info(),
                    {{"same", same}, {"changed", same}, {"extra", same}, {"foreign", other_kind("2")}});

  const std::vector<std::string> keys{"same", "changed", "missing", "extra", "foreign", "nowhere"};
  auto n = compare_app_items(keys, p.store, p.root_of(v), app);
  ASSERT_TRUE(n) << n.error().message();
  // Two sets and one removal. "same" needs no call, "foreign" is passed over and "nowhere" has
  // nothing to remove, so none of them counts.
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(app.app_calls(), (Calls{"items", "set changed", "set missing", "remove extra"}));
  EXPECT_EQ(app.app().at("changed"), newer);
  EXPECT_EQ(app.app().at("foreign"), other_kind("2"));  // not owned: left alone even though it differs

  // A root of nothing removes every listed key the app has.
  app.clear_calls();
  // The app now holds "same", "changed", "missing" and "foreign", hence 4; "extra" went in the
  // first comparison. "foreign" was left alone while the version had an item under that key, but
  // with no root it is removed like the others.
  EXPECT_EQ(*compare_app_items(keys, p.store, std::nullopt, app), 4u);
  EXPECT_EQ(app.app_calls(), (Calls{"items", "remove same", "remove changed", "remove missing", "remove foreign"}));

  // No keys: the app is still read once, and its failure is returned.
  app.clear_calls();
  EXPECT_EQ(*compare_app_items({}, p.store, std::nullopt, app), 0u);
  EXPECT_EQ(app.app_calls(), (Calls{"items"}));
  app.fail_items(Error("app gone"));
  auto failed = compare_app_items(keys, p.store, p.root_of(v), app);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "app gone");
}

TEST(AppSteps, CompareAppItemsStopsAtTheFirstFailure) {
  testkit::AppFixture p;
  const Item x = photo_item("1");
  ObjectId v = p.commit({{"a", x}, {"b", x}, {"c", x}}, {});
  FakeConnector app;
  // Keys are taken in list order, so "a" is set, "b" fails and "c" is never tried. Nothing is
  // rolled back.
  app.fail_apply_key("b", Error("refused"));
  const std::vector<std::string> keys{"a", "b", "c"};
  auto n = compare_app_items(keys, p.store, p.root_of(v), app);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "refused");
  EXPECT_EQ(app.app(), (ItemMap{{"a", x}}));  // applied before the failure: kept
}

TEST(AppSteps, ApplyChangeSet) {
  testkit::AppFixture p;
  const Item a1 = photo_item("1"), a2 = photo_item("2");
  // Only "a" differs from what the app holds, so it is the one write: "b" is equal already and "f"
  // is not the app's kind. "keep" is not in the set and stays, since a change set is no full
  // picture of the app.
  ChangeSet changes{{"a", *store_item(p.store, a2)},
                    {"b", *store_item(p.store, a1)},
                    {"f", *store_item(p.store, other_kind("9"))}};
  FakeConnector app(FakeConnector::default_info(), {{"a", a1}, {"b", a1}, {"keep", a1}});
  ASSERT_TRUE(apply_change_set(changes, p.store, app));
  EXPECT_EQ(app.app_calls(), (Calls{"items", "set a"}));
  EXPECT_EQ(app.app(), (ItemMap{{"a", a2}, {"b", a1}, {"keep", a1}}));

  app.clear_calls();
  ASSERT_TRUE(apply_change_set({}, p.store, app));
  EXPECT_EQ(app.app_calls(), (Calls{"items"}));

  // A missing object fails the call after the entries before it were applied.
  ObjectId gone = *store_item(p.store, photo_item("3"));
  // Taking the object out of the store makes loading "m" fail. "a" comes before it and is a real
  // change, because the app holds a2 by now, so it is written; "z" is never reached.
  p.store.remove(gone);
  app.clear_calls();
  auto r = apply_change_set({{"a", *store_item(p.store, a1)}, {"m", gone}, {"z", *store_item(p.store, a2)}}, p.store, app);
  ASSERT_FALSE(r);
  EXPECT_EQ(app.app_calls(), (Calls{"items", "set a"}));

  // An empty change set still reads the app, so the app's failure shows even with nothing to
  // apply.
  app.fail_items(Error("app gone"));
  EXPECT_FALSE(apply_change_set({}, p.store, app));
}

TEST(AppSteps, ApplyItemShowVersionOwnValues) {
  testkit::AppFixture p;
  const Item x = photo_item("1"), y = photo_item("2");
  FakeConnector app(FakeConnector::default_info(), {{"a", x}});

  // apply_item: foreign kinds pass, none removes (also an absent key).
  ASSERT_TRUE(apply_item_step(app, "f", other_kind("1")));
  ASSERT_TRUE(apply_item_step(app, "b", y));
  ASSERT_TRUE(apply_item_step(app, "absent", std::nullopt));
  // There is no "items" call: a single item is applied without reading the app first. That is why
  // the absent key still gets a remove call.
  EXPECT_EQ(app.app_calls(), (Calls{"set b", "remove absent"}));
  EXPECT_EQ(app.app(), (ItemMap{{"a", x}, {"b", y}}));

  // show_version: no ownership test, so the app's refusal ends the step.
  ObjectId v = p.commit({{"a", y}, {"b", y}, {"f", other_kind("1")}, {"g", x}}, {});
  app.clear_calls();
  // "a" differs and is set, "b" already matches and gets no call, "f" is refused, and "g" is never
  // reached. The fake logs "set f" before refusing it.
  const std::vector<std::string> keys{"a", "b", "f", "g"};
  auto shown = show_version_step(keys, p.store, p.root_of(v), app);
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().message(), "fake.app cannot hold lab.other");
  EXPECT_EQ(app.app_calls(), (Calls{"items", "set a", "set f"}));
  app.clear_calls();
  // The earlier failure kept "a" and "b" in the app. "z" gets no remove call, because this step
  // reads the app first and finds nothing there.
  ASSERT_TRUE(show_version_step(std::vector<std::string>{"a", "b", "z"}, p.store, std::nullopt, app));
  EXPECT_EQ(app.app_calls(), (Calls{"items", "remove a", "remove b"}));

  // own values: owned kinds in list order, others skipped, first failure stops.
  app.clear_calls();
  app.fail_apply_key("stop", Error("refused"));
  // The keys are deliberately out of alphabetical order, to show that list order counts. The app
  // is not read beforehand, and "after" is not tried once "stop" is refused.
  auto own = apply_own_values_step({{"z", x}, {"f", other_kind("1")}, {"a", y}, {"stop", x}, {"after", x}}, app);
  ASSERT_FALSE(own);
  EXPECT_EQ(app.app_calls(), (Calls{"set z", "set a", "set stop"}));
}
