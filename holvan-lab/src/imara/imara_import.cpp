// Pushing the connector's pending copy into the editor: the manifest rebuilt
// from the items, the objects the editor lacks in packed batches, then the
// import against the revision the copy was built on.
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>
#include <system_error>

#include "atomic_file.hpp"
#include "imara/imara.hpp"
#include "imara/packed_objects.hpp"

namespace holvan {

namespace {

// An optional sign, then digits and nothing else, within 64 signed bits.
std::optional<int64_t> signed_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    return std::nullopt;
  // The minus sign is put back before parsing, so the lowest value, -9223372036854775808, still
  // fits. A plus sign stays off because from_chars does not accept one.
  const std::string digits = (negative ? "-" : "") + std::string(text);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// What one rebuild of the manifest shares between its layers. `numbered` holds the ids given to
// new layers apart from the connector, which receives them only when the whole tree has been
// built.
struct Staging {
  TileGroups tile_groups;
  std::map<std::string, uint64_t> uid_ids;
  uint64_t next_layer_id = 1;
  std::set<std::string> placed;
  std::vector<std::pair<uint64_t, std::string>> numbered;
};

// Has three outcomes: an error ends the import, an empty optional means this skeleton entry is
// passed over, and otherwise the finished node comes back with its tiles, id and children.
Result<std::optional<Json>> layer_node(const ItemMap& items, const Json& skeleton, Staging& st, size_t depth) {
  if (depth > kImaraMaxDepth) return fail("layer tree is too deep");
  const Json* uid_value = skeleton.get("uid");
  if (!uid_value || !uid_value->is_string()) return std::optional<Json>();
  const std::string uid = uid_value->as_string();
  const std::string key = "layer/" + uid;
  auto it = items.find(key);
  // The children of an entry without an item are not visited here. imara_staged_manifest adds
  // layers left unplaced at the top level.
  if (it == items.end()) return std::optional<Json>();
  // A uid that stands twice in the tree is built at its first place only, which also ends a tree
  // that names a group within itself.
  if (!st.placed.insert(uid).second) return std::optional<Json>();
  Json node = it->second.state;
  // Only a teammate's item can hold another state; the editor must not get it.
  if (!node.is_object() && !node.is_null()) return fail("the Imara layer item " + key + " is not an object");
  attach_tiles(node, key, st.tile_groups);
  uint64_t id = 0;
  // A known layer keeps the editor's id. A new one takes the next free number and is noted for the
  // layer map.
  if (auto known = st.uid_ids.find(uid); known != st.uid_ids.end()) {
    id = known->second;
  } else {
    id = st.next_layer_id++;
    st.numbered.emplace_back(id, uid);
  }
  node["id"] = Json(id);
  const Json* kind = json_pointer(node, "/content/kind");
  // Only a group takes children from the skeleton, and it gets a list even when none of them could
  // be built. "content" is present here, since the kind was found through it.
  if (kind && kind->is_string() && kind->as_string() == "group" && node.get("content")->is_object()) {
    Json children = Json::array();
    if (const Json* list = skeleton.get("children"); list && list->is_array())
      for (const Json& child : list->as_array()) {
        auto rebuilt = HV_TRY(layer_node(items, child, st, depth + 1));
        if (rebuilt) children.push_back(std::move(*rebuilt));
      }
    node["content"]["children"] = std::move(children);
  }
  return std::optional<Json>(std::move(node));
}

// The map is written as JSON text inside the pair, not as a nested object, because the export
// reads it back from a string.
Json layer_map_entry(const LayerUids& uids) {
  JsonObject map;
  for (auto& [id, uid] : layer_ids_to_text(uids)) map.insert_or_assign(id, Json(uid));
  return Json(Json::Array{Json("holvan.layers"), Json(write_json(Json(std::move(map))))});
}

std::string base64(BytesView bytes) {
  // The length libsodium gives includes the terminating zero: 3 bytes need 5 characters here, cut
  // to 4 below.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

// The packed bytes to send for one object the editor lacks.
Result<Bytes> packed_for_sending(const ImaraConnector& c, const std::string& hash) {
  // Checked before the name is used in a path, as item states can hold other text where a hash
  // belongs.
  if (!is_object_hash(hash))
    return with_media_not_fetched_context(Result<Bytes>(fail("not an object name")), hash);
  const std::filesystem::path raw_path = c.media_dir / hash;
  Bytes raw = HV_TRY(with_media_not_fetched_context(read_file(raw_path), hash));
  // The raw bytes are checked on each sending, so a damaged file is not passed on under the hash
  // of a good one.
  if (hash_hex(hash_bytes(raw)) != hash) {
    // Kept, it would fail every later import; the next export or fetch brings it again.
    std::error_code ec;
    std::filesystem::remove(raw_path, ec);
    return fail("media file " + hash + " is damaged");
  }
  // The stored packed copy is used only if it unpacks to this very object. Otherwise the raw bytes
  // are packed anew and the copy is replaced.
  if (auto copy = read_file(packed_object_path(c.media_dir, hash)); copy && unpack_object(*copy, hash, raw.size()))
    return std::move(*copy);
  Bytes packed = zstd_pack(raw);
  HV_TRYV(write_packed_object(c.media_dir, hash, packed, raw.size()));
  return packed;
}

// Sends the objects in hash order, several to a request, so that no request grows far past the
// batch limit.
Result<> stage_objects(ImaraConnector& c, const std::set<std::string>& hashes) {
  JsonObject batch;
  uint64_t batch_bytes = 0;
  auto send = [&]() -> Result<> {
    Json params(JsonObject{{"objects", Json(std::move(batch))}});
    // A moved-from object has no promised content, so the batch is set to an empty one before it
    // is filled again.
    batch = JsonObject{};
    batch_bytes = 0;
    HV_TRY(imara_command(c, "holvan.stage", params));
    return {};
  };
  for (const std::string& hash : hashes) {
    Bytes packed = HV_TRY(packed_for_sending(c, hash));
    // The limit counts packed bytes, before Base64 adds a third. Were it 10, sizes 6, 5 and 12
    // would go as three batches: an object over the limit is sent alone, never split.
    if (!batch.empty() && batch_bytes + packed.size() > kImaraBatchBytes) HV_TRYV(send());
    ++c.objects_sent;
    c.bytes_sent += packed.size();
    batch.insert_or_assign(hash, Json(base64(packed)));
    batch_bytes += packed.size();
  }
  // The last batch has not met the limit and is still waiting. With no hashes at all nothing is
  // sent.
  if (!batch.empty()) HV_TRYV(send());
  return {};
}

// Sorts the hashes in a manifest into tiles and other objects. Member names are not looked at,
// only values.
Result<> hashes_of(const Json& v, std::set<std::string>& blobs, std::set<std::string>& tiles, size_t depth) {
  if (depth > kImaraMaxDepth) return fail("layer tree is too deep");
  if (const std::string* s = v.if_string()) {
    if (is_object_hash(*s)) blobs.insert(*s);
  } else if (const Json::Array* a = v.if_array()) {
    for (const Json& e : *a) HV_TRYV(hashes_of(e, blobs, tiles, depth + 1));
  } else if (const JsonObject* o = v.if_object()) {
    const Json* hash = o->find("hash");
    // A tile is known by a text "hash" beside a "tx". Its hash is taken as it stands, and
    // packed_for_sending refuses one that is not an object name.
    if (hash && hash->is_string() && o->contains("tx")) {
      tiles.insert(hash->as_string());
      return {};
    }
    for (const auto& [name, member] : *o) HV_TRYV(hashes_of(member, blobs, tiles, depth + 1));
  }
  return {};
}

Result<std::set<std::string>> all_hashes(const Json& manifest) {
  std::set<std::string> blobs, tiles;
  HV_TRYV(manifest_hashes(manifest, blobs, tiles));
  // A hash found both as a tile and elsewhere is kept once, so it is sent once.
  blobs.merge(tiles);
  return blobs;
}

}  // namespace

// Splits "layer/u1@/content/p@-1_2" into owner "layer/u1", plane "/content/p", -1 and 2. A key of
// another form gives nothing, which is how imara_staged_manifest tells tiles from other items.
std::optional<TileKey> parse_tile_key(std::string_view key) {
  const size_t first = key.find('@');
  if (first == std::string_view::npos) return std::nullopt;
  const std::string_view rest = key.substr(first + 1);
  const size_t second = rest.find('@');
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view coords = rest.substr(second + 1);
  const size_t under = coords.find('_');
  if (under == std::string_view::npos) return std::nullopt;
  auto tx = signed_decimal(coords.substr(0, under));
  auto ty = signed_decimal(coords.substr(under + 1));
  if (!tx || !ty) return std::nullopt;
  return TileKey{std::string(key.substr(0, first)), std::string(rest.substr(0, second)), *tx, *ty};
}

void attach_tiles(Json& state, std::string_view owner, const TileGroups& groups) {
  // Groups are ordered by owner, then plane. The empty plane sorts before any other, so the search
  // lands on the owner's first group and the loop ends at the next owner.
  for (auto it = groups.lower_bound({std::string(owner), std::string()}); it != groups.end() && it->first.first == owner;
       ++it) {
    Json* plane = json_pointer(state, it->first.second);
    // Replaces the empty list the export left. Tiles whose plane is no longer in the state are
    // passed over.
    if (plane && plane->is_object()) plane->as_object().insert_or_assign("tiles", Json(it->second));
  }
}

Result<> manifest_hashes(const Json& value, std::set<std::string>& blobs, std::set<std::string>& tiles) {
  return hashes_of(value, blobs, tiles, 0);
}

// Builds the manifest without sending anything. Of the connector it changes only layer_uids, which
// gains the ids of new layers.
Result<Json> imara_staged_manifest(ImaraConnector& c) {
  const Json* editor_doc = c.manifest.get("document");
  if (!editor_doc) return fail("no document loaded");
  auto doc_item = c.items_held.find(std::string(kImaraDocKey));
  if (doc_item == c.items_held.end()) return fail("the project has no Imara document item");

  Staging st;
  // All tiles are grouped before the first layer is built, since both layer_node and the document
  // below draw on the groups.
  for (const auto& [key, item] : c.items_held) {
    auto tile = parse_tile_key(key);
    if (!tile) continue;
    const Json* hash = item.state.get("hash");
    st.tile_groups[{tile->owner, tile->plane}].push_back(
        Json(JsonObject{{"hash", hash ? *hash : Json()}, {"tx", Json(tile->tx)}, {"ty", Json(tile->ty)}}));
  }
  const Json* editor_layers = editor_doc->get("layers");
  const uint64_t held_max = c.layer_uids.empty() ? 0 : c.layer_uids.rbegin()->first;
  const uint64_t editor_max = editor_layers && editor_layers->is_array() ? max_layer_id(*editor_layers, 0) : 0;
  // New ids start above the highest id held and the highest in the editor's document: with 7 held
  // and 9 in the editor the first new layer gets 10. This keeps a new layer from taking the id of
  // one that exists.
  st.next_layer_id = std::max(held_max, editor_max) + 1;
  st.uid_ids = invert_layer_ids(c.layer_uids);

  const Json& doc_state = doc_item->second.state;
  Json layers = Json::array();
  if (const Json* tree = doc_state.get("tree"); tree && tree->is_array())
    for (const Json& node : tree->as_array()) {
      auto rebuilt = HV_TRY(layer_node(c.items_held, node, st, 0));
      if (rebuilt) layers.push_back(std::move(*rebuilt));
    }
  // Layer items the tree did not place are not lost but follow at the top level, after the tree's
  // own layers.
  for (const std::string& uid : layer_uids_not_in(c.items_held, st.placed)) {
    auto rebuilt = HV_TRY(layer_node(c.items_held, Json(JsonObject{{"uid", Json(uid)}}), st, 0));
    if (rebuilt) layers.push_back(std::move(*rebuilt));
  }
  // Must come after the last layer is built and before the map entry is made, which has to include
  // the new ids.
  for (auto& [id, uid] : st.numbered) c.layer_uids[id] = uid;

  Json document = doc_state;
  attach_tiles(document, kImaraDocKey, st.tile_groups);
  if (!document.is_object()) return fail("document item is not an object");
  JsonObject& doc = document.as_object();
  doc.erase("tree");
  // These stay as the editor last had them. A member the editor lacks is removed, so a value in
  // the item cannot reach it.
  for (std::string_view member : {"id", "name", "selection", "quick_mask"}) {
    if (const Json* editor_value = editor_doc->get(member))
      doc.insert_or_assign(std::string(member), *editor_value);
    else
      doc.erase(member);
  }
  doc.insert_or_assign("layers", std::move(layers));
  Json entry = layer_map_entry(c.layer_uids);
  if (Json* text = json_pointer(document, "/metadata/text"); text && text->is_array())
    text->push_back(std::move(entry));
  else if (Json* metadata = doc.find("metadata"); metadata && metadata->is_object())
    metadata->as_object().insert_or_assign("text", Json(Json::Array{std::move(entry)}));

  // The editor's manifest but for these three: its old document is not copied only to be replaced.
  Json staged = Json::object();
  if (const JsonObject* held = c.manifest.if_object())
    for (const auto& [name, value] : *held)
      if (name != "document" && name != "thumbnail" && name != "composite") staged[name] = value;
  staged["document"] = std::move(document);
  staged["thumbnail"] = Json();
  staged["composite"] = Json();
  return staged;
}

Result<> imara_import(ImaraConnector& c) {
  if (!c.pending) return {};
  Json staged = HV_TRY(imara_staged_manifest(c));
  // Whatever the editor's last manifest names is already with the editor, so only objects new to
  // the pending copy are sent.
  std::set<std::string> to_send = HV_TRY(all_hashes(staged));
  for (const std::string& held : HV_TRY(all_hashes(c.manifest))) to_send.erase(held);
  // The objects go ahead of the manifest that names them, and the import comes last, when
  // everything it needs is staged.
  HV_TRYV(stage_objects(c, to_send));
  JsonObject stage;
  stage.insert_or_assign("manifest", std::move(staged));
  HV_TRY(imara_command(c, "holvan.stage", Json(std::move(stage))));
  // The revision is that of the last export, so the editor can refuse the update if its document
  // has changed since.
  auto imported = imara_command(c, "holvan.import", Json(JsonObject{{"revision", Json(c.revision)}}));
  if (!imported) {
    const std::string text = imported.error().joined();
    // This depends on the editor's wording. The match gives the caller a distinct error for a
    // changed document; other refusals only gain context. Either way the copy stays pending and
    // can be imported again.
    if (text.find("changed since revision") != std::string::npos) return std::unexpected(revision_changed(text));
    return std::unexpected(std::move(imported).error().context("Imara refused the update"));
  }
  ++c.imports;
  // The held manifest predates the import, so held_copy_is_current must fail and the next export
  // must name the items anew.
  c.loaded = false;
  c.pending = false;
  return {};
}

}  // namespace holvan
