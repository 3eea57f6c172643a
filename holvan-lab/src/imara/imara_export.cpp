// Reading the editor's document as items: naming, object fetch, retries.
#include <sodium.h>
#include <sys/stat.h>

#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "imara/imara.hpp"
#include "imara/packed_objects.hpp"

namespace holvan {

namespace {

// Turns the manifest the editor exports into keyed items, one for each layer, tile and the
// document itself, and brings the objects they name into the media folder. imara_export repeats
// export_attempt, which asks for the manifest, returns early when the held copy still fits, and
// otherwise names the items, fetches the absent objects and fills in the asset sizes. The held
// manifest and items are replaced only after the last step that can fail. The layer uids are kept
// in the connector during naming, so a repeated attempt finds the uids an earlier one gave.
constexpr std::string_view kNoObject = "Imara has no object";
// Counts the attempts after the first, so one export asks the editor at most 13 times.
constexpr uint64_t kExportRetries = 12;

// A whole number may be held as signed or unsigned. An unsigned one above the signed range, such
// as 2^63, gives nothing rather than wrapping to a negative coordinate.
std::optional<int64_t> whole_i64(const Json& v) {
  if (v.is_i64()) return v.as_i64();
  if (v.is_u64() && v.as_u64() <= uint64_t(std::numeric_limits<int64_t>::max())) return int64_t(v.as_u64());
  return std::nullopt;
}

// Escapes a member name as JSON Pointer requires, so "a/b~c" is added as "/a~1b~0c". Without this
// attach_tiles could not find the plane again through json_pointer.
void append_pointer_step(std::string& pointer, std::string_view name) {
  pointer += '/';
  for (char ch : name) {
    if (ch == '~')
      pointer += "~0";
    else if (ch == '/')
      pointer += "~1";
    else
      pointer += ch;
  }
}

Result<> too_deep() { return fail("layer tree is too deep"); }

// The shape alone decides, wherever the object stands: "format", "default" and a "tiles" array,
// which may be empty.
bool is_tiled_plane(const Json& v) {
  const JsonObject* o = v.if_object();
  if (!o || !o->contains("format") || !o->contains("default")) return false;
  const Json* tiles = o->find("tiles");
  return tiles && tiles->is_array();
}

// `plane` is the JSON pointer from the root of the item's state to the plane object that held the
// tile.
struct FoundTile {
  std::string plane;
  int64_t tx;
  int64_t ty;
  std::string hash;
};

// Takes the tiles out of every tiled plane under `v`, depth first, and
// gathers the object hashes among the texts left (member names do not count).
Result<> walk_state(Json& v, std::string& pointer, std::vector<FoundTile>& found, std::set<std::string>& hashes,
                    size_t depth) {
  // The root counts as depth 0 and each member or element adds one, so a value at exactly the
  // limit is still taken. This bounds the recursion on what the editor sent.
  if (depth > kImaraMaxDepth) return too_deep();
  if (const std::string* s = v.if_string()) {
    if (is_object_hash(*s)) hashes.insert(*s);
    return {};
  }
  if (is_tiled_plane(v)) {
    Json& tiles = *v.as_object().find("tiles");
    for (const Json& tile : tiles.as_array()) {
      const Json* tx = tile.get("tx");
      const Json* ty = tile.get("ty");
      const Json* hash = tile.get("hash");
      auto x = tx ? whole_i64(*tx) : std::nullopt;
      auto y = ty ? whole_i64(*ty) : std::nullopt;
      // At this point the pointer names the plane itself, so a copy of it is the tile's address
      // within the state.
      if (x && y && hash && hash->is_string()) found.push_back(FoundTile{pointer, *x, *y, hash->as_string()});
    }
    // The member stays as an empty list, which attach_tiles fills again on import. Emptying it
    // before the walk goes on also keeps the tiles' hashes out of `hashes`, while other texts in
    // the plane are still gathered.
    tiles = Json::array();
  }
  // One pointer string serves the whole recursion. Each branch cuts it back to this length, so
  // every sibling starts from the same prefix.
  const size_t mark = pointer.size();
  Result<> walked;
  if (v.is_object()) {
    v.as_object().for_each_member([&](const std::string& name, Json& member) {
      // The callback has no way to end the iteration, so after a failure the remaining members are
      // passed over and the first error is kept.
      if (!walked) return;
      append_pointer_step(pointer, name);
      walked = walk_state(member, pointer, found, hashes, depth + 1);
      pointer.resize(mark);
    });
  } else if (v.is_array()) {
    auto& list = v.as_array();
    for (size_t i = 0; i < list.size() && walked; ++i) {
      pointer += '/';
      pointer += std::to_string(i);
      walked = walk_state(list[i], pointer, found, hashes, depth + 1);
      pointer.resize(mark);
    }
  }
  return walked;
}

// Items in the order the walk makes them; a later one under a key replaces
// an earlier one. Put in key order once at the end, which costs far less
// than keeping a tree in order through every insert.
using NamedItems = std::vector<std::pair<std::string, Item>>;

// Sorts indices, so each item is moved only once. The sort must be stable, since equal keys have
// to stay in the order made for the last to win: keys b, a, b give the order 1, 0, 2, then index 0
// is skipped in favour of 2.
ItemMap sorted_items(NamedItems named) {
  std::vector<uint32_t> order(named.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return named[a].first < named[b].first; });
  ItemMap items;
  for (size_t i = 0; i < order.size(); ++i) {
    // Of equal keys, the last made wins.
    if (i + 1 < order.size() && named[order[i]].first == named[order[i + 1]].first) continue;
    auto& [key, item] = named[order[i]];
    // Keys arrive in rising order, so the end is the right hint and no search of the tree is
    // needed.
    items.emplace_hint(items.end(), std::move(key), std::move(item));
  }
  return items;
}

// Makes one item of the state without its tiles, then one item per tile. A tile's state holds only
// its hash, since its owner, plane and coordinates are in its key.
Result<> add_layer_items(std::string key, std::string_view kind, std::string_view lane, Json state,
                         NamedItems& out) {
  std::vector<FoundTile> tiles;
  std::set<std::string> hashes;
  std::string pointer;
  HV_TRYV(walk_state(state, pointer, tiles, hashes, 0));
  // Copied before the key is moved into the item, because the tile keys below still need it.
  const std::string owner = key;
  out.emplace_back(std::move(key), Item{std::string(kind), std::string(lane), 1, std::move(state), blob_assets(hashes)});
  const std::string tile_kind = "imara.tile." + std::string(lane);
  for (FoundTile& t : tiles) {
    // The size 0 holds the place until export_attempt sets it from the file's length.
    std::vector<AssetRef> assets{AssetRef{t.hash, 0, "tile"}};
    out.emplace_back(tile_key(owner, t.plane, t.tx, t.ty),
                         Item{tile_kind, std::string(lane), 1, Json(JsonObject{{"hash", Json(t.hash)}}),
                              std::move(assets)});
  }
  return {};
}

// Gives the item kind and its lane. A group, an unknown kind or a missing one falls to the last
// pair. The views point at literals, so they stay valid after the node is moved away.
std::pair<std::string_view, std::string_view> layer_kind(const Json& node) {
  const Json* kind = json_pointer(node, "/content/kind");
  const std::string* k = kind ? kind->if_string() : nullptr;
  if (k && *k == "text") return {"imara.text", "text"};
  if (k && *k == "adjustment") return {"imara.adjustment", "adjust"};
  if (k && *k == "raster") return {"imara.raster", "retouch"};
  return {"imara.layer", "layers"};
}

// State of one walk over the layer tree. `placed` keeps a uid from being used twice in a document,
// and `seen` collects the editor's ids so that imara_name_items can forget those that are gone.
struct LayerWalk {
  ImaraConnector& c;
  bool derive;
  std::unordered_set<std::string> placed;
  std::unordered_set<uint64_t> seen;
  NamedItems& out;

