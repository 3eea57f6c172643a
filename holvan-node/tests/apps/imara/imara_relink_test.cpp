// Relinking an Imara window: which new layers are the head's layers under new
// uids (over an in-memory store), and the whole relink of a new session
// against the stand-in editor's window, through the binding's frame: what
// stays as an edit, what is kept in kept.json, what the window shows after.
#include "apps/imara/imara_relink.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "apps/app_ops.hpp"
#include "apps/create_project.hpp"
#include "atomic_file.hpp"
#include "imara/editor_fixture.hpp"
#include "log_lines.hpp"
#include "memory_store.hpp"
#include "node/folder_files.hpp"
#include "node/project_folder.hpp"
#include "node_fixture.hpp"

using namespace holvan;
using namespace holvan::nodetest;
namespace fs = std::filesystem;

namespace {

// --- Matching re-keyed layers --------------------------------------------------

Item layer_item(std::string_view name, std::string kind = "imara.raster") {
  // Items built from the same name and kind compare equal, so a case gets "the same layer" by
  // reusing the item and a changed one by passing another name or kind.
  return Item{std::move(kind), "retouch", 1, Json(JsonObject{{"name", Json(name)}}), {}};
}

// The hash is one character repeated 64 times rather than the hash of real pixels, which is enough
// here because the matching cases compare items and write no tile bytes. State and asset carry the
// same text.
Item tile_item(char pixels) {
  const std::string hash(64, pixels);
  return Item{"imara.tile.retouch", "retouch", 1, Json(JsonObject{{"hash", Json(hash)}}), {AssetRef{hash, 16384, "tile"}}};
}

// Builds the key of a tile under its layer's key: at("layer/old", "0_0") gives
// "layer/old@/content/raster@0_0". The '@' marks where the uid ends, so "layer/ab" can be told
// from "layer/ab2".
std::string at(std::string_view layer, std::string_view tile) { return std::string(layer) + "@/content/raster@" + std::string(tile); }

// One head and one window to match. The expected keys are compared as a vector, so their order
// counts as well as their content.
struct MatchCase {
  std::string name;
  ItemMap head;
  ItemMap window;
  std::vector<std::string> rekeyed;
  // Head keys whose item the store no longer holds.
  std::vector<std::string> unloadable = {};
  // None: the window's keys whose item the head does not hold as it is.
  std::optional<std::set<std::string>> edits = std::nullopt;
};

// Each case writes the head's items into a store, as the matching loads them by id, while the
// window's items are handed over as a plain map.
TEST(FindRekeyedLayers, ALayerIsRekeyedOnlyWithEqualStateAndTheSameTiles) {
  const Item paint = layer_item("Paint");
  const Item a = tile_item('a'), b = tile_item('b'), c = tile_item('c');
  const ItemMap painted{{"doc", layer_item("doc", "imara.document")},
                        {"layer/old", paint},
                        {at("layer/old", "0_0"), a},
                        {at("layer/old", "1_0"), b}};
  // The document differs too ("doc 2"), so by default the edits are "doc", "layer/new" and its two
  // tiles. A matching case expects just "layer/new" back from these four.
  const ItemMap again{{"doc", layer_item("doc 2", "imara.document")},
                      {"layer/new", paint},
                      {at("layer/new", "0_0"), a},
                      {at("layer/new", "1_0"), b}};
  // Takes the map by value, so painted and again stay as they are for the other cases. One call
  // both adds a missing key and replaces a present one.
  auto with = [](ItemMap items, const std::string& key, const Item& item) {
    items.insert_or_assign(key, item);
    return items;
  };
  auto without = [](ItemMap items, const std::string& key) {
    items.erase(key);
    return items;
  };
  // Keeps kind and state but changes lane, schema and assets, to show that a match does not depend
  // on those three.
  Item other_fields = paint;
  other_fields.lane = "layers";
  other_fields.schema = 2;
  other_fields.assets = {AssetRef{std::string(64, 'f'), 3, "blob"}};
  // The tile's hash stays the same and just the asset's recorded size changes, from 16384 to 99.
  Item tile_other_asset = a;
  tile_other_asset.assets[0].size = 99;

  // Most cases start from painted and again, which do match, and change a single thing, so a wrong
  // result points at the rule that the case's name states.
  const MatchCase cases[] = {
      {"the same layer and tiles under a new uid; its tiles are no layers", painted, again, {"layer/new"}},
      {"no tiles on either side", {{"layer/old", paint}}, {{"layer/new", paint}}, {"layer/new"}},
      {"lane, schema and assets play no part", painted,
       with(with(again, "layer/new", other_fields), at("layer/new", "0_0"), tile_other_asset), {"layer/new"}},
      {"one tile repainted", painted, with(again, at("layer/new", "1_0"), c), {}},
      {"a tile more in the window", painted, with(again, at("layer/new", "2_0"), c), {}},
      {"a tile fewer in the window", painted, without(again, at("layer/new", "1_0")), {}},
      {"a tile at another place", painted, with(without(again, at("layer/new", "1_0")), at("layer/new", "1_1"), b), {}},
      {"the layer's state differs", painted, with(again, "layer/new", layer_item("Paint 2")), {}},
      {"the layer's kind differs", painted, with(again, "layer/new", layer_item("Paint", "imara.text")), {}},
      {"a new layer whose key the head holds too", with(painted, "layer/new", layer_item("Before")), again, {}},
      {"the head's layer is still in the window", painted, with(again, "layer/old", paint), {}},
      {"the head's layer cannot be loaded", painted, again, {}, {"layer/old"}},
      {"one of the head layer's tiles cannot be loaded", painted, again, {}, {at("layer/old", "1_0")}},
      {"a key that is no edit is not tried", painted, again, {}, {}, std::set<std::string>{}},
      {"the first lost layer that matches decides",
       {{"layer/a", layer_item("Other")}, {"layer/b", paint}},
       {{"layer/new", paint}},
       {"layer/new"}},
      {"one lost layer matches two new ones, in key order",
       {{"layer/old", paint}},
       {{"layer/z", paint}, {"layer/new", paint}},
       {"layer/new", "layer/z"}},
      {"the tiles of a longer uid are not the layer's",
       {{"layer/ab", paint}, {"layer/ab2", layer_item("Keep")}, {at("layer/ab2", "0_0"), a}},
       {{"layer/ab2", layer_item("Keep")}, {at("layer/ab2", "0_0"), a}, {"layer/new", paint}},
       {"layer/new"}},
  };
  for (const MatchCase& c : cases) {
    // A fresh store per case: an item taken out for one case must not be missing in the next,
    // since equal items recur across the table.
    testkit::MemoryStore store;
    TreeItems head_tree;
    for (const auto& [key, item] : c.head) head_tree.emplace(key, *store_item(store, item));
    ASSERT_TRUE(store.flush());
    // The item goes from the store but its id stays in head_tree, so the head still names the key
    // and the failure comes when the item is loaded.
    for (const std::string& key : c.unloadable) store.remove(head_tree.at(key));
    std::set<std::string> edits;
    if (c.edits) {
      edits = *c.edits;
    } else {
      // A key counts as an edit when the head lacks it or holds another item there. In the case
      // where the head holds "layer/new" as "Before", the key is therefore an edit, yet it is
      // expected not to be re-keyed.
      for (const auto& [key, item] : c.window)
        if (auto in_head = c.head.find(key); in_head == c.head.end() || in_head->second != item) edits.insert(key);
    }
    EXPECT_EQ(find_rekeyed_layers(store, edits, head_tree, c.window), c.rekeyed) << c.name;
  }
}

// --- The whole relink against the editor ---------------------------------------

Binding control_binding(const imaratest::Window& window) {
  // The binding points at the port and the token file of the running test window, so whatever uses
  // it has to finish before that window goes away.
  return Binding{Binding::ImaraControl{window.control_port, (window.dir / "token").string(), std::nullopt}};
}

// Fresh uids drawn from fixed values: a connector of the tests names a new
// layer as the relink's session does.
ImaraConnectorEnv fixed_uids() {
  // Clock, random source and process id are all constants, so two environments made here supply
  // the same inputs; the log function discards what it is given.
  ImaraConnectorEnv env;
  env.now_ns = [] { return uint64_t{1'700'000'000'000'000'000}; };
  env.random = [] { return uint64_t{7}; };
  env.pid = [] { return uint64_t{42}; };
  env.log = [](std::string_view) {};
  return env;
}

// Finds a layer's key by its shown name. Keys with '@' belong to parts of a layer and are passed
// over. The first match wins, so names looked up here should be unique; a missing name fails the
// test without ending it and gives an empty key.
std::string key_named(const ItemMap& items, std::string_view name) {
  for (const auto& [key, item] : items)
    if (const Json* n = item.state.get("name");
        key.starts_with("layer/") && key.find('@') == std::string::npos && n && n->is_string() && n->as_string() == name)
      return key;
  ADD_FAILURE() << "no layer " << name;
  return {};
}

// Compares keys alone: an item whose state changed under the same key is not listed. The result
// follows the map's own order, which the expected key lists build on.
std::vector<std::string> keys_not_in(const ItemMap& items, const ItemMap& other) {
  std::vector<std::string> out;
  for (const auto& [key, item] : items)
    if (!other.contains(key)) out.push_back(key);
  return out;
}

// One line per item, every field: a failed comparison reads as a diff.
std::string listing(const ItemMap& items) {
  std::string out;
  for (const auto& [key, item] : items) {
    out += key + " " + item.kind + " " + item.lane + " " + std::to_string(item.schema) + " " + write_json(item.state);
    for (const AssetRef& asset : item.assets) out += " " + asset.hash + ":" + std::to_string(asset.size) + ":" + asset.role;
    out += "\n";
  }
  return out;
}

// Mirrors how the log line shortens its list: six keys give the first four joined by ", " with no
// sign of the rest, fewer than four give them all.
std::string first_four(const std::vector<std::string>& keys) {
  std::string out;
  for (size_t i = 0; i < keys.size() && i < 4; ++i) out += (i ? ", " : "") + keys[i];
  return out;
}

// A project bound to the editor's window, started with its document; the
// editor knows the layers' uids, as it does once the project pushed anything.
struct LinkedWindow {
  // The order of these members matters. The hub is loaded from home, so home has to be built
  // before it, and destruction runs backwards: project and hub are let go before home and the
  // window.
  imaratest::Window window;
  NodeHome home;
  std::shared_ptr<Hub> hub = home.load();
  std::shared_ptr<Project> project;

