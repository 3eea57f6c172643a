#include "merge.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "history_sets.hpp"
#include "project.hpp"

namespace holvan {

namespace {

// ---------------------------------------------------------------------------
// Upper-casing the first character of a label, by the full Unicode mapping
// (which may give several characters). A fixed table keeps labels, and so
// clash items, the same on every machine whatever its locale.

struct UpperCase {
  char32_t cp;
  char32_t upper[3];
};

constexpr UpperCase kUpperCase[] = {
#include "upper_case_table.inc"
};

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The first code point of well-formed UTF-8 and its length; length 0 when
// the text is empty or does not start with a well-formed sequence.
std::pair<char32_t, size_t> first_code_point(std::string_view s) {
  if (s.empty()) return {0, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || s.size() < len) return {0, 0};
  char32_t cp = b0 & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

void upper_first(std::string& text) {
  auto [cp, len] = first_code_point(text);
  if (len == 0) return;
  const auto* end = std::end(kUpperCase);
  const auto* it = std::lower_bound(std::begin(kUpperCase), end, cp,
                                    [](const UpperCase& e, char32_t c) { return e.cp < c; });
  if (it == end || it->cp != cp) return;
  std::string upper;
  for (char32_t u : it->upper)
    if (u != 0) append_utf8(upper, u);
  text.replace(0, len, upper);
}

// ---------------------------------------------------------------------------

std::string child_path(std::string_view path, std::string_view key) {
  std::string out;
  out.reserve(path.size() + 1 + key.size());
  if (!path.empty()) {
    out.append(path);
    out += '.';
  }
  out.append(key);
  return out;
}

// A marked value: a text no app state holds, naming the pair it stands for
// by hash, so marks over marks never nest deeper than the value they replace.
constexpr std::string_view kUnsettledPrefix = "holvan.unsettled:";

// The mark of two values, `low` first by text.
Json mark_pair(const Json& low, const Json& high) {
  const std::string pair = write_json(Json(Json::Array{low, high}));
  return Json(std::string(kUnsettledPrefix) + hash_bytes(pair).hex());
}

bool is_mark(const Json& value) {
  const std::string* text = value.if_string();
  return text && text->starts_with(kUnsettledPrefix);
}

Json settle_value(const Json& ours, const Json& theirs, Settle settle) {
  switch (settle) {
    case Settle::Ours:
      return ours;
    case Settle::Theirs:
      return theirs;
    case Settle::Mark: {
      // The pair in text order, so the mark is the same whichever side is ours.
      const Json& high = pick_by_json_text(ours, theirs);
      const Json& low = &high == &ours ? theirs : ours;
      return mark_pair(low, high);
    }
    case Settle::ByText:
      break;
  }
  return pick_by_json_text(ours, theirs);
}

Json assets_value(const std::vector<AssetRef>& assets) {
  Json::Array out;
  out.reserve(assets.size());
  for (const auto& asset : assets) out.push_back(asset_ref_to_value(asset));
  return Json(std::move(out));
}

std::string side_text(const std::optional<ObjectId>& id) { return id ? id->hex() : std::string("removed"); }

// The clash item's sides: a removed side first, else the smaller id first.
std::pair<std::optional<ObjectId>, std::optional<ObjectId>> ordered_sides(const std::optional<ObjectId>& a,
                                                                          const std::optional<ObjectId>& b) {
  if (!a) return {a, b};
  if (!b) return {b, a};
  if (*b < *a) return {b, a};
  return {a, b};
}

}  // namespace

// ---------------------------------------------------------------------------
// Clash items

Item clash_item(std::string_view key, const std::vector<std::string>& fields, const std::optional<ObjectId>& a,
                const std::optional<ObjectId>& b) {
  auto [mine, theirs] = ordered_sides(a, b);
  Json::Array labels(fields.begin(), fields.end());
  Item item;
  item.kind = std::string(kClashKind);
  item.lane = std::string(kConflictsLane);
  item.schema = 1;
  item.state = Json(JsonObject{
      {"fields", Json(std::move(labels))},
      {"key", Json(key)},
      {"mine", mine ? Json(mine->hex()) : Json(nullptr)},
      {"theirs", theirs ? Json(theirs->hex()) : Json(nullptr)},
  });
  return item;
}

std::string clash_name(std::string_view key, const std::optional<ObjectId>& a, const std::optional<ObjectId>& b) {
  auto [mine, theirs] = ordered_sides(a, b);
  std::string name(kClashPrefix);
  name.append(key);
  name += '/';
  name += side_text(mine);
  name += '-';
  name += side_text(theirs);
  return name;
}

// ---------------------------------------------------------------------------
// Values and states

const Json& pick_by_json_text(const Json& a, const Json& b) {
  if (&a == &b) return a;
  return write_json(a) < write_json(b) ? b : a;
}

Json merge_json_values(const Json* base, const Json& ours, const Json& theirs, std::string_view path,
                       std::vector<std::string>& labels, Settle settle) {
  if (ours == theirs) return ours;
  if (base) {
    if (*base == theirs) return ours;
    if (*base == ours) return theirs;
  }
  // Where the merge bases disagreed both sides changed the value: looking
  // inside would read keys one side removed as added by the other.
  const bool unsettled_base = base && is_mark(*base);
  if (ours.is_object() && theirs.is_object() && !unsettled_base) {
    const JsonObject* base_object = base ? base->if_object() : nullptr;
    const JsonObject& a = ours.as_object();
    const JsonObject& b = theirs.as_object();
    std::vector<JsonObject::Entry> merged;
    merged.reserve(std::max(a.size(), b.size()));
    auto ia = a.begin(), ib = b.begin();
    // The sorted union of both sides' keys; keys only the base has are gone.
    while (ia != a.end() || ib != b.end()) {
      int order = ia == a.end() ? 1 : ib == b.end() ? -1 : ia->first.compare(ib->first);
      const std::string& key = order <= 0 ? ia->first : ib->first;
      const Json* base_child = base_object ? base_object->find(key) : nullptr;
      if (order == 0) {
        merged.emplace_back(key, merge_json_values(base_child, ia->second, ib->second, child_path(path, key),
                                                   labels, settle));
        ++ia;
        ++ib;
        continue;
      }
      const Json& value = order < 0 ? ia->second : ib->second;
      // One side removed the key: gone when the other left it alone, else the change stays.
      if (!(base_child && *base_child == value)) merged.emplace_back(key, value);
      if (order < 0)
        ++ia;
      else
        ++ib;
    }
    return Json(JsonObject::from_entries(std::move(merged)));
  }
  labels.push_back(setting_label(path));
  return settle_value(ours, theirs, settle);
}

MergedState merge_states(const Json* base, const Json& ours, const Json& theirs) {
  return merge_states_taking(base, ours, theirs, Settle::ByText);
}

MergedState merge_states_taking(const Json* base, const Json& ours, const Json& theirs, Settle side) {
  MergedState out;
  out.state = merge_json_values(base, ours, theirs, "", out.labels, side);
  return out;
}

std::string setting_label(std::string_view path) {
  // From the start of the second-to-last segment; its dot becomes the joining space.
  size_t start = 0;
  if (size_t last = path.rfind('.'); last != std::string_view::npos && last > 0) {
    size_t before = path.rfind('.', last - 1);
    if (before != std::string_view::npos) start = before + 1;
  }
  std::string label(path.substr(start));
  for (char& c : label)
    if (c == '_' || c == '.') c = ' ';
  upper_first(label);
  return label;
}

// ---------------------------------------------------------------------------
// Items and trees

Result<ObjectId> item_object_id(const ObjectStore& store, const Item& item, bool store_objects) {
  if (store_objects) return store_item(store, item);
  return item_id(item);
}

namespace {

// merge_item, or with `marking` the item of a tree to merge over: clashing
// values marked, a whole-item clash replaced by the clash item, no clash kept.
Result<ItemMerge> merge_one(const ObjectStore& store, std::string_view name, const std::optional<ObjectId>& base,
                            const std::optional<ObjectId>& ours, const std::optional<ObjectId>& theirs,
                            const MergePolicy& policy, bool store_objects, bool marking) {
  // Both sides agree: nothing to settle.
  if (ours == theirs) return ItemMerge{std::nullopt, ours};

  std::vector<std::string> labels{std::string(kWholeItemLabel)};
  std::optional<ObjectId> settled;
  bool whole_item = true;
  if (ours && theirs) {
    Item our_item = HV_TRY(load_item(store, *ours));
    Item their_item = HV_TRY(load_item(store, *theirs));
    std::optional<Item> base_item;
    if (base) base_item = HV_TRY(load_item(store, *base));
    if (our_item.kind == their_item.kind && our_item.lane == their_item.lane &&
        our_item.schema == their_item.schema && policy.merges_fields(our_item.kind)) {
      whole_item = false;
      MergedState merged = merge_states_taking(base_item ? &base_item->state : nullptr, our_item.state,
                                               their_item.state, marking ? Settle::Mark : Settle::ByText);
      bool assets_clash = false;
      if (our_item.assets != their_item.assets) {
        if (base_item && their_item.assets == base_item->assets) {
          // Only we changed them: ours stay.
        } else if (base_item && our_item.assets == base_item->assets) {
          our_item.assets = std::move(their_item.assets);
        } else {
          assets_clash = true;
          merged.labels.emplace_back(kMediaLabel);
          const Json our_assets = assets_value(our_item.assets);
          const Json their_assets = assets_value(their_item.assets);
          if (&pick_by_json_text(our_assets, their_assets) != &our_assets)
            our_item.assets = std::move(their_item.assets);
        }
      }
      // Clashing assets cannot be marked: the whole item is.
      if (!(marking && assets_clash)) {
        our_item.state = std::move(merged.state);
        settled = HV_TRY(item_object_id(store, our_item, store_objects));
        if (merged.labels.empty() || marking) return ItemMerge{std::nullopt, settled};
        labels = std::move(merged.labels);
      } else {
        whole_item = true;
      }
    }
  }
  if (whole_item && marking) {
    Item clash = clash_item(name, labels, ours, theirs);
    return ItemMerge{std::nullopt, HV_TRY(item_object_id(store, clash, store_objects))};
  }
  if (whole_item) {
    if (!ours)
      settled = theirs;
    else if (!theirs)
      settled = ours;
    else
      settled = *theirs > *ours ? theirs : ours;
  }

  Clash clash;
  clash.item = clash_item(name, labels, ours, theirs);
  clash.name = clash_name(name, ours, theirs);
  clash.id = HV_TRY(item_object_id(store, clash.item, store_objects));
  clash.record = ClashRecord{std::string(name), std::move(labels), ours, theirs};
  return ItemMerge{std::move(clash), settled};
}

Result<TreeMerge> merge_tree_changes(const ObjectStore& store, const TreeRoot& base, const TreeRoot& ours,
                                     const TreeRoot& theirs, const MergePolicy& policy, bool marking) {
  std::vector<TreeChange> our_changes = HV_TRY(diff_trees(store, base, ours));
  std::unordered_map<std::string_view, const TreeChange*> ours_by_name;
  ours_by_name.reserve(our_changes.size());
  for (const auto& change : our_changes) ours_by_name.emplace(change.name, &change);

  std::vector<TreeChange> their_changes = HV_TRY(diff_trees(store, base, theirs));
  TreeMerge out;
  std::vector<TreeEdit> edits, clash_edits;
  for (const auto& change : their_changes) {
    auto found = ours_by_name.find(change.name);
    if (found == ours_by_name.end()) {
      edits.emplace_back(change.name, change.new_);
      out.taken.push_back(change.name);
      continue;
    }
    const std::optional<ObjectId>& our_new = found->second->new_;
    if (our_new == change.new_) continue;
    ItemMerge merged =
        HV_TRY(merge_one(store, change.name, change.old, our_new, change.new_, policy, true, marking));
    if (merged.settled != our_new) {
      edits.emplace_back(change.name, merged.settled);
      out.taken.push_back(change.name);
    }
    if (merged.clash) {
      clash_edits.emplace_back(std::move(merged.clash->name), merged.clash->id);
      out.clashes.push_back(std::move(merged.clash->record));
    }
  }
  // A clash item this merge makes replaces one of the same name (other
  // labels) that either side held, so both orders give one tree.
  if (!clash_edits.empty()) {
    std::unordered_set<std::string_view> made;
    for (const TreeEdit& edit : clash_edits) made.insert(edit.first);
    std::erase_if(edits, [&](const TreeEdit& edit) { return made.contains(edit.first); });
    std::erase_if(out.taken, [&](const std::string& name) { return made.contains(name); });
    edits.insert(edits.end(), std::make_move_iterator(clash_edits.begin()), std::make_move_iterator(clash_edits.end()));
  }
  out.root = HV_TRY(update_tree(store, ours, edits));
  return out;
}

}  // namespace

Result<ItemMerge> merge_item(const ObjectStore& store, std::string_view name, const std::optional<ObjectId>& base,
                             const std::optional<ObjectId>& ours, const std::optional<ObjectId>& theirs,
                             const MergePolicy& policy, bool store_objects) {
  return merge_one(store, name, base, ours, theirs, policy, store_objects, false);
}

Result<TreeMerge> merge_trees(const ObjectStore& store, const TreeRoot& base, const TreeRoot& ours,
                              const TreeRoot& theirs, const MergePolicy& policy) {
  return merge_tree_changes(store, base, ours, theirs, policy, false);
}

Result<TreeRoot> merge_base_trees(const ObjectStore& store, const TreeRoot& base, const TreeRoot& ours,
                                  const TreeRoot& theirs, const MergePolicy& policy) {
  // The tree merge_tree_changes gives, read from where the two sides differ
  // rather than from all each changed since the base: two merge bases of a
  // long history differ in a few items, but each may differ from an old
  // base of theirs in thousands, and a virtual base merges such a pair over
  // several bases.
  std::vector<TreeEdit> edits, clash_edits;
  for (const TreeChange& change : HV_TRY(diff_trees(store, ours, theirs))) {
    const std::optional<ObjectId> was = HV_TRY(tree_lookup(store, base, change.name));
    if (change.new_ == was) continue;  // only ours changed it
    if (change.old == was) {           // only theirs did
      edits.emplace_back(change.name, change.new_);
      continue;
    }
    ItemMerge merged = HV_TRY(merge_one(store, change.name, was, change.old, change.new_, policy, true, true));
    if (merged.settled != change.old) edits.emplace_back(change.name, merged.settled);
    if (merged.clash) clash_edits.emplace_back(std::move(merged.clash->name), merged.clash->id);
  }
  if (!clash_edits.empty()) {
    std::unordered_set<std::string_view> made;
    for (const TreeEdit& edit : clash_edits) made.insert(edit.first);
    std::erase_if(edits, [&](const TreeEdit& edit) { return made.contains(edit.first); });
    edits.insert(edits.end(), std::make_move_iterator(clash_edits.begin()), std::make_move_iterator(clash_edits.end()));
  }
  return update_tree(store, ours, edits);
}

namespace {

// The mark over differing values: the lowest and the highest by text.
Json mark_of(const std::vector<const Json*>& values) {
  const Json* low = values[0];
  const Json* high = values[0];
  for (const Json* value : values) {
    if (&pick_by_json_text(*value, *high) == value) high = value;
    if (&pick_by_json_text(*low, *value) == low && write_json(*low) != write_json(*value)) low = value;
  }
  return mark_pair(*low, *high);
}

// One value out of several trees' values: what they agree on once the
// marked ones are left out, key by key inside objects; a mark where they
// still differ.
Json combine_values(const std::vector<const Json*>& values) {
  std::vector<const Json*> settled;
  for (const Json* value : values)
    if (!is_mark(*value)) settled.push_back(value);
  if (settled.empty()) return mark_of(values);
  bool alike = true, objects = true;
  for (const Json* value : settled) {
    alike = alike && *value == *settled[0];
    objects = objects && value->is_object();
  }
  if (alike) return *settled[0];
  if (!objects) return mark_of(settled);
  std::vector<std::string> keys;
  for (const Json* value : settled)
    for (const auto& [key, child] : value->as_object())
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  std::vector<JsonObject::Entry> out;
  for (const std::string& key : keys) {
    std::vector<const Json*> children;
    for (const Json* value : settled)
      if (const Json* child = value->as_object().find(key)) children.push_back(child);
    // Kept by one merge and dropped by another: unsettled.
    if (children.size() != settled.size()) {
      out.emplace_back(key, mark_of(children));
      continue;
    }
    out.emplace_back(key, combine_values(children));
  }
  return Json(JsonObject::from_entries(std::move(out)));
}

// One tree out of several (merge bases, or merges over them): names where
// they differ are combined item by item.
Result<TreeRoot> combine_base_trees(const ObjectStore& store, const std::vector<TreeRoot>& roots) {
  std::vector<std::string> names;
  for (size_t i = 1; i < roots.size(); ++i)
    for (const TreeChange& change : HV_TRY(diff_trees(store, roots[0], roots[i])))
      if (std::find(names.begin(), names.end(), change.name) == names.end()) names.push_back(change.name);
  std::vector<TreeEdit> edits;
  for (const std::string& name : names) {
    std::vector<std::optional<ObjectId>> ids;
    for (const TreeRoot& root : roots) ids.push_back(HV_TRY(tree_lookup(store, root, name)));
    std::vector<Item> items;
    bool all_present = true;
    for (const auto& id : ids) {
      if (!id) {
        all_present = false;
        continue;
      }
      Item item = HV_TRY(load_item(store, *id));
      // A whole item marked by one merge says nothing about it.
      if (item.kind == kClashKind && !name.starts_with(kClashPrefix)) continue;
      items.push_back(std::move(item));
    }
    bool fields = all_present && !items.empty();
    for (const Item& item : items)
      fields = fields && item.kind == items[0].kind && item.lane == items[0].lane && item.schema == items[0].schema &&
               item.assets == items[0].assets;
    if (!fields) {
      const auto low = *std::min_element(ids.begin(), ids.end());
      const auto high = *std::max_element(ids.begin(), ids.end());
      edits.emplace_back(name, HV_TRY(store_item(store, clash_item(name, {std::string(kWholeItemLabel)}, low, high))));
      continue;
    }
    std::vector<const Json*> states;
    for (const Item& item : items) states.push_back(&item.state);
    Item combined = items[0];
    combined.state = combine_values(states);
    edits.emplace_back(name, HV_TRY(store_item(store, combined)));
  }
  return update_tree(store, roots[0], edits);
}

// Bounds of a virtual base: how many bases are folded, and so how many pair
// merges (merge_base_trees) it may make: each of the kVirtualBases - 1 folds
// merges its pair over each of at most kVirtualBases own bases.
constexpr size_t kVirtualBases = 8;
constexpr int kVirtualMerges = 64;
static_assert((kVirtualBases - 1) * kVirtualBases <= kVirtualMerges);

class VirtualBase {
 public:
  VirtualBase(const ObjectStore& store, const OverlayStore& scratch, const MergePolicy& policy)
      : store_(store), scratch_(scratch), policy_(policy) {}