  std::string fresh(std::string_view name) {
    // Raised before each use, so two new layers of the same name still differ when the clock reads
    // the same.
    ++c.uid_counter;
    return fresh_layer_uid(name, c.env.now_ns(), c.env.pid(), c.uid_counter, c.env.random());
  }

  // Adds the items of the layers to `out` and returns only their order and nesting. A group A
  // holding B gives [{"uid": A, "children": [{"uid": B}]}]. The layers are taken by value because
  // their nodes are taken apart and moved into the items.
  Result<Json> walk(Json::Array layers, std::string_view parent, size_t depth) {
    if (depth > kImaraMaxDepth) return std::unexpected(Error("layer tree is too deep"));
    Json skeleton = Json::array();
    std::unordered_map<std::string, uint64_t> same_name;
    for (Json& node : layers) {
      const Json* id_value = node.get("id");
      if (!id_value || !id_value->is_u64()) return fail("layer without id");
      const uint64_t id = id_value->as_u64();
      const Json* name_value = node.get("name");
      const std::string name = name_value && name_value->is_string() ? name_value->as_string() : std::string();
      // Counts siblings of one name from 1, including those whose uid is already held. Two
      // siblings named "Paint" get 1 and 2, and so different derived uids.
      const uint64_t ordinal = ++same_name[name];
      std::string uid;
      // A uid already known for the editor's id comes first, so a layer keeps its item key through
      // renames and moves.
      if (auto held = c.layer_uids.find(id); held != c.layer_uids.end())
        uid = held->second;
      else if (derive)
        uid = derived_layer_uid(parent, name, ordinal);
      else
        uid = fresh(name);
      // Two ids can lead to one uid, for instance when the stored map repeats it. Both layers
      // would then share a key and sorted_items would keep only the later one.
      if (placed.contains(uid)) uid = fresh(name);
      placed.insert(uid);
      seen.insert(id);
      c.layer_uids[id] = uid;

      std::optional<Json::Array> children;
      if (Json* content = node.is_object() ? node.as_object().find("content") : nullptr; content && content->is_object())
        if (Json* list = content->as_object().find("children"); list && list->is_array()) {
          // Children leave the node before its item is made, so a change in a child does not alter
          // the group's item. An empty list still gives an empty "children" in the skeleton.
          children = std::move(list->as_array());
          content->as_object().erase("children");
        }
      Json skel(JsonObject{{"uid", Json(uid)}});
      if (children) skel["children"] = HV_TRY(walk(std::move(*children), uid, depth + 1));
      // The number belongs to the editor's copy and is kept in layer_uids; layer_node puts it back
      // on import.
      node.as_object().erase("id");
      const auto [kind, lane] = layer_kind(node);
      HV_TRYV(add_layer_items("layer/" + uid, kind, lane, std::move(node), out));
      skeleton.push_back(std::move(skel));
    }
    return skeleton;
  }
};

// The uids the editor keeps in the document's metadata, when readable.
std::optional<LayerUids> layer_map_entry(const Json& document) {
  // Entries are [name, text] pairs. The text of the "holvan.layers" pair is itself JSON, an object
  // from layer id to uid, such as {"7": "ab12"}.
  const Json* text = json_pointer(document, "/metadata/text");
  if (!text || !text->is_array()) return std::nullopt;
  for (const Json& entry : text->as_array()) {
    const Json::Array* e = entry.if_array();
    if (!e || e->empty() || !(*e)[0].is_string() || (*e)[0].as_string() != "holvan.layers") continue;
    // The first such entry decides.
    if (e->size() < 2 || !(*e)[1].is_string()) return std::nullopt;
    auto parsed = parse_json((*e)[1].as_string());
    if (!parsed || !parsed->is_object()) return std::nullopt;
    std::map<std::string, std::string> texts;
    for (const auto& [k, v] : parsed->as_object()) {
      // One value that is not a text rejects the whole map, so the caller never works with part of
      // it.
      if (!v.is_string()) return std::nullopt;
      texts.insert_or_assign(k, v.as_string());
    }
    return layer_ids_from_text(std::move(texts));
  }
  return std::nullopt;
}

Result<Bytes> decode_base64(std::string_view text) {
  // Room for three bytes per full group of four characters, plus three for a remainder: 10
  // characters get 9 bytes. The true length is set after decoding.
  Bytes out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // When given an end pointer, libsodium stops at the first character it cannot use and reports
  // the place instead of failing. Comparing that place with the end of the text is what refuses
  // trailing characters.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return fail("invalid Base64");
  out.resize(len);
  return out;
}

// Each object is checked before it is written, so those stored before a failure remain usable and
// a later attempt need not fetch them.
Result<> take_objects(ImaraConnector& c, const JsonObject& objects) {
  for (const auto& [hash, value] : objects) {
    const std::string text = value.is_string() ? value.as_string() : std::string();
    Bytes packed = HV_TRY(decode_base64(text));
    // Past the limit nothing more is read, and the hash check fails.
    Bytes raw = HV_TRY(zstd_read_first_frame(packed, kImaraUnpackLimit, "tile " + hash));
    // The name is checked before it becomes part of a path, and the hash is taken over the
    // unpacked bytes.
    if (!is_object_hash(hash) || hash_hex(hash_bytes(raw)) != hash)
      return fail("Imara sent object " + hash + " whose bytes do not match its hash");
    ++c.objects_received;
    c.bytes_received += packed.size();
    std::error_code ec;
    if (!std::filesystem::exists(packed_object_path(c.media_dir, hash), ec))
      HV_TRYV(write_packed_object(c.media_dir, hash, packed, raw.size()));
    // Written after the packed copy, because the raw file is what the export looks for. If a write
    // fails before this, the object is simply fetched again.
    HV_TRYV(write_with_part_file(c.media_dir / hash, raw));
  }
  return {};
}

// The text must begin with kNoObject, by which imara_export knows that another attempt may help.
// The list must not be empty, as its first entry is named.
Result<> no_object(const Json* missing) {
  return fail(std::string(kNoObject) + " " + write_json(missing->as_array().front()) + " its document names");
}

bool non_empty_list(const Json* v) { return v && v->is_array() && !v->as_array().empty(); }

// One answer may bring only part of what was asked. Its "more" lists the rest: of three hashes,
// two may come now and the third is asked for in the next round.
Result<> fetch_objects(ImaraConnector& c, std::vector<std::string> wanted) {
  while (!wanted.empty()) {
    Json list = Json::array();
    for (auto& h : wanted) list.push_back(Json(std::move(h)));
    const Json answer = HV_TRY(imara_command(c, "holvan.objects", Json(JsonObject{{"hashes", std::move(list)}})));
    const Json* objects = answer.get("objects");
    const Json* missing = answer.get("missing");
    // An answer without a single object is an error even if it has "more", since asking again
    // could go on without progress.
    if (!objects || !objects->is_object() || objects->as_object().empty()) {
      if (non_empty_list(missing)) return no_object(missing);
      return fail("Imara returned no objects");
    }
    // What did come is stored before the missing ones are reported, so the next attempt has less
    // to fetch.
    HV_TRYV(take_objects(c, objects->as_object()));
    if (non_empty_list(missing)) return no_object(missing);
    const Json* more = answer.get("more");
    wanted = more ? json_texts(*more) : std::vector<std::string>{};
  }
  return {};
}

Result<uint64_t> media_length(const std::filesystem::path& folder, const std::string& hash) {
  // Checked first so that text which is not an object name is never joined to the folder.
  if (!is_object_hash(hash)) return with_media_missing_context(Result<uint64_t>(fail("not an object name")), hash);
  struct stat st{};
  if (::stat((folder / hash).c_str(), &st) != 0)
    return with_media_missing_context(Result<uint64_t>(std::unexpected(Error::from_errno(errno))), hash);
  return uint64_t(st.st_size);
}

// An export of the very manifest the held copy was named from, with every
// object file still there at the length the copy gives it, would name the
// same items again: the uids of the layers are held, and nothing is fetched.
// The common case of an editor polled while nobody paints: it costs the
// answer and one look at each file.
bool held_copy_is_current(const ImaraConnector& c, const Json& manifest) {
  // A pending copy holds changes the editor has not taken, so it never counts as current. The
  // manifests are compared last, as that costs the most.
  if (!c.loaded || c.pending || manifest != c.manifest) return false;
  const MediaFolder media(c.media_dir);
  for (const auto& [key, item] : c.items_held)
    for (const AssetRef& asset : item.assets)
      if (media.length(asset.hash) != asset.size) return false;
  return true;
}

Result<> export_attempt(ImaraConnector& c) {
  Json answer = HV_TRY(imara_command(c, "holvan.export", Json::object()));
  Json* manifest = answer.is_object() ? answer.as_object().find("manifest") : nullptr;
  if (!manifest) return fail("Imara sent no manifest");
  const Json* revision_value = answer.get("revision");
  const uint64_t revision = revision_value && revision_value->is_u64() ? revision_value->as_u64() : 0;
  if (held_copy_is_current(c, *manifest)) {
    // The revision is taken even though the manifest is the same, because the next import is made
    // against it.
    c.revision = revision;
    return {};
  }
  ItemMap items = HV_TRY(imara_name_items(c, *manifest));
  // One look at each file serves both the fetch and the sizes; only what was
  // fetched is looked at again.
  const std::vector<std::string> all = asset_hashes(items);
  std::map<std::string, std::optional<uint64_t>> sizes;
  // An asset named by several items gets one entry here, so its file is looked at once.
  for (const std::string& hash : all) sizes.try_emplace(hash);
  std::vector<std::string> wanted;
  {
    const MediaFolder media(c.media_dir);
    for (auto& [hash, size] : sizes) {
      size = media.length(hash);
      if (!size) wanted.push_back(hash);
    }
  }
  HV_TRYV(fetch_objects(c, wanted));
  for (auto& [key, item] : items)
    for (AssetRef& asset : item.assets) {
      // A reference into the map, so the length read for a fetched object also serves later assets
      // with the same hash.
      std::optional<uint64_t>& size = sizes[asset.hash];
      if (!size) size = HV_TRY(media_length(c.media_dir, asset.hash));
      asset.size = *size;
    }
  c.revision = revision;
  c.manifest = std::move(*manifest);
  c.items_held = std::move(items);
  c.loaded = true;
  c.pending = false;
  return {};
}

// The zero byte after each part keeps the parts apart: without it "ab", "c" and "a", "bc" would
// give the same uid. The result is the first 16 hex digits, 64 bits of the hash.
std::string uid_of(std::initializer_list<std::string_view> parts) {
  Blake3Hasher hasher;
  for (std::string_view p : parts) {
    hasher.update(p.data(), p.size());
    const char zero = '\0';
    hasher.update(&zero, 1);
  }
  return hash_hex(hasher.finalize()).substr(0, 16);
}

}  // namespace