  // Failures are recorded with EXPECT because a constructor cannot use ASSERT. When the folder
  // cannot be made, project stays null, and so the tests assert on it first.
  LinkedWindow() {
    auto made = create_project_folder(hub, "P", control_binding(window), {}, "live");
    EXPECT_TRUE(made) << made.error().long_form();
    if (!made) return;
    project = *made;
    imara_keep(*project).connector_env = fixed_uids();
    // The body changes nothing itself; it marks the connector as pending so that this frame
    // pushes. The cast is unchecked and relies on the frame handing the body an ImaraAdapter.
    auto pushed = frame([](Connector& c) -> Result<> {
      static_cast<ImaraAdapter&>(c).session.connector->pending = true;
      return {};
    });
    EXPECT_TRUE(pushed) << pushed.error().long_form();
    // The starting point for every case: window and head agree item for item, so any difference
    // seen later comes from the case's arrange step.
    EXPECT_EQ(listing(window_items()), listing(head_items()));
  }

  Result<> frame(const ConnectorBody& body) {
    return with_imara_window(*project, clone_binding(*project), *hub, body);
  }
  // A new session: connected, relinked, synced once.
  Result<> relink() {
    // Dropping the session first makes the next frame open a new one. The body is empty, so what
    // the test sees afterwards is the work of the relink and the sync, not of a command.
    project->imara_session.value.reset();
    return frame([](Connector&) -> Result<> { return {}; });
  }
  // The project owns the session. The pointer is null after a relink that gave it up, and it must
  // not be held across the next relink, which resets it.
  ImaraSession* session() { return project->imara_session.value.get(); }
  fs::path media() { return project->folder / "imara-media"; }