  // The tree over which versions whose merge bases are `bases` merge.
  Result<TreeRoot> over(std::vector<ObjectId> bases) {
    if (bases.empty()) return TreeRoot{};
    std::sort(bases.begin(), bases.end());
    if (bases.size() > kVirtualBases) bases.resize(kVirtualBases);
    TreeRoot folded = HV_TRY(root_of(bases[0]));
    std::vector<ObjectId> in_fold{bases[0]};
    for (size_t i = 1; i < bases.size(); ++i) {
      const TreeRoot next = HV_TRY(root_of(bases[i]));
      if (next != folded) folded = HV_TRY(fold(folded, next, in_fold, bases[i]));
      in_fold.push_back(bases[i]);
    }
    return folded;
  }

  int merges() const { return merges_; }

 private:
  // The pair (what is folded so far, the next base) merged into one tree,
  // over each of the pair's own merge bases alone, keeping what one of those
  // merges settles where the others leave it unsettled or agree. Folding the
  // pair's bases into a virtual base of their own, and theirs again, made
  // the levels multiply: in a team's history, where every level is a
  // criss-cross, the budget ran out within minutes and a field one teammate
  // alone wrote clashed. A field changed on one line of history only is
  // settled by the merge over the base that holds its last common value.
  Result<TreeRoot> fold(const TreeRoot& folded, const TreeRoot& next, const std::vector<ObjectId>& in_fold,
                        const ObjectId& next_id) {
    // The newest versions common to the next base and any base folded so
    // far, found in one walk.
    std::vector<ObjectId> below = HV_TRY(newest_common_of_sets(store_, in_fold, {next_id}));
    std::sort(below.begin(), below.end());
    if (below.size() > kVirtualBases) below.resize(kVirtualBases);
    if (below.size() <= 1) {
      ++merges_;
      const TreeRoot pair_base = below.empty() ? TreeRoot{} : HV_TRY(root_of(below[0]));
      return merge_base_trees(scratch_, pair_base, folded, next, policy_);
    }
    std::vector<TreeRoot> merged;
    for (const ObjectId& id : below) {
      ++merges_;
      merged.push_back(HV_TRY(merge_base_trees(scratch_, HV_TRY(root_of(id)), folded, next, policy_)));
    }
    return combine_base_trees(scratch_, merged);
  }