// Depends only on the parent's uid, the name and the ordinal, so separate connectors naming the
// same document for the first time agree on its uids. Top layers have the empty parent.
std::string derived_layer_uid(std::string_view parent, std::string_view name, uint64_t ordinal) {
  const std::string n = std::to_string(ordinal);
  return uid_of({"imara-layer", parent, name, n});
}

std::string fresh_layer_uid(std::string_view name, uint64_t now_ns, uint64_t pid, uint64_t counter, uint64_t random) {
  const std::string t = std::to_string(now_ns), p = std::to_string(pid), k = std::to_string(counter),
                    r = std::to_string(random);
  return uid_of({"imara-layer-new", name, t, p, k, r});
}

// Owner "layer/u1", plane "/content/p" and tile -1, 2 give "layer/u1@/content/p@-1_2".
// parse_tile_key takes this form apart again, so both must change together.
std::string tile_key(std::string_view owner, std::string_view plane, int64_t tx, int64_t ty) {
  std::string key(owner);
  key += '@';
  key += plane;
  key += '@';
  key += std::to_string(tx);
  key += '_';
  key += std::to_string(ty);
  return key;
}

Result<ItemMap> imara_name_items(ImaraConnector& c, const Json& manifest) {
  const Json* found = manifest.get("document");
  if (!found) return fail("manifest has no document");
  // A copy, because the walk takes the document apart while the caller keeps the manifest whole
  // for later comparison and for the import.
  Json document = *found;
  // Uids are derived only on the first naming of a document that carries no readable map.
  // Afterwards an unknown layer is new and gets a fresh uid.
  bool derive = !c.exported_once;
  if (auto entry = layer_map_entry(document)) {
    // A uid the connector already holds for an id wins over the one in the document.
    for (auto& [id, uid] : *entry) c.layer_uids.try_emplace(id, std::move(uid));
    derive = false;
  }
  Json::Array layers;
  if (document.is_object())
    if (Json* l = document.as_object().find("layers"); l && l->is_array()) layers = std::move(l->as_array());
  NamedItems items;
  LayerWalk walk{c, derive, {}, {}, items};
  Json skeleton = HV_TRY(walk.walk(std::move(layers), "", 0));
  // Must follow the walk, which fills `seen`. Ids of deleted layers would otherwise stay in the
  // map that the import writes into the document.
  std::erase_if(c.layer_uids, [&](const auto& pair) { return !walk.seen.contains(pair.first); });
  c.exported_once = true;
  if (document.is_object()) {
    JsonObject& doc = document.as_object();
    // The import takes these from the editor's own manifest again, except "layers", which it
    // rebuilds from "tree" and the layer items.
    for (std::string_view gone : {"id", "name", "layers", "selection", "quick_mask"}) doc.erase(gone);
    doc.insert_or_assign("tree", std::move(skeleton));
    if (Json* metadata = doc.find("metadata"); metadata && metadata->is_object())
      if (Json* text = metadata->as_object().find("text"); text && text->is_array()) {
        strip_layer_map_entries(text->as_array());
        // A document whose only entry was the layer map then looks as if it had no text list.
        if (text->as_array().empty()) metadata->as_object().erase("text");
      }
  }
  // The document passes through the same step as a layer, so tiled planes and objects outside the
  // layers get their items and assets too.
  HV_TRYV(add_layer_items(std::string(kImaraDocKey), "imara.document", "layers", std::move(document), items));
  return sorted_items(std::move(items));
}

Result<> imara_export(ImaraConnector& c) {
  uint64_t retries = 0;
  for (;;) {
    auto attempt = export_attempt(c);
    if (attempt) return attempt;
    // Only a missing object is worth a new export, which names the objects afresh. Any other error
    // goes back at once.
    if (retries == kExportRetries || attempt.error().joined().find(kNoObject) == std::string::npos) return attempt;
    ++retries;
    c.env.log("[imara] Imara has no object its export named (try " + std::to_string(retries) + "); exporting again");
    // The first three retries follow at once; the later ones wait 160, 200 and so on up to 480 ms,
    // 2.88 seconds in all.
    if (retries >= 4) c.env.sleep(std::chrono::milliseconds(40 * retries));
  }
}

}  // namespace holvan
