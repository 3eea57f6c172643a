/*
 * Builds one pending entry by comparing three trees: the merge base, the member's version and
 * main's. The diff from base to member gives the changed keys and the texts grouped by photo. A
 * trial merge of the member's tree into main's gives the clashes, and stored clash records on
 * other keys are added after them. The merge serves only to find clashes; its resulting root is
 * not used.
 */
#include "approve/review_entry.hpp"

#include <algorithm>

#include "approve/clashes.hpp"
#include "approve/names.hpp"
#include "node/work_tests.hpp"
#include "apps/setting_rows.hpp"
#include "merge.hpp"
#include "project.hpp"
#include "tree.hpp"
#include "workflow.hpp"

namespace holvan {

std::string photos_summary(uint64_t photos) {
  return photos == 1 ? "changed 1 photo" : "changed " + std::to_string(photos) + " photos";
}

Json photo_field_changes(const std::map<std::string, std::vector<std::string>>& photos) {
  Json out = Json::array();
  for (const auto& [photo, texts] : photos)
    out.push_back(Json(JsonObject{{"fields", Json(Json::Array(texts.begin(), texts.end()))}, {"photo", Json(photo)}}));
  return out;
}

namespace {

Json texts_json(const std::vector<std::string>& texts) { return Json(Json::Array(texts.begin(), texts.end())); }

Json clash_entry(const std::vector<std::string>& fields, const std::string& key, std::vector<Json> settings) {
  return Json(JsonObject{{"fields", texts_json(fields)},
                         {"key", Json(key)},
                         {"photo", Json(std::string(key_base(key)))},
                         {"settings", Json(Json::Array(std::move(settings)))}});
}

// An item absent on one side becomes JSON null, not an error; only a stored item that fails to
// load fails the entry.
Result<Json> state_of(const ObjectStore& store, const std::optional<ObjectId>& item) {
  if (!item) return Json(nullptr);
  return HV_TRY(load_item(store, *item)).state;
}

}  // namespace

Result<Json> review_entry(const Hub& hub, const Project& project, std::string_view account, const ObjectId& x,
                          const ObjectId& m) {
  // The base an approval would merge over; a virtual one lives only in `scratch`, read through it.
  OverlayStore scratch(*project.store);
  const ObjectStore& store = scratch;
  // The same policy as the trial merge below, so that the base is worked out under the rules it is
  // then used with.
  const TreeRoot base_root = HV_TRY(review_merge_base(*project.store, scratch, m, x, review_merge_policy()));
  const TreeRoot member_root = HV_TRY(load_version_at(project, x));
  const TreeRoot main_root = HV_TRY(load_version_at(project, m));

  std::map<std::string, std::vector<std::string>> photos;
  Json::Array keys;
  // Diffed from the base, not from main, so that what main gained meanwhile does not show up as
  // the member's change.
  for (const TreeChange& change : HV_TRY(diff_trees(store, base_root, member_root))) {
    if (is_clash_name(change.name)) continue;
    std::vector<std::string> texts;
    if (change.new_) {
      std::optional<Item> old_item;
      if (change.old) old_item = HV_TRY(load_item(store, *change.old));
      const Item new_item = HV_TRY(load_item(store, *change.new_));
      texts = describe_changes(old_item ? &old_item->state : nullptr, new_item.state);
    } else {
      texts.push_back("removed");
    }
    // Several keys can share one photo. If two changed keys with the same base give 2 and 1 texts,
    // the photo gets one entry with 3 texts, `keys` gets 2 names, and the summary counts 1 photo.
    auto& list = photos[std::string(key_base(change.name))];
    list.insert(list.end(), std::make_move_iterator(texts.begin()), std::make_move_iterator(texts.end()));
    keys.push_back(Json(change.name));
  }

  Json::Array clashes;
  std::vector<std::string> listed;
  // Main is "ours" and the member "theirs", so `a` below is main's state and `b` the member's.
  const TreeMerge merged = HV_TRY(merge_trees(store, base_root, main_root, member_root, review_merge_policy()));
  for (const ClashRecord& clash : merged.clashes) {
    const Json a = HV_TRY(state_of(store, clash.ours));
    const Json b = HV_TRY(state_of(store, clash.theirs));
    clashes.push_back(clash_entry(clash.fields, clash.key, setting_rows(union_keys(a, b))));
    listed.push_back(clash.key);
  }
  for (const ReviewClash& record : HV_TRY(resolve_clash_items(*project.store, m, x))) {
    // A clash found by the merge takes precedence over a stored record on the same key.
    if (std::find(listed.begin(), listed.end(), record.key) != listed.end()) continue;
    const bool whole = std::find(record.fields.begin(), record.fields.end(), kWholeItemLabel) != record.fields.end();
    clashes.push_back(clash_entry(
        record.fields, record.key,
        changed_setting_rows(union_keys(record.main_item.state, record.member_item.state), whole, record.fields)));
  }

  const uint64_t count = photos.size();
  return Json(JsonObject{
      {"account", Json(std::string(account))},
      {"changes", photo_field_changes(photos)},
      {"clashes", Json(std::move(clashes))},
      {"keys", Json(std::move(keys))},
      {"name", Json(account_name(hub, project, account))},
      {"photos", Json(count)},
      {"summary", Json(photos_summary(count))},
      {"version", Json(x.hex())},
  });
}

}  // namespace holvan