  Result<TreeRoot> root_of(const ObjectId& version) { return version_tree_root(HV_TRY(load_version(store_, version))); }

  const ObjectStore& store_;
  const OverlayStore& scratch_;
  const MergePolicy& policy_;
  int merges_ = 0;
};

}  // namespace

Result<MergeBase> merge_base_of(const ObjectStore& store, const OverlayStore& scratch, const ObjectId& a,
                                const ObjectId& b, const MergePolicy& policy) {
  MergeBase out;
  out.bases = HV_TRY(newest_common_versions(store, a, b));
  std::sort(out.bases.begin(), out.bases.end());
  VirtualBase virtual_base(store, scratch, policy);
  out.root = HV_TRY(virtual_base.over(out.bases));
  out.pair_merges = virtual_base.merges();
  return out;
}

// ---------------------------------------------------------------------------
// Change summaries

namespace {

constexpr std::string_view kArrow = " \xE2\x86\x92 ";  // " → "

double number_value(const Json& v) {
  switch (v.kind()) {
    case Json::Kind::u64:
      return static_cast<double>(v.as_u64());
    case Json::Kind::i64:
      return static_cast<double>(v.as_i64());
    default:
      return v.as_f64();
  }
}

std::string two_decimals(double d) {
  char buf[400];  // the largest double has 309 digits before the point
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 2);
  return std::string(buf, r.ptr);
}

}  // namespace

std::map<std::string, const Json*> flatten_state(const Json& state) {
  std::map<std::string, const Json*> out;
  if (!state.is_object()) {
    out.insert_or_assign(std::string(), &state);
    return out;
  }
  // Depth first in member order, without recursion; a later leaf under the
  // same path replaces an earlier one.
  struct Frame {
    JsonObject::const_iterator it, end;
    std::string path;
  };
  std::vector<Frame> stack;
  stack.push_back({state.as_object().begin(), state.as_object().end(), std::string()});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.it == top.end) {
      stack.pop_back();
      continue;
    }
    const auto& [key, value] = *top.it++;
    std::string path = stack.size() == 1 ? key : top.path + "." + key;
    if (value.is_object()) {
      if (!value.as_object().empty())
        stack.push_back({value.as_object().begin(), value.as_object().end(), std::move(path)});
    } else {
      out.insert_or_assign(std::move(path), &value);
    }
  }
  return out;
}

