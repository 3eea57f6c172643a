/*
 * Tells whether one version already holds another, by history or by a trial merge, and whether a
 * version still counts as declined; it also keeps the shown-version record in memory and in its
 * file. The yes-or-no tests answer false when the store cannot settle the question, while the tree
 * and record functions that return a Result pass the error on.
 */
#include "node/work_tests.hpp"

#include "atomic_file.hpp"
#include "json.hpp"
#include "project.hpp"
#include "workflow.hpp"

namespace holvan {

// A prefix test, so a longer kind such as `imara.tile.x` is not merged field by field either.
bool ReviewMergePolicy::merges_fields(std::string_view kind) const { return !kind.starts_with("imara.tile"); }

const MergePolicy& review_merge_policy() {
  static const ReviewMergePolicy policy;
  return policy;
}

namespace {

// No version gives a default TreeRoot and not an error, so callers need no case of their own for
// it.
Result<TreeRoot> tree_of(const ObjectStore& store, const std::optional<ObjectId>& version) {
  if (!version) return TreeRoot{};
  return version_tree_root(HV_TRY(load_version(store, *version)));
}

// Merges x into y and compares the outcome with y: true when x brings nothing y lacks, for
// instance when y already made the same edit under another version id. A clash means x does
// differ, hence false.
Result<bool> merge_changes_nothing(const ObjectStore& store, const ObjectId& x, const ObjectId& y) {
  // Over the base an approval merges over; the trial's objects stay in memory.
  OverlayStore scratch(store);
  const TreeRoot base_root = HV_TRY(review_merge_base(store, scratch, y, x, review_merge_policy()));
  const TreeRoot ours = HV_TRY(tree_of(store, y));
  const TreeRoot theirs = HV_TRY(tree_of(store, x));
  const TreeMerge merged = HV_TRY(merge_trees(scratch, base_root, ours, theirs, review_merge_policy()));
  if (!merged.clashes.empty()) return false;
  return HV_TRY(diff_trees(scratch, ours, merged.root)).empty();
}

}  // namespace

bool version_contains(const ObjectStore& store, const ObjectId& x, const ObjectId& y) {
  if (x == y) return true;
  // History is asked first, as it needs no merge. A failure here does not end the test; the trial
  // merge still gets its say.
  if (auto held = history_contains(store, x, y); held && *held) return true;
  auto unchanged = merge_changes_nothing(store, x, y);
  return unchanged && *unchanged;
}

// Stricter than `version_contains`: equal content under unrelated ids does not count, only x being
// y or in its history.
bool has_version(const ObjectStore& store, const ObjectId& x, const ObjectId& y) {
  if (x == y) return true;
  auto held = history_contains(store, x, y);
  return held && *held;
}

// True when v is the declined r, or builds on r and adds nothing but two-parent versions beyond r
// and m. If v merges r with m, only v is gained and it has two parents, so it stays declined; an
// ordinary version on top of r has one parent and ends that.
bool still_declined(const ObjectStore& store, const ObjectId& v, const ObjectId& r, const ObjectId& m) {
  if (v == r) return true;
  if (auto held = history_contains(store, r, v); !held || !*held) return false;
  // Only what v has beyond main and the declined version is read.
  auto gained = history_difference(store, {v}, {m, r});
  if (!gained) return false;
  for (const ObjectId& id : *gained) {
    auto version = load_version(store, id);
    if (!version) return false;
    auto parents = version_parents(*version);
    if (!parents || parents->size() != 2) return false;
  }
  return true;
}

std::optional<ShownVersion> shown_version_state(const Project& project) { return project.sync.shown.get(); }

namespace {

Json shown_json(const ShownVersion& shown) {
  Json::Array keys;
  for (const auto& key : shown.keys) keys.emplace_back(key);
  return Json(JsonObject{{"account", Json(shown.account)},
                         {"keys", Json(std::move(keys))},
                         {"side", Json(shown.side)},
                         {"version", Json(shown.version.hex())}});
}

}  // namespace

// One missing or mistyped member, or a single key that is not text, refuses the whole record;
// other members are ignored.
Result<ShownVersion> parse_shown(std::string_view text) {
  const Json json = HV_TRY(parse_json(text));
  const Json* account = json.get("account");
  const Json* keys = json.get("keys");
  const Json* side = json.get("side");
  const Json* version = json.get("version");
  if (!account || !account->is_string() || !keys || !keys->is_array() || !side || !side->is_string() || !version ||
      !version->is_string())
    return fail("not a shown-version record");
  // The id first: leaving from inside the braces would skip destroying the members built so far.
  const ObjectId id = HV_TRY(parse_object_id(version->as_string()));
  ShownVersion shown{account->as_string(), {}, side->as_string(), id};
  for (const Json& key : keys->as_array()) {
    if (!key.is_string()) return fail("not a shown-version record");
    shown.keys.push_back(key.as_string());
  }
  return shown;
}

Bytes write_shown(const ShownVersion& shown) { return write_json(shown_json(shown)); }

Result<> set_shown_version(Project& project, ShownVersion shown) {
  const Bytes text = write_shown(shown);
  // The file goes first: when the write fails, the error returns with the record in memory
  // unchanged.
  HV_TRYV(write_file_atomic(project.folder / kShownFile, text));
  project.sync.shown.with([&](auto& record) { record = std::move(shown); });
  return {};
}

// Memory is cleared first and stays cleared when the removal fails. A file that is already gone
// sets no error, so clearing twice logs nothing.
void clear_shown_version(Project& project) {
  project.sync.shown.with([](auto& record) { record.reset(); });
  std::error_code ec;
  std::filesystem::remove(project.folder / kShownFile, ec);
  if (ec)
    node_log(project.id().short_hex() + ": cannot remove " + (project.folder / kShownFile).string() + ": " +
             ec.message() + "; the next start puts the window back on the head again");
}

// A failure is logged and gives none, so a damaged record does not reach the caller as an error.
std::optional<ShownVersion> read_shown_file(const std::filesystem::path& folder) {
  auto read = read_file_parsed(folder / kShownFile, parse_shown);
  if (read) return std::move(*read);
  node_log(read.error().joined() + "; the window is taken to show the head");
  return std::nullopt;
}

Result<TreeRoot> load_version_at(const Project& project, const std::optional<ObjectId>& version) {
  return tree_of(*project.store, version);
}

}  // namespace holvan