  // Reads the window over a connector of its own with a separate media folder, so that checking
  // does not touch the project's session. A failed connect gives an empty map, which then shows up
  // as a difference in the listing.
  ItemMap window_items() {
    auto c = window.connect(home.dir.path() / "check-media", fixed_uids());
    if (!c) return {};
    auto items = c->items();
    EXPECT_TRUE(items) << items.error().long_form();
    return items ? *items : ItemMap{};
  }
  // Walks from the version to its tree root, then to the items by id. Each step is dereferenced
  // unchecked, so the version and everything it names must be in the store.
  ItemMap items_of(const ObjectId& version) {
    ItemMap out;
    auto tree = read_tree(*project->store, *version_tree_root(*load_version(*project->store, version)));
    for (const auto& [key, id] : *tree) out.emplace(key, *load_item(*project->store, id));
    return out;
  }
  ItemMap head_items() { return items_of(*read_head(*project)); }
  // The ids listed in kept.json, as text. A missing file and one that does not parse both give an
  // empty list.
  std::vector<std::string> kept() {
    auto bytes = read_file(project->folder / "kept.json");
    if (!bytes) return {};
    return parse_kept_list(*bytes).value_or(std::vector<std::string>{});
  }
  // The editor's number for a layer, which its test port takes, as opposed to the uid that item
  // keys are made of. It is looked up in the current document on each call, because a layer made
  // again may have another.
  uint64_t layer_id(std::string_view name) {
    const Json document = window.document();
    const Json* layer = imaratest::layer_named(*document.get("layers"), name);
    EXPECT_NE(layer, nullptr) << name;
    return layer ? layer->get("id")->as_u64() : 0;
  }
  Json ask(const Json& request) { return imaratest::ask_port(window.test_port, request); }
  // Has the editor make the layer again and returns the id from its answer, which a case uses for
  // further edits to that very layer.
  uint64_t recreate(std::string_view name) {
    return ask(Json(JsonObject{{"op", "recreate_layer"}, {"id", Json(layer_id(name))}})).get("id")->as_u64();
  }
  void set_layer(uint64_t id, std::string_view member, Json value) {
    ask(Json(JsonObject{{"op", "edit_layer"}, {"id", Json(id)}, {"set", Json(JsonObject{{std::string(member), std::move(value)}})}}));
  }
};

// What the relink saw: the window's items and the head's, both before it.
struct Seen {
  ItemMap window;
  ItemMap head;
  std::vector<std::string> new_keys() const { return keys_not_in(window, head); }
  std::vector<std::string> lost_keys() const { return keys_not_in(head, window); }
  // Looks the name up in the head, so for a layer made again it gives the old key and not the one
  // the window shows now.
  std::string layer(std::string_view name) const { return key_named(head, name); }
};

// Log lines are compared as exact text, so expected keys need the order the relink reports them
// in, not the order a case names them in.
std::vector<std::string> sorted(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Joins without sorting or removing duplicates; the caller's order is kept and decides which four
// keys the line names.
std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The expected keys are functions of what was seen, because the uids inside them are not known
// until arrange has run.
struct RelinkCase {
  std::string name;
  std::function<void(LinkedWindow&)> arrange;
  // The edit keys and the keys of the kept change list, in their order.
  std::function<std::vector<std::string>(const Seen&)> edits;
  // These keys get the window's state in the kept version, and a key the window lacks is dropped
  // from it. For a layer made again that is "doc", then the new keys, then the lost ones.
  std::function<std::vector<std::string>(const Seen&)> kept_keys;
  // False: a layer brought back beside a document the window keeps stands
  // wherever the editor puts it, so the document is not compared after.
  bool document_as_head = true;
};

std::vector<std::string> none(const Seen&) { return {}; }

TEST(ImaraRelink, EditsStayOlderStatesAreKeptAndTheRestIsBroughtToTheHead) {
  const RelinkCase cases[] = {
      {"an unchanged window", [](LinkedWindow&) {}, none, none},
      {"a new layer no version held: an edit, with the document",
       [](LinkedWindow& w) {
         // The layer is made through a second connector, outside the project's session, so no
         // version of the project has held its uid.
         auto side = w.window.connect(w.home.dir.path() / "side-media", fixed_uids());
         auto made = imara_command(*side, "layer.new.layer", Json(JsonObject{{"name", "Fresh"}}));
         ASSERT_TRUE(made) << made.error().long_form();
         w.ask(Json(JsonObject{{"op", "paint_tile"}, {"layer", *made->get("id")}, {"tx", 0}, {"ty", 0}, {"seed", 3}}));
       },
       [](const Seen& s) { return sorted(plus({"doc"}, s.new_keys())); }, none},
      {"a layer an earlier version held: kept, then removed",
       [](LinkedWindow& w) {
         // Here the head moves and the window stays: a new version drops Exposure from the tree
         // and from the items, while the window still shows the layer that the earlier version
         // held.
         ItemMap head = w.head_items();
         const std::string exposure = key_named(head, "Exposure");
         Item doc = head.at("doc");
         std::erase_if(doc.state["tree"].as_array(),
                       [&](const Json& node) { return "layer/" + node.get("uid")->as_string() == exposure; });
         record_version(*w.project, *w.hub, {{"doc", doc}}, "Exposure removed", {exposure});
       },
       none, [](const Seen& s) { return std::vector<std::string>{"doc", key_named(s.window, "Exposure")}; }},
      {"a head tile the window lacks: kept without it, then added",
       [](LinkedWindow& w) {
         ItemMap head = w.head_items();
         const std::string background = key_named(head, "Background");
         const std::string pixels(16384, '\x5a');
         // Unlike in the matching cases, the hash must be that of real bytes: the file is stored
         // under it in the project's media folder, because the relink has to add this tile to the
         // window.
         const std::string hash = hash_hex(hash_bytes(pixels));
         std::ofstream(w.media() / hash, std::ios::binary) << pixels;
         // Copying an existing tile keeps its kind, lane and schema; just the hash and the asset
         // are replaced before it is recorded at 3_0.
         Item tile = head.at(at(background, "0_0"));
         tile.state = Json(JsonObject{{"hash", Json(hash)}});
         tile.assets = {AssetRef{hash, pixels.size(), "tile"}};
         record_version(*w.project, *w.hub, {{at(background, "3_0"), tile}}, "A tile more");
       },
       none, [](const Seen& s) { return s.lost_keys(); }},
      {"a layer made again under a new uid, the document changed only by it",
       [](LinkedWindow& w) { w.recreate("Background"); }, none,
       [](const Seen& s) { return plus(plus({"doc"}, s.new_keys()), s.lost_keys()); }},
      {"the same beside a genuine edit",
       [](LinkedWindow& w) {
         // The Title edit makes the document stay as an edit too, so "doc" moves from the kept
         // keys to the edits, while the layer's new and lost keys are still kept.
         w.recreate("Background");
         w.set_layer(w.layer_id("Title"), "opacity", Json(0.5));
       },
       [](const Seen& s) { return sorted({"doc", s.layer("Title")}); },
       [](const Seen& s) { return plus(s.new_keys(), s.lost_keys()); }, false},
      {"a layer made again with one tile repainted is no re-keyed one",
       [](LinkedWindow& w) {
         // Repainting tile 0_0 breaks the match, so the new layer stays as the user's edit. The
         // head's Background is brought back beside it, which is why the document is not compared.
         const uint64_t id = w.recreate("Background");
         w.ask(Json(JsonObject{{"op", "paint_tile"}, {"layer", Json(id)}, {"tx", 0}, {"ty", 0}, {"seed", 9}}));
       },
       [](const Seen& s) { return plus({"doc"}, s.new_keys()); }, [](const Seen& s) { return s.lost_keys(); }, false},
      {"a layer made again with another state is no re-keyed one",
       [](LinkedWindow& w) { w.set_layer(w.recreate("Background"), "opacity", Json(0.25)); },
       [](const Seen& s) { return plus({"doc"}, s.new_keys()); }, [](const Seen& s) { return s.lost_keys(); }, false},
      {"six edits: the line names the first four",
       [](LinkedWindow& w) {
         // Five layers and the document make six edits: the line has to say 6 and name four.
         for (const char* name : {"Background", "Group", "Title", "Paint", "Exposure"})
           w.set_layer(w.layer_id(name), "opacity", Json(0.5));
         w.ask(Json(JsonObject{{"op", "edit_document"}, {"set", Json(JsonObject{{"resolution", 150}})}}));
       },
       [](const Seen& s) {
         std::vector<std::string> keys{"doc"};
         for (const char* name : {"Background", "Group", "Title", "Paint", "Exposure"}) keys.push_back(s.layer(name));
         return sorted(keys);
       },
       none},
  };
  for (const RelinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    LinkedWindow w;
    ASSERT_TRUE(w.project);
    c.arrange(w);
    // Read after arrange, since some cases record a new version there and so move the head.
    const ObjectId head = *read_head(*w.project);
    const Seen seen{w.window_items(), w.head_items()};
    const std::vector<std::string> edits = c.edits(seen);
    const std::vector<std::string> kept_keys = c.kept_keys(seen);
    // Taken after the last step that sets the window up, so that any rise from here on is due to
    // the relink.
    const uint64_t revision = w.window.revision();
    const std::string project = "[holvand] " + w.project->id().short_hex() + ": ";

    // Made after the arranging, just before the relink, so the exact comparisons below concern the
    // relink's own lines.
    Lines lines;
    auto linked = w.relink();
    ASSERT_TRUE(linked) << linked.error().long_form();
    ASSERT_NE(w.session(), nullptr);
    EXPECT_EQ(read_head(*w.project), head) << "the head stays";

    const auto edit_lines = lines.with("item(s) edited while it was not linked");
    if (edits.empty()) {
      EXPECT_TRUE(edit_lines.empty()) << lines.dump();
    } else {
      EXPECT_EQ(edit_lines, std::vector<std::string>{project + "a Imara window was linked again with " +
                                                     std::to_string(edits.size()) +
                                                     " item(s) edited while it was not linked; kept in the window "
                                                     "as edits (" + first_four(edits) + ")"});
    }

    const auto kept_lines = lines.with("brought it to the project");
    const std::vector<std::string> kept = w.kept();
    if (kept_keys.empty()) {
      EXPECT_TRUE(kept.empty());
      EXPECT_TRUE(kept_lines.empty()) << lines.dump();
      EXPECT_EQ(w.window.revision(), revision) << "nothing pushed";
    } else {
      // One version holds the older states however many keys there are, so the list has a single
      // entry.
      ASSERT_EQ(kept.size(), 1u);
      const ObjectId kept_id = *parse_object_id(kept[0]);
      EXPECT_EQ(kept_lines, std::vector<std::string>{project + "a Imara window was linked again; brought it to the "
                                                     "project (" + std::to_string(kept_keys.size()) +
                                                     " item(s) held older states, kept as " + kept_id.short_hex() +
                                                     ": " + first_four(kept_keys) + ")"});
      const Version version = *load_version(*w.project->store, kept_id);
      // The kept version is a child of the head although the head itself has not moved: it stands
      // beside the project's line and can be found through kept.json.
      EXPECT_EQ(*version_parents(version), std::vector<ObjectId>{head});
      EXPECT_EQ(version.v.body.message, kKeptMessage);
      // The head with the window's state of every kept key.
      ItemMap want = seen.head;
      // Replays the rule on the head's items. For Background made again, the window's document and
      // new keys go in and the lost keys go out; an edited Title would keep the head's state here,
      // as it is not a kept key.
      for (const std::string& key : kept_keys) {
        if (auto shown = seen.window.find(key); shown != seen.window.end())
          want.insert_or_assign(key, shown->second);
        else
          want.erase(key);
      }
      EXPECT_EQ(listing(w.items_of(kept_id)), listing(want));
      EXPECT_EQ(w.window.revision(), revision + 1) << "one push";
    }

    // The window shows the head, but for its edits.
    ItemMap want = seen.head;
    // An edit has to be something the window shows: at() throws for a key it lacks, so a layer
    // deleted in the window cannot be listed as an edit in this table.
    for (const std::string& key : edits) want.insert_or_assign(key, seen.window.at(key));
    ItemMap after = w.window_items();
    if (!c.document_as_head) {
      want.erase("doc");
      after.erase("doc");
    }
    EXPECT_EQ(listing(after), listing(want));
  }
}

// Calls the relink directly on a session built by hand, for projects that have no version yet, so
// that its effect on tracking can be seen without a sync after it.
TEST(ImaraRelink, WithoutAHeadOnlyTheTeammatesDecideWhetherTheWindowIsFilledFromThem) {
  // tracking_before is the opposite of tracking in each case, so a relink that left the flag alone
  // would fail them all.
  struct Case {
    std::string name;
    std::optional<std::string> peers;  // peers.json, none: no file
    bool tracking_before;
    bool tracking;
  } cases[] = {
      {"a teammate listed", R"([")" + std::string(64, 'b') + R"("])", false, true},
      {"no peers.json", std::nullopt, true, false},
      {"nobody listed", "[]", true, false},
      {"peers.json unreadable", "{not json", true, false},
  };
  // One window and one hub serve all the cases; each case gets a project folder of its own, where
  // peers.json is written or left out.
  imaratest::Window window;
  NodeHome home;
  std::shared_ptr<Hub> hub = home.load();
  for (const Case& c : cases) {
    auto made = create_project_folder(hub, c.name, Binding{}, {}, "live");
    ASSERT_TRUE(made) << made.error().long_form();
    Project& project = **made;
    ASSERT_FALSE(read_head(project));
    if (c.peers) {
      ASSERT_TRUE(write_file_atomic(project.folder / "peers.json", *c.peers));
    }
    ImaraSession session(window.connect(project.folder / "imara-media"));
    session.tracking = c.tracking_before;
    // Connecting has already sent requests and the window is shared between cases, so its log is
    // emptied here for the check that the relink itself asks nothing.
    window.clear_log();
    Lines lines;
    ASSERT_TRUE(relink_imara_window(project, *hub, session)) << c.name;
    EXPECT_EQ(session.tracking, c.tracking) << c.name;
    EXPECT_TRUE(window.requests().empty()) << c.name << ": the window is not asked";
    EXPECT_TRUE(session.held_items.empty() && session.applied_keys.empty()) << c.name;
    EXPECT_EQ(lines.dump(), "") << c.name;
  }
}

TEST(ImaraRelink, AFailureAfterTheKeepingGivesTheSessionUpAndPushesNothing) {
  LinkedWindow w;
  ASSERT_TRUE(w.project);
  // Gives the relink older states to keep; without them it would have no reason to write kept.json
  // and would not meet the failure set up below.
  w.recreate("Background");
  // kept.json can be neither read nor moved aside.
  const fs::path kept = w.project->folder / "kept.json";
  fs::create_directories(kept);
  // The entry "taken" makes this directory non-empty, so a rename of kept.json onto it fails,
  // while kept.json being a directory stops it from being read as a file.
  fs::create_directories(w.project->folder / "kept.json.broken" / "taken");
  const uint64_t revision = w.window.revision();
  auto linked = w.relink();
  ASSERT_FALSE(linked);
  EXPECT_EQ(w.session(), nullptr);
  // The unchanged revision shows the order of steps: the window's older states must be recorded
  // before a push may overwrite them, so a failed record means no push.
  EXPECT_EQ(w.window.revision(), revision);
  // The next session finds the window as it was and settles it.
  fs::remove_all(kept);
  // Both obstacles have to go before the second try, which then starts from the same window, as
  // the first one changed nothing there.
  fs::remove_all(w.project->folder / "kept.json.broken");
  ASSERT_TRUE(w.relink());
  // One entry shows that the failed attempt left none behind, and the listing after it that the
  // window now matches the head.
  EXPECT_EQ(w.kept().size(), 1u);
  EXPECT_EQ(listing(w.window_items()), listing(w.head_items()));
}

}  // namespace