std::string value_text(const Json& value) {
  if (value.is_null()) return "none";
  if (value.is_number()) return two_decimals(number_value(value));
  if (const std::string* s = value.if_string()) return *s;
  if (const Json::Array* a = value.if_array()) return std::to_string(a->size()) + " items";
  return write_json(value);
}

std::vector<std::string> describe_changes(const Json* old_state, const Json& new_state) {
  if (!old_state) return {"new to this project"};
  const auto before = flatten_state(*old_state);
  const auto after = flatten_state(new_state);
  static const Json kNull;
  std::vector<std::string> lines;
  for (const auto& [path, new_value] : after) {
    auto found = before.find(path);
    const Json& old_value = found == before.end() ? kNull : *found->second;
    if (old_value == *new_value) continue;
    if (path == "kind" || path == "key") continue;
    std::string label = setting_label(path);
    if (old_value.is_number() && new_value->is_number()) {
      const double a = number_value(old_value), b = number_value(*new_value);
      const double diff = b - a;
      lines.push_back(label + " " + two_decimals(a) + std::string(kArrow) + two_decimals(b) + " (" +
                      (diff < 0 ? "-" : "+") + two_decimals(std::fabs(diff)) + ")");
      continue;
    }
    const Json::Array* old_array = old_value.if_array();
    const Json::Array* new_array = new_value->if_array();
    if (old_array && new_array && (path.ends_with("masks") || old_array->size() != new_array->size())) {
      lines.push_back(label + " changed (" + std::to_string(old_array->size()) + std::string(kArrow) +
                      std::to_string(new_array->size()) + ")");
      continue;
    }
    lines.push_back(label + ": " + value_text(old_value) + std::string(kArrow) + value_text(*new_value));
  }
  for (const auto& [path, old_value] : before)
    if (!after.contains(path)) lines.push_back(setting_label(path) + " reset");
  return lines;
}

}  // namespace holvan
