#include "approve/clashes.hpp"

#include <algorithm>

#include "approve/names.hpp"
#include "node/work_tests.hpp"
#include "apps/app_ops.hpp"
#include "apps/setting_rows.hpp"
#include "merge.hpp"
#include "node/folder_files.hpp"
#include "node/project_folder.hpp"
#include "project.hpp"
#include "tree.hpp"

namespace holvan {

bool is_clash_name(std::string_view name) { return name.starts_with(kClashPrefix); }

std::vector<std::string> collect_json_strings(const Json* value) {
  std::vector<std::string> out;
  if (!value || !value->is_array()) return out;
  for (const Json& element : value->as_array())
    if (element.is_string()) out.push_back(element.as_string());
  return out;
}

namespace {

bool holds(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// `state` with `from`'s values of the listed settings where it has them.
Json take_settings(Json state, const Json& from, const Json& other, const std::vector<std::string>& fields) {
  for (const SettingDiff& d : union_keys(from, other)) {
    if (!holds(fields, setting_label(d.key))) continue;
    if (Json* place = find_pointer(state, setting_pointer(d.key))) *place = d.first;
  }
  return state;
}

// A side of a record: an item id, when the text is one.
std::optional<ObjectId> side_id(const Json& record, std::string_view side) {
  const Json* value = record.get(side);
  if (!value || !value->is_string()) return std::nullopt;
  auto id = parse_object_id(value->as_string());
  return id ? std::optional<ObjectId>(*id) : std::nullopt;
}

Result<std::optional<Item>> load_side(const ObjectStore& store, const std::optional<ObjectId>& id) {
  if (!id) return std::optional<Item>();
  return std::optional<Item>(HV_TRY(load_item(store, *id)));
}

Result<std::optional<Item>> item_under(const ObjectStore& store, const TreeRoot& root, std::string_view key) {
  return load_side(store, HV_TRY(tree_lookup(store, root, key)));
}

}  // namespace

Item take_item_fields(const Item& a, const Item& b, const std::vector<std::string>& fields) {
  if (holds(fields, kWholeItemLabel) || a.kind != b.kind) return b;
  Item out = a;
  // union_keys gives a's value first: take b's, so swap the sides.
  out.state = take_settings(a.state, b.state, a.state, fields);
  return out;
}

Result<Json> list_clashes(const Project& project) {
  const ObjectStore& store = *project.store;
  const TreeRoot root = HV_TRY(load_version_at(project, read_head(project)));
  if (auto memo = project.sync.clashes_memo.get(); memo && memo->root == root) return memo->list;
  // The whole tree is read: names are placed by their hashes, so the prefix has no subtree.
  const TreeItems tree = HV_TRY(read_tree(store, root));
  Json out = Json::array();
  bool complete = true;  // a side item not stored yet may still come: no memo then
  for (auto it = tree.lower_bound(std::string(kClashPrefix)); it != tree.end() && is_clash_name(it->first); ++it) {
    const Item record = HV_TRY(load_item(store, it->second));
    // A side that is no id or does not load has no values.
    auto side_state = [&](std::string_view side) {
      auto id = side_id(record.state, side);
      if (!id) return Json(nullptr);
      auto item = load_item(store, *id);
      if (!item) complete = false;
      return item ? std::move(item->state) : Json(nullptr);
    };
    const Json a = side_state("mine");
    const Json b = side_state("theirs");
    std::vector<std::string> fields = collect_json_strings(record.state.get("fields"));
    const Json* key_value = record.state.get("key");
    const std::string key = key_value && key_value->is_string() ? key_value->as_string() : std::string();
    Json::Array fields_json(fields.begin(), fields.end());
    out.push_back(Json(JsonObject{
        {"clash", Json(it->first)},
        {"fields", Json(std::move(fields_json))},
        {"key", Json(key)},
        {"photo", Json(std::string(key_base(key)))},
        {"settings", Json(Json::Array(clash_setting_rows(union_keys(a, b), fields)))},
    }));
  }
  if (complete) {
    auto memo = std::make_shared<const ClashListMemo>(ClashListMemo{root, out});
    project.sync.clashes_memo.with([&](auto& slot) { slot = std::move(memo); });
  }
  return out;
}

Result<std::vector<ReviewClash>> resolve_clash_items(const ObjectStore& store, const ObjectId& m, const ObjectId& v) {
  const std::optional<ObjectId> base = HV_TRY(first_common_ancestor(store, m, v));
  auto root_of = [&](const std::optional<ObjectId>& version) -> Result<TreeRoot> {
    if (!version) return TreeRoot{};
    return version_tree_root(HV_TRY(load_version(store, *version)));
  };
  const TreeRoot base_root = HV_TRY(root_of(base));
  const TreeRoot member_root = HV_TRY(root_of(v));
  const TreeRoot main_root = HV_TRY(root_of(m));
  std::vector<ReviewClash> out;
  for (const TreeChange& change : HV_TRY(diff_trees(store, base_root, member_root))) {
    if (!change.new_ || !is_clash_name(change.name)) continue;
    if (HV_TRY(tree_lookup(store, main_root, change.name))) continue;  // main has the record
    const Item record = HV_TRY(load_item(store, *change.new_));
    const Json* key = record.state.get("key");
    if (!key || !key->is_string()) continue;
    std::vector<std::string> fields = collect_json_strings(record.state.get("fields"));
    std::optional<Item> main_item = HV_TRY(item_under(store, main_root, key->as_string()));
    std::optional<Item> member_item = HV_TRY(item_under(store, member_root, key->as_string()));
    if (!main_item || !member_item) continue;
    if (take_item_fields(*main_item, *member_item, fields) == *main_item) continue;
    out.push_back(ReviewClash{key->as_string(), std::move(fields), std::move(*main_item), std::move(*member_item)});
  }
  return out;
}

Result<SettledClash> resolve_clash(Hub& hub, Project& project, bool take_a, std::string_view clash) {
  const ObjectStore& store = *project.store;
  ProjectHandle handle = HV_TRY(project_handle(project, hub));
  // What the window holds first, so the settled version comes after it.
  if (HV_TRY(app_op_record_edit(project, hub, handle))) HV_TRYV(write_head(project, handle.head));

  const std::optional<ObjectId> head = read_head(project);
  if (!head) return fail("nothing here yet");
  const TreeRoot root = HV_TRY(load_version_at(project, *head));
  // Only a record is settled: any other item named here would be removed.
  std::optional<ObjectId> record_id;
  if (is_clash_name(clash)) record_id = HV_TRY(tree_lookup(store, root, clash));
  if (!record_id) return fail("that clash is already settled");
  const Item record = HV_TRY(load_item(store, *record_id));
  const Json* key_value = record.state.get("key");
  if (!key_value || !key_value->is_string()) return fail("clash record without its item");
  const std::string key = key_value->as_string();
  const std::optional<ObjectId> chosen_id = side_id(record.state, take_a ? "mine" : "theirs");
  const std::optional<ObjectId> other_id = side_id(record.state, take_a ? "theirs" : "mine");
  const std::vector<std::string> fields = collect_json_strings(record.state.get("fields"));

  const std::optional<Item> current = HV_TRY(item_under(store, root, key));
  const std::optional<Item> chosen = HV_TRY(load_side(store, chosen_id));
  const std::optional<Item> other = HV_TRY(load_side(store, other_id));

  std::optional<Item> settled;
  if (current && chosen && other && !holds(fields, kWholeItemLabel)) {
    settled = *current;
    settled->state = take_settings(current->state, chosen->state, other->state, fields);
  } else {
    settled = chosen;
  }

  std::vector<TreeEdit> edits;
  edits.emplace_back(key, settled ? std::optional<ObjectId>(HV_TRY(store_item(store, *settled))) : std::nullopt);
  edits.emplace_back(std::string(clash), std::nullopt);
  const TreeRoot tree = HV_TRY(update_tree(store, root, edits));
  const auto cert = hub.identity.certificate();
  const ObjectId version =
      HV_TRY(commit_version(store, project.info, {*head}, tree, "Clash settled", *cert, hub.identity.key));
  HV_TRYV(write_head(project, version));
  HV_TRYV(app_op_apply_item(project, hub, key, settled));
  return SettledClash{key, version};
}

}  // namespace holvan
