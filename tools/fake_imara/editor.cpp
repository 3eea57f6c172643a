/*
 * Holds a layered image document and answers the commands that export, import and edit it. The
 * document is a JSON tree whose tiles name their bytes by hash; the bytes themselves lie in
 * objects_. A change alters document_ first and then calls changed(), which raises the revision,
 * renews the previews and saves. An import takes three steps: the objects are staged, then a
 * manifest that names them, and then its document becomes the current one if the revision still
 * matches. Edits from the test port go through user(), which puts the old document back when
 * change() refuses.
 */
#include "editor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>
#include <system_error>
#include <utility>

#include "atomic_file.hpp"
#include "codec.hpp"
#include "pixels.hpp"
#include "standin.hpp"

using holvan::Json;
using holvan::JsonObject;
using holvan::Result;

namespace fs = std::filesystem;

namespace fake_imara {

namespace {

using holvan::standin::check_params;

constexpr uint64_t kDefaultWidth = 640, kDefaultHeight = 400;
constexpr uint64_t kMaxSide = 65535;
constexpr double kMaxCoordinate = 1e6;  // keeps a stroke's box of pixels bounded
constexpr double kMaxBrush = 4096;

Result<uint64_t> u64_param(const Json& params, std::string_view name) {
  const Json* v = params.get(name);
  if (!v || !v->is_u64()) return holvan::fail(std::string(name) + " must be an unsigned integer");
  return v->as_u64();
}

// An unsigned value is cast only when it fits int64_t, so a huge one cannot turn negative in the
// cast.
Result<int64_t> i64_param(const Json& params, std::string_view name) {
  const Json* v = params.get(name);
  if (v && v->is_u64() && v->as_u64() <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v->as_u64());
  if (v && v->is_i64()) return v->as_i64();
  return holvan::fail(std::string(name) + " must be a whole number");
}

Result<std::string> text_param(const Json& params, std::string_view name) {
  const Json* v = params.get(name);
  if (!v || !v->is_string()) return holvan::fail(std::string(name) + " must be a text");
  return v->as_string();
}

// Infinity and NaN count as no number. The callers depend on this: a NaN would pass range tests
// such as `*size <= 0 || *size > kMaxBrush`, since both comparisons are false for it.
std::optional<double> number(const Json& v) {
  if (v.is_u64()) return static_cast<double>(v.as_u64());
  if (v.is_i64()) return static_cast<double>(v.as_i64());
  if (v.is_f64() && std::isfinite(v.as_f64())) return v.as_f64();
  return std::nullopt;
}

// Every layer of a list and, depth first, of its groups' children.
void each_layer(Json::Array& list, const std::function<void(Json&, Json::Array&, size_t)>& visit) {
  for (size_t i = 0; i < list.size(); ++i) {
    // The visit gets the list and the index too, so a caller can later erase or replace the layer
    // in its place. It must not add to or erase from the list itself, because the loop still holds
    // its position there.
    visit(list[i], list, i);
    Json* content = list[i].is_object() ? list[i].as_object().find("content") : nullptr;
    Json* children = content && content->is_object() ? content->as_object().find("children") : nullptr;
    if (children && children->is_array()) each_layer(children->as_array(), visit);
  }
}

// Null when the document has no layer array, which an imported document may lack, so callers have
// to test for it.
Json::Array* layer_list(Json& document) {
  Json* layers = document.is_object() ? document.as_object().find("layers") : nullptr;
  return layers && layers->is_array() ? &layers->as_array() : nullptr;
}

std::optional<uint64_t> layer_id(const Json& layer) {
  const Json* id = layer.get("id");
  return id && id->is_u64() ? std::optional<uint64_t>(id->as_u64()) : std::nullopt;
}

// Gives the plane only when the kind is "raster" and there is a tiles array, so a caller that gets
// a plane can read its tiles without further tests.
Json* raster_plane(Json& layer) {
  Json* content = layer.is_object() ? layer.as_object().find("content") : nullptr;
  if (!content || !content->is_object()) return nullptr;
  const Json* kind = content->get("kind");
  if (!kind || !kind->is_string() || kind->as_string() != "raster") return nullptr;
  Json* plane = content->as_object().find("raster");
  const Json* tiles = plane ? plane->get("tiles") : nullptr;
  return tiles && tiles->is_array() ? plane : nullptr;
}

// The member named by a JSON pointer; the empty pointer names the value itself.
Json* at_pointer(Json& value, std::string_view pointer) {
  Json* cur = &value;
  if (pointer.empty()) return cur;
  if (pointer[0] != '/') return nullptr;
  // Each pass takes one part off the front. For "/content/raster" the first pass takes "content"
  // and leaves "/raster"; the second finds no further slash, takes "raster" and leaves the pointer
  // empty, which ends the loop.
  while (!pointer.empty()) {
    pointer.remove_prefix(1);
    size_t cut = pointer.find('/');
    std::string raw(pointer.substr(0, cut)), part;
    pointer = cut == std::string_view::npos ? std::string_view() : pointer.substr(cut);
    for (size_t i = 0; i < raw.size(); ++i) {
      // "~1" stands for a slash and "~0" for a tilde. Both are undone in one pass, so "~01" gives
      // "~1" and not a slash; two replacements in a row could get that wrong.
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        part += raw[++i] == '0' ? '~' : '/';
      } else {
        part += raw[i];
      }
    }
    if (cur->is_array()) {
      if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos) return nullptr;
      size_t i = std::stoul(part);
      if (i >= cur->as_array().size()) return nullptr;
      cur = &cur->as_array()[i];
    } else if (cur->is_object()) {
      cur = cur->as_object().find(part);
      if (!cur) return nullptr;
    } else {
      return nullptr;
    }
  }
  return cur;
}

// The objects a manifest names: the hash of every tile (an object with a
// "hash" text and a "tx") and every text that reads as a hash.
void named_hashes(const Json& v, std::set<std::string>& out) {
  if (const std::string* s = v.if_string()) {
    if (is_hash_text(*s)) out.insert(*s);
  } else if (const Json::Array* list = v.if_array()) {
    for (const Json& e : *list) named_hashes(e, out);
  } else if (const JsonObject* obj = v.if_object()) {
    const Json* hash = v.get("hash");
    // A tile's hash is taken whatever its text looks like, so a malformed one is still reported as
    // an unknown object by import instead of being passed over.
    if (hash && hash->is_string() && obj->contains("tx")) {
      out.insert(hash->as_string());
      return;
    }
    for (const auto& [k, e] : *obj) named_hashes(e, out);
  }
}

// The state file holds the layer tree flat, one table row per layer, each
// group's children as row numbers, so that a tree of any depth reads back
// within the JSON reader's nesting budget.
Json flatten_list(const Json::Array& list, Json::Array& table) {
  // Children are put in the table before their parent. In the sample document Background is row 0,
  // Title 1, Paint 2, the Group holding those two 3 and Exposure 4, so the document's own list
  // becomes [0, 3, 4] and the group's children [1, 2].
  Json rows = Json::array();
  for (const Json& layer : list) {
    Json row = layer;
    Json* content = row.is_object() ? row.as_object().find("content") : nullptr;
    Json* children = content && content->is_object() ? content->as_object().find("children") : nullptr;
    if (children && children->is_array()) *children = flatten_list(children->as_array(), table);
    table.push_back(std::move(row));
    rows.push_back(static_cast<uint64_t>(table.size() - 1));
  }
  return rows;
}

// Undoes flatten_list: row numbers are replaced by copies of the table's layers, and the number
// lists inside groups are resolved the same way. An entry that is not a row of the table refuses
// the whole list.
Result<Json> unflatten_list(const Json& rows, const Json::Array& table) {
  if (!rows.is_array()) return holvan::fail("a layer list is not a list of rows");
  Json list = Json::array();
  for (const Json& r : rows.as_array()) {
    if (!r.is_u64() || r.as_u64() >= table.size()) return holvan::fail("a layer row is out of the table");
    Json layer = table[r.as_u64()];
    Json* content = layer.is_object() ? layer.as_object().find("content") : nullptr;
    Json* children = content && content->is_object() ? content->as_object().find("children") : nullptr;
    if (children && children->is_array()) *children = HV_TRY(unflatten_list(*children, table));
    list.push_back(std::move(layer));
  }
  return list;
}

// The n-th document made from the seed.
std::string document_id(uint64_t seed, uint64_t n) {
  // The count stands in the id itself, so two documents of one editor differ even when the mixed
  // numbers behind it happen to be equal.
  return "doc-" + std::to_string(n) + "-" + std::to_string(mix(seed, "document " + std::to_string(n)) % 1000000);
}

// Objects are written once under their hash and never change: a temporary
// file renamed into place is enough (no flush to disk).
Result<> write_object_file(const fs::path& path, std::string_view bytes) {
  fs::path part = path;
  part += ".part";
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(holvan::Error::from_errno(errno).context("cannot write " + part.string()));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Kept before the close, which may set errno anew.
      int err = errno;
      ::close(fd);
      return std::unexpected(holvan::Error::from_errno(err).context("cannot write " + part.string()));
    }
    // A write may take fewer bytes than it was given, so only those it took are dropped and the
    // loop offers the rest again.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
  std::error_code ec;
  fs::rename(part, path, ec);
  if (ec) return std::unexpected(holvan::Error::from_error_code(ec).context("cannot write " + path.string()));
  return {};
}

}  // namespace

// Appends to the file name instead of adding a path component: "state.json" gives
// "state.json.objects", a folder beside the state file.
fs::path objects_folder(const fs::path& state) {
  fs::path folder = state;
  folder += ".objects";
  return folder;
}

// Without a path, or when there is no file at it yet, a new sample document is made and shaped by
// the faults. A saved state is read as it was left and the faults do not touch it. A state that
// fails one of the checks gives a refusal, never a half-filled editor.
Result<Editor> Editor::open(const fs::path& state, uint64_t seed, const Faults& faults) {
  Editor e;
  e.file_ = state;
  e.seed_ = seed;
  auto fresh = [&]() -> Result<Editor> {
    e.document_ = e.sample_document();
    e.add_shape(e.document_, faults);
    e.revision_ = 0;
    HV_TRYV(e.changed());  // revision 1
    // `e` is captured by reference, so the return would not move it by itself.
    return std::move(e);
  };
  if (state.empty()) return fresh();
  auto text = holvan::read_file(state);
  if (!text) {
    // Only a missing file leads to a new document. Another read error is passed on, or the save
    // that follows would replace a state that merely could not be read.
    if (text.error().is(holvan::ErrorKind::not_found)) return fresh();
    return std::unexpected(std::move(text).error());
  }
  const std::string where = "cannot read " + state.string();
  auto parsed = holvan::parse_json(*text);
  if (!parsed) return std::unexpected(std::move(parsed).error().context(where));
  const Json& s = *parsed;
  const Json *revision = s.get("revision"), *next = s.get("next_layer_id"), *made = s.get("documents_made"),
             *document = s.get("document"), *table = s.get("layer_table"), *objects = s.get("objects");
  if (!revision || !revision->is_u64() || !next || !next->is_u64() || !made || !made->is_u64() || !document ||
      !table || !table->is_array() || !objects || !objects->is_array())
    return holvan::fail(where + ": it holds no document");
  e.revision_ = revision->as_u64();
  e.next_layer_id_ = next->as_u64();
  e.documents_made_ = made->as_u64();
  // Not among the required members above, because save() writes null here when no layer is
  // current.
  if (const Json* current = s.get("current_layer"); current && current->is_u64()) e.current_layer_ = current->as_u64();
  e.document_ = *document;
  // In the file this list holds row numbers into layer_table. They are turned back into layers
  // before anything else walks the tree.
  if (Json::Array* rows = layer_list(e.document_)) {
    auto layers = unflatten_list(Json(*rows), table->as_array());
    if (!layers) return std::unexpected(std::move(layers).error().context(where));
    e.document_["layers"] = std::move(*layers);
  }
  const fs::path folder = objects_folder(state);
  for (const Json& h : objects->as_array()) {
    if (!h.is_string()) return holvan::fail(where + ": an object name is not a text");
    auto bytes = holvan::read_file(folder / h.as_string());
    if (!bytes) return std::unexpected(std::move(bytes).error().context(where));
    // Object files are renamed into place without a flush, so after a power failure a file may
    // exist without its full content. Comparing the hash with the name shows that here.
    if (hash_of(*bytes) != h.as_string()) return holvan::fail(where + ": object " + h.as_string() + " is damaged");
    e.objects_.emplace(h.as_string(), std::move(*bytes));
  }
  // The two names are told apart by their first letter: 't' fills thumbnail_, the other
  // composite_.
  for (const char* preview : {"thumbnail", "composite"}) {
    const Json* h = s.get(preview);
    if (!h || !h->is_string()) return holvan::fail(where + ": no " + preview);
    (preview[0] == 't' ? e.thumbnail_ : e.composite_) = h->as_string();
  }
  return e;
}

// The previews go out as hashes, so a receiver fetches their bytes through holvan.objects, as it
// does those of the tiles.
Json Editor::manifest() const {
  Json m = Json::object();
  m["composite"] = composite_;
  m["document"] = document_;
  m["thumbnail"] = thumbnail_;
  return m;
}

// Equal bytes are kept once. Only a new hash enters unsaved_, so save() does not write again an
// object it has already written.
void Editor::put_object(std::string bytes, std::string* hash_out) {
  std::string hash = hash_of(bytes);
  // Handed out before the early return, since the caller needs the name of an object that was
  // already there too.
  if (hash_out) *hash_out = hash;
  if (objects_.contains(hash)) return;
  // Has to come before the next line, which moves `hash` away.
  unsaved_.insert(hash);
  objects_.emplace(std::move(hash), std::move(bytes));
}

// Packs an object when it is first asked for and keeps the result. It cannot go stale, because the
// bytes under a hash do not change. The hash must be in objects_, or `at` throws.
const std::string& Editor::packed(const std::string& hash) {
  auto it = packed_.find(hash);
  if (it == packed_.end()) it = packed_.emplace(hash, zstd_pack(objects_.at(hash))).first;
  return it->second;
}

// To be called once document_ has its new value, for the previews are made from the document's
// text. They become objects before save() runs, so their files are written along with the tiles.
Result<> Editor::changed() {
  ++revision_;
  // The previews follow the document: two editors holding the same document show the same ones.
  const std::string doc_hash = hash_of(holvan::write_json(document_));
  put_object("fake-imara thumbnail\n" + doc_hash + "\n", &thumbnail_);
  put_object("fake-imara composite\n" + doc_hash + "\n", &composite_);
  // A deletion, an import or a new document may have taken the current layer away.
  if (current_layer_ && !find_layer(*current_layer_)) current_layer_.reset();
  if (Json::Array* layers = layer_list(document_))
    each_layer(*layers, [&](Json& layer, Json::Array&, size_t) {
      // An imported document may bring ids this editor never gave out. If the next id is 7 and the
      // document holds a layer 40, the next one becomes 41, so a new layer cannot take an id in
      // use.
      if (auto id = layer_id(layer)) next_layer_id_ = std::max(next_layer_id_, *id + 1);
    });
  return save();
}

// Object files are written before the state file that lists them. If the program ends in between,
// the old state file is still there and the objects it names are too.
Result<> Editor::save() {
  if (file_.empty()) {
    // Without a file nothing will be written, so the set is emptied to keep it from growing.
    unsaved_.clear();
    return {};
  }
  const fs::path folder = objects_folder(file_);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(holvan::Error::from_error_code(ec).context("cannot make " + folder.string()));
  // A hash leaves the set only after its file is written. When a write fails, that hash and those
  // after it stay for the next save.
  for (auto it = unsaved_.begin(); it != unsaved_.end(); it = unsaved_.erase(it))
    HV_TRYV(write_object_file(folder / *it, objects_.at(*it)));
  Json s = Json::object();
  s["composite"] = composite_;
  s["current_layer"] = current_layer_ ? Json(*current_layer_) : Json(nullptr);
  // A copy, because flattening puts row numbers where the groups' children were, and the live
  // document has to keep its tree.
  Json document = document_;
  Json::Array table;
  if (Json::Array* layers = layer_list(document)) document["layers"] = flatten_list(*layers, table);
  s["document"] = std::move(document);
  s["documents_made"] = documents_made_;
  s["layer_table"] = Json(std::move(table));
  s["next_layer_id"] = next_layer_id_;
  Json names = Json::array();
  // Lists the objects the document no longer names as well. Nothing takes an object out of
  // objects_, so an old hash can still be asked for after a restart.
  for (const auto& [hash, bytes] : objects_) names.push_back(hash);
  s["objects"] = std::move(names);
  s["revision"] = revision_;
  s["thumbnail"] = thumbnail_;
  return holvan::write_file_atomic(file_, holvan::write_json(s));
}

// Each call uses up an id, so the order of the calls decides the ids: in the sample document
// Background comes first, then Group, Title, Paint and Exposure.
Json Editor::new_layer(const std::string& name, Json content) {
  Json layer = Json::object();
  layer["blend"] = "normal";
  layer["content"] = std::move(content);
  layer["id"] = next_layer_id_++;
  layer["locked"] = false;
  layer["name"] = name;
  layer["opacity"] = 1.0;
  layer["visible"] = true;
  return layer;
}

// The tiles array has to be there even when empty: raster_plane treats a layer without one as not
// paintable.
Json Editor::raster_content(const std::string& default_color) {
  Json plane = Json::object();
  plane["default"] = default_color;
  plane["format"] = "rgba8";
  plane["tile_size"] = kTileSize;
  plane["tiles"] = Json::array();
  Json content = Json::object();
  content["kind"] = "raster";
  content["raster"] = std::move(plane);
  return content;
}

// The bytes go to the objects and the plane keeps only their hash and position. A tile already at
// (tx, ty) is replaced, so painting the same place twice leaves one entry; the earlier object
// stays in objects_.
void Editor::add_tile(Json& plane, int64_t tx, int64_t ty, std::string bytes) {
  std::string hash;
  put_object(std::move(bytes), &hash);
  Json tile = Json::object();
  tile["hash"] = hash;
  tile["tx"] = tx;
  tile["ty"] = ty;
  Json::Array& tiles = plane["tiles"].as_array();
  for (Json& t : tiles) {
    if (*t.get("tx") == Json(tx) && *t.get("ty") == Json(ty)) {
      t = std::move(tile);
      return;
    }
  }
  tiles.push_back(std::move(tile));
}

// The count goes into the id and every tile seed, so a second sample from the same seed has other
// tiles, while an editor started anew with that seed makes the same first one. It sets
// current_layer_ itself but leaves storing the document to the caller.
Json Editor::sample_document() {
  const uint64_t made = ++documents_made_;
  Json doc = Json::object();
  doc["height"] = kDefaultHeight;
  doc["id"] = document_id(seed_, made);
  doc["metadata"] = Json(JsonObject{{"text", Json(Json::Array{Json(Json::Array{Json("author"), Json("fake-imara")})})}});
  doc["name"] = "Untitled";
  doc["quick_mask"] = false;
  doc["resolution"] = 72;
  doc["selection"] = nullptr;
  doc["width"] = kDefaultWidth;

  // With the count at 1, "background 0 0" is mixed as "background 0 0 1".
  auto tile_seed = [&](const std::string& label) { return mix(seed_, label + " " + std::to_string(made)); };
  Json layers = Json::array();
  Json background = new_layer("Background", raster_content("#ffffffff"));
  add_tile(background["content"]["raster"], 0, 0, seeded_tile(tile_seed("background 0 0")));
  add_tile(background["content"]["raster"], 1, 0, seeded_tile(tile_seed("background 1 0")));
  layers.push_back(std::move(background));

  Json group_content = Json::object();
  group_content["kind"] = "group";
  Json group = new_layer("Group", std::move(group_content));
  Json text_content = Json::object();
  text_content["kind"] = "text";
  text_content["text"] = Json(JsonObject{{"font", Json("Sans")}, {"size", Json(48)}, {"string", Json("Holvan")}});
  Json children = Json::array();
  children.push_back(new_layer("Title", std::move(text_content)));
  Json paint = new_layer("Paint", raster_content("#00000000"));
  // Tile positions are signed: two of these lie left of and above the origin, so the sample also
  // holds tiles outside the canvas.
  for (auto [tx, ty] : {std::pair{-1, 0}, std::pair{0, -1}, std::pair{2, 3}})
    add_tile(paint["content"]["raster"], tx, ty,
             seeded_tile(tile_seed("paint " + std::to_string(tx) + " " + std::to_string(ty))));
  // Read before the next line moves `paint` into the children.
  current_layer_ = *layer_id(paint);
  children.push_back(std::move(paint));
  group["content"]["children"] = std::move(children);
  layers.push_back(std::move(group));

  Json exposure = Json::object();
  exposure["kind"] = "adjustment";
  exposure["adjustment"] = Json(JsonObject{
      {"exposure", Json(0.5)}, {"gamma", Json(1.0)}, {"offset", Json(0.0)}, {"type", Json("exposure")}});
  layers.push_back(new_layer("Exposure", std::move(exposure)));
  doc["layers"] = std::move(layers);
  return doc;
}

// Adds what the faults ask for to a document that need not be document_ yet: file_new passes one
// still being built. It uses documents_made_ in its seeds, so that count must be raised before the
// call, and it saves nothing, so changed() has to follow.
void Editor::add_shape(Json& document, const Faults& f) {
  Json& layers = document["layers"];
  if (!layers.is_array()) layers = Json::array();
  const std::string made = std::to_string(documents_made_);
  if (f.layers) {
    const uint64_t tiles = f.tiles_per_layer.value_or(1);
    for (uint64_t i = 1; i <= *f.layers; ++i) {
      Json layer = new_layer("Layer " + std::to_string(i), raster_content("#00000000"));
      // Tiles fill rows of 16, beginning at column -4 and row -1: tile 0 lies at (-4, -1), tile 15
      // at (11, -1) and tile 16 at (-4, 0).
      for (uint64_t j = 0; j < tiles; ++j)
        add_tile(layer["content"]["raster"], static_cast<int64_t>(j % 16) - 4, static_cast<int64_t>(j / 16) - 1,
                 seeded_tile(mix(seed_, "layer " + std::to_string(i) + " tile " + std::to_string(j) + " " + made)));
      layers.push_back(std::move(layer));
    }
  }
  if (f.depth && *f.depth > 0) {
    // Groups inside groups, the innermost holding one painted layer.
    Json deep = new_layer("Deep", raster_content("#00000000"));
    add_tile(deep["content"]["raster"], 0, 0, seeded_tile(mix(seed_, "deep " + made)));
    std::vector<Json> groups;
    for (uint64_t d = 1; d <= *f.depth; ++d) {
      Json content = Json::object();
      content["kind"] = "group";
      groups.push_back(new_layer("Group " + std::to_string(d), std::move(content)));
    }
    Json inner = std::move(deep);
    // Wraps from the inside out. With a depth of 2, "Deep" goes into "Group 2" and that into
    // "Group 1", which alone is added to the document's list.
    for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
      Json children = Json::array();
      children.push_back(std::move(inner));
      (*it)["content"]["children"] = std::move(children);
      inner = std::move(*it);
    }
    layers.push_back(std::move(inner));
  }
  if (f.huge_object) {
    std::string hash;
    put_object(seeded_bytes(seed_, "huge " + made, *f.huge_object), &hash);
    // There is no "tx" here, so named_hashes does not see a tile; it finds the object because the
    // hash text has 64 hex digits.
    Json blob = Json::object();
    blob["hash"] = hash;
    blob["name"] = "attachment.bin";
    blob["size"] = *f.huge_object;
    document["attachments"] = Json(Json::Array{std::move(blob)});
  }
}

// Searches groups too. `siblings` and `index` are set only when the layer is found. The pointers
// lead into document_ and end with a change in the size of a list around the layer or with a new
// document.
Json* Editor::find_layer(uint64_t id, Json::Array** siblings, size_t* index) {
  Json::Array* layers = layer_list(document_);
  if (!layers) return nullptr;
  Json* found = nullptr;
  each_layer(*layers, [&](Json& layer, Json::Array& list, size_t i) {
    // The walk cannot be stopped, so once a layer is found the later ones are passed over. A layer
    // without an id matches nothing.
    if (found || layer_id(layer) != id) return;
    found = &layer;
    if (siblings) *siblings = &list;
    if (index) *index = i;
  });
  return found;
}

// The current layer when it is a raster layer, otherwise the last raster layer in depth-first
// order, and null when there is none. In the plain sample document that fallback is Paint, since
// Exposure after it has no plane.
Json* Editor::paint_target() {
  if (current_layer_)
    if (Json* layer = find_layer(*current_layer_); layer && raster_plane(*layer)) return layer;
  Json::Array* layers = layer_list(document_);
  Json* last = nullptr;
  if (layers)
    each_layer(*layers, [&](Json& layer, Json::Array&, size_t) {
      if (raster_plane(layer)) last = &layer;
    });
  return last;
}

Result<> Editor::reshape(const Faults& faults) {
  document_ = sample_document();
  add_shape(document_, faults);
  // The staged manifest was meant for the document just replaced.
  staged_.reset();
  return changed();
}

// The branches read their listed parameters without a null test, so check_params has to come first
// in each of them.
Result<Json> Editor::run(const std::string& command, const Json& params, Faults& faults) {
  if (command == "holvan.export") {
    HV_TRYV(check_params(params, {}));
    // The revision goes out with the manifest because a later import must send it back, and is
    // refused if the document changed in between.
    return Json(JsonObject{{"manifest", manifest()}, {"revision", Json(revision_)}});
  }
  if (command == "holvan.objects") return objects(params, faults);
  if (command == "holvan.stage") return stage(params);
  if (command == "holvan.import") return import(params, faults);
  if (command == "file.new") return file_new(params, faults);
  if (command == "layer.new.layer") {
    HV_TRYV(check_params(params, {"name"}));
    std::string name = HV_TRY(text_param(params, "name"));
    Json layer = new_layer(name, raster_content("#00000000"));
    const uint64_t id = *layer_id(layer);
    Json::Array* layers = layer_list(document_);
    // An imported document may have no layer list, so one is made here and the pointer fetched
    // again.
    if (!layers) {
      document_["layers"] = Json::array();
      layers = layer_list(document_);
    }
    layers->push_back(std::move(layer));
    // Set after the layer is in the list and before changed(), which drops a current layer it
    // cannot find and then saves the choice.
    current_layer_ = id;
    HV_TRYV(changed());
    return Json(JsonObject{{"id", Json(id)}});
  }
  if (command == "paint.stroke") return paint(params);
  if (command == "layer.newAdjustmentLayer.exposure") {
    HV_TRYV(check_params(params, {"exposure", "gamma", "offset"}));
    Json adjustment = Json::object();
    for (const char* name : {"exposure", "gamma", "offset"}) {
      if (!number(*params.get(name))) return holvan::fail(std::string(name) + " must be a number");
      // The value is stored as it was given, so a whole number stays one; number() serves only as
      // the test.
      adjustment[name] = *params.get(name);
    }
    adjustment["type"] = "exposure";
    Json content = Json::object();
    content["adjustment"] = std::move(adjustment);
    content["kind"] = "adjustment";
    Json layer = new_layer("Exposure", std::move(content));
    const uint64_t id = *layer_id(layer);
    Json::Array* layers = layer_list(document_);
    if (!layers) {
      document_["layers"] = Json::array();
      layers = layer_list(document_);
    }
    // Unlike a new raster layer, this one does not become current, so the next stroke goes where
    // it would have gone before.
    layers->push_back(std::move(layer));
    HV_TRYV(changed());
    return Json(JsonObject{{"id", Json(id)}});
  }
  return holvan::fail("unknown command " + command);
}

// Each asked hash ends up in one of three places: "objects" with its bytes, "missing" when it is
// unknown, or "more" when the page is full and it should be asked for again.
Result<Json> Editor::objects(const Json& params, Faults& faults) {
  HV_TRYV(check_params(params, {"hashes"}));
  const Json::Array* asked = params.get("hashes")->if_array();
  if (!asked) return holvan::fail("hashes must be a list of texts");
  std::vector<std::string> hashes;
  std::set<std::string> seen;
  for (const Json& h : *asked) {
    if (!h.is_string()) return holvan::fail("hashes must be a list of texts");
    // A hash asked for twice is answered once, at the place where it first came.
    if (seen.insert(h.as_string()).second) hashes.push_back(h.as_string());
  }
  Json objects = Json::object(), missing = Json::array(), more = Json::array();
  // Answers the whole request as missing, known objects included, and counts down, so later
  // requests are answered normally again.
  if (faults.missing_times > 0) {
    --faults.missing_times;
    for (const std::string& h : hashes) missing.push_back(h);
  } else {
    uint64_t count = 0, bytes = 0;
    bool full = false;
    for (const std::string& h : hashes) {
      if (!objects_.contains(h)) {
        missing.push_back(h);
        continue;
      }
      const std::string& p = packed(h);
      // The first object of a page goes in whatever its size.
      if (!full && count > 0 && (count >= faults.page_objects || bytes + p.size() > faults.page_bytes)) full = true;
      // A full page stays full. With 100 page_bytes and packed sizes of 60, 50 and 10, the first
      // goes in, the second would make 110 and goes to `more`, and so does the third, although it
      // would still fit. Unknown hashes are sorted out above, even when the page is full.
      if (full) {
        more.push_back(h);
        continue;
      }
      objects[h] = base64_encode(p);
      ++count;
      // Counts packed bytes, not the Base64 text, which is about a third longer.
      bytes += p.size();
    }
    if (faults.bad_object > 0 && !objects.as_object().empty()) {
      --faults.bad_object;
      // The replacement is sound Base64 and a whole frame, but its content does not match the hash
      // it is sent under, so only a receiver that hashes the unpacked bytes notices. The count
      // goes down only when an answer holds an object to spoil.
      const std::string first = objects.as_object().begin()->first;
      objects[first] = base64_encode(zstd_pack(objects_.at(first) + "not these bytes"));
    }
  }
  Json answer = Json::object();
  answer["missing"] = std::move(missing);
  answer["more"] = std::move(more);
  answer["objects"] = std::move(objects);
  return answer;
}

Result<Json> Editor::stage(const Json& params) {
  const JsonObject* p = params.if_object();
  if (!p) return holvan::fail("the parameters must be a JSON object");
  // One request carries objects or a manifest, not both, so each kind can be refused without
  // leaving the other half done.
  if (p->size() != 1 || (!p->contains("objects") && !p->contains("manifest")))
    return holvan::fail("holvan.stage takes either \"objects\" or \"manifest\"");
  if (const Json* manifest = params.get("manifest")) {
    if (!manifest->is_object()) return holvan::fail("the manifest must be a JSON object");
    // Only its outer form is checked here; the rest waits for import. It lives in memory alone,
    // since save() does not write it, and a later manifest replaces it.
    staged_ = *manifest;
    if (edit_after_stage_) {
      // The user edits the document while the update is on its way.
      edit_after_stage_ = false;
      // The flag and the edit are both cleared before the edit runs, so it happens for one staging
      // only. It raises the revision, so an import that carries the revision from before the
      // staging is refused.
      std::optional<Json> edit = std::exchange(edit_at_stage_, std::nullopt);
      // An edit the document no longer takes still leaves a change behind.
      if (!edit || !user(edit->get("op")->as_string(), *edit)) HV_TRYV(changed());
    }
    return Json(nullptr);
  }
  const JsonObject* given = params.get("objects")->if_object();
  if (!given) return holvan::fail("objects must be an object: hash -> Base64 text");
  // All or none: every object is checked before any is kept.
  std::vector<std::string> raws;
  for (const auto& [hash, text] : *given) {
    if (!text.is_string()) return holvan::fail("object " + hash + " is not a Base64 text");
    auto packed = base64_decode(text.as_string());
    if (!packed) return holvan::fail("object " + hash + ": " + packed.error().joined());
    auto raw = zstd_unpack(*packed, kUnpackLimit);
    if (!raw) return holvan::fail("object " + hash + ": " + raw.error().joined());
    // The hash is that of the raw bytes, so it can be compared only after both unpacking steps.
    if (hash_of(*raw) != hash) return holvan::fail("object " + hash + " does not unpack to its hash");
    raws.push_back(std::move(*raw));
  }
  for (std::string& raw : raws) put_object(std::move(raw));
  // Calls save() and not changed(): the document is the same, and a raised revision would make the
  // import that these objects are for out of date.
  HV_TRYV(save());
  // Counts the objects received, including those the editor already had.
  return Json(JsonObject{{"staged", Json(static_cast<uint64_t>(raws.size()))}});
}

// Every check comes before document_ is touched. A refusal leaves the staged manifest in place, so
// the caller can import again with the right revision without staging anew.
Result<Json> Editor::import(const Json& params, Faults& faults) {
  HV_TRYV(check_params(params, {"revision"}));
  const uint64_t revision = HV_TRY(u64_param(params, "revision"));
  // Gives the same text as a real revision conflict and counts down, so a caller that tries again
  // gets through in the end.
  if (faults.stale_imports > 0) {
    --faults.stale_imports;
    return holvan::fail("document changed since revision " + std::to_string(revision));
  }
  if (revision != revision_) return holvan::fail("document changed since revision " + std::to_string(revision));
  if (!staged_) return holvan::fail("no manifest is staged");
  const Json* document = staged_->get("document");
  if (!document) return holvan::fail("the staged manifest has no document");
  if (!document->is_object()) return holvan::fail("the staged document is not an object");
  Json next = *document;
  if (Json::Array* layers = layer_list(next)) {
    // Ids must be unique across the whole tree, groups included, because find_layer stops at the
    // first match and would never reach a second layer with the same id.
    std::set<uint64_t> ids;
    std::string refusal;
    each_layer(*layers, [&](Json& layer, Json::Array&, size_t) {
      // The walk runs to its end, so the first refusal is kept and the layers after it are not
      // looked at.
      if (!refusal.empty()) return;
      auto id = layer_id(layer);
      if (!id) refusal = "the staged document has a layer without an id";
      else if (!ids.insert(*id).second) refusal = "the staged document has two layers with id " + std::to_string(*id);
    });
    if (!refusal.empty()) return holvan::fail(refusal);
  }
  std::set<std::string> named;
  // Walks the whole manifest and not only its document, so the preview hashes beside the document
  // must be known objects too, although changed() makes new previews afterwards.
  named_hashes(*staged_, named);
  for (const std::string& h : named)
    if (!objects_.contains(h)) return holvan::fail("the staged manifest names object " + h + ", which was not staged");
  document_ = std::move(next);
  staged_.reset();
  // The answer below is read after this: an import sent with revision 5 answers 6.
  HV_TRYV(changed());
  return Json(JsonObject{{"revision", Json(revision_)}});
}

// The parameters are all checked before the count, the ids or the document change, so a refused
// request leaves no trace.
Result<Json> Editor::file_new(const Json& params, const Faults& faults) {
  HV_TRYV(check_params(params, {"background", "height", "name", "width"}));
  const std::string background = HV_TRY(text_param(params, "background"));
  auto color = parse_color(background);
  if (!color) return holvan::fail("background must be a colour: \"white\", \"black\", \"transparent\" or \"#rrggbb\"");
  const uint64_t width = HV_TRY(u64_param(params, "width")), height = HV_TRY(u64_param(params, "height"));
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide)
    return holvan::fail("width and height must be from 1 to " + std::to_string(kMaxSide));
  const std::string name = HV_TRY(text_param(params, "name"));
  Json doc = Json::object();
  doc["height"] = height;
  // The same count that sample_document raises, so ids do not repeat between the two ways of
  // making a document.
  doc["id"] = document_id(seed_, ++documents_made_);
  doc["metadata"] = Json(JsonObject{{"text", Json::array()}});
  doc["name"] = name;
  doc["quick_mask"] = false;
  doc["resolution"] = 72;
  doc["selection"] = nullptr;
  doc["width"] = width;
  Json layers = Json::array();
  // The canvas is the background layer's colour where it has no tiles.
  Json canvas = new_layer("Background", raster_content(color_text(*color)));
  current_layer_ = *layer_id(canvas);
  layers.push_back(std::move(canvas));
  doc["layers"] = std::move(layers);
  add_shape(doc, faults);
  document_ = std::move(doc);
  staged_.reset();
  HV_TRYV(changed());
  return Json(JsonObject{{"id", *document_.get("id")}});
}

// The colour, the size and all points are checked before a layer is looked up, so a bad last point
// leaves no partial stroke behind.
Result<Json> Editor::paint(const Json& params) {
  HV_TRYV(check_params(params, {"color", "points", "size"}));
  auto color = parse_color(HV_TRY(text_param(params, "color")));
  if (!color) return holvan::fail("color must be \"#rrggbb\" or \"#rrggbbaa\"");
  const auto size = number(*params.get("size"));
  if (!size || *size <= 0 || *size > kMaxBrush) return holvan::fail("size must be a number above 0 and at most 4096");
  const Json::Array* list = params.get("points")->if_array();
  if (!list || list->empty()) return holvan::fail("points must be a list of [x, y] or [x, y, pressure] points");
  std::vector<StrokePoint> points;
  for (const Json& p : *list) {
    const Json::Array* xyz = p.if_array();
    if (!xyz || xyz->size() < 2 || xyz->size() > 3)
      return holvan::fail("points must be a list of [x, y] or [x, y, pressure] points");
    // The third number stands ready for points without pressure: [10, 20] becomes 10, 20 and
    // pressure 1.
    std::array<double, 3> v{0, 0, 1};
    for (size_t i = 0; i < xyz->size(); ++i) {
      auto n = number((*xyz)[i]);
      if (!n || std::abs(*n) > kMaxCoordinate) return holvan::fail("a point holds a coordinate that is not a number within 1000000");
      v[i] = *n;
    }
    if (v[2] < 0 || v[2] > 1) return holvan::fail("a point's pressure must be from 0 to 1");
    points.push_back({v[0], v[1], v[2]});
  }
  Json* layer = paint_target();
  if (!layer) return holvan::fail("no raster layer to paint on");
  Json& plane = *raster_plane(*layer);
  // Hands the stroke the bytes now at a position, or nothing where the plane has no tile there or
  // the object is unknown.
  auto old_tile = [&](int64_t tx, int64_t ty) -> std::optional<std::string> {
    for (const Json& t : plane.get("tiles")->as_array()) {
      const Json *x = t.get("tx"), *y = t.get("ty"), *h = t.get("hash");
      if (x && y && h && h->is_string() && *x == Json(tx) && *y == Json(ty) && objects_.contains(h->as_string()))
        return objects_.at(h->as_string());
    }
    return std::nullopt;
  };
  auto tiles = paint_stroke(points, *size, *color, old_tile);
  // Stored only after the whole stroke is worked out, because old_tile reads the same plane.
  for (auto& [at, bytes] : tiles) add_tile(plane, at.first, at.second, std::move(bytes));
  const uint64_t id = *layer_id(*layer);
  // When paint_target fell back to another layer, that layer becomes current, so the next stroke
  // goes there too.
  current_layer_ = id;
  HV_TRYV(changed());
  return Json(JsonObject{{"layer", Json(id)}, {"tiles", Json(static_cast<uint64_t>(tiles.size()))}});
}

// "document" and "object" only read, and one op arms an edit for the next staging; every other op
// goes to change(). The request carries "op" itself, which is why the parameter checks list it.
Result<Json> Editor::user(const std::string& op, const Json& request) {
  if (op == "document") {
    HV_TRYV(check_params(request, {"op"}));
    Json names = Json::array();
    for (const auto& [hash, bytes] : objects_) names.push_back(hash);
    Json out = Json::object();
    out["current_layer"] = current_layer_ ? Json(*current_layer_) : Json(nullptr);
    out["manifest"] = manifest();
    out["objects"] = std::move(names);
    out["revision"] = revision_;
    out["staged"] = staged_.has_value();
    return out;
  }
  if (op == "object") {
    HV_TRYV(check_params(request, {"op", "hash"}));
    const std::string hash = HV_TRY(text_param(request, "hash"));
    auto it = objects_.find(hash);
    if (it == objects_.end()) return holvan::fail("no object " + hash);
    return Json(JsonObject{{"bytes", Json(base64_encode(it->second))}});
  }
  if (op == "user_edit_between_stage_and_import") {
    HV_TRYV(check_params(request, {"op"}, {"edit"}));
    std::optional<Json> edit;
    if (const Json* given = request.get("edit")) {
      const Json* edit_op = given->get("op");
      // Leaves out the ops user() answers itself, this one included, so the edit run at staging
      // ends in a change and cannot arm another.
      static constexpr std::string_view kEdits[] = {"edit_layer", "edit_document", "paint_tile", "delete_layer",
                                                    "recreate_layer"};
      if (!edit_op || !edit_op->is_string() ||
          std::find(std::begin(kEdits), std::end(kEdits), edit_op->as_string()) == std::end(kEdits))
        return holvan::fail("edit must be one of the edits of the test port");
      // Tried on the document as it is now, so a mistake shows here, then undone.
      Json document = document_;
      const auto current = current_layer_;
      const uint64_t next_id = next_layer_id_;
      auto tried = change(edit_op->as_string(), *given);
      // Put back before the result is looked at, so an accepted trial is undone as well. changed()
      // is not called, and the revision stays as it was.
      document_ = std::move(document);
      current_layer_ = current;
      next_layer_id_ = next_id;
      if (!tried) return holvan::fail("edit: " + tried.error().joined());
      edit = *given;
    }
    // Reached only when the edit, if there is one, was accepted. Without an edit the flag alone
    // makes the next staging raise the revision.
    edit_after_stage_ = true;
    edit_at_stage_ = std::move(edit);
    return Json::object();
  }
  // The rest change the document; a refused change is undone whole. Objects
  // it added may stay: they are named by their bytes and harm nothing.
  Json document = document_;
  // Together with the document, these two are what change() may alter apart from the objects.
  const auto current = current_layer_;
  const uint64_t next_id = next_layer_id_;
  auto out = change(op, request);
  if (!out) {
    document_ = std::move(document);
    current_layer_ = current;
    next_layer_id_ = next_id;
    return out;
  }
  // Comes before the answer is completed, so the answer carries the new revision.
  HV_TRYV(changed());
  (*out)["revision"] = revision_;
  return out;
}

// Alters the editor in memory only. The caller saves or puts back the old state, so a branch may
// return a refusal at any point.
Result<Json> Editor::change(const std::string& op, const Json& request) {
  // The pointer it gives leads into the request and must not outlive it.
  auto members = [](const Json& request) -> Result<const JsonObject*> {
    const Json* set = request.get("set");
    if (!set || !set->is_object()) return holvan::fail("set must be an object: member -> value (null removes it)");
    return &set->as_object();
  };
  auto apply = [](Json& target, const JsonObject& set) {
    for (const auto& [name, v] : set) {
      // Null removes a member instead of storing null: {"selection": null} leaves the document
      // without "selection".
      if (v.is_null()) {
        target.as_object().erase(name);
      } else {
        target.as_object().insert_or_assign(name, v);
      }
    }
  };
  if (op == "edit_layer") {
    HV_TRYV(check_params(request, {"op", "id", "set"}));
    const uint64_t id = HV_TRY(u64_param(request, "id"));
    const JsonObject* set = HV_TRY(members(request));
    if (set->contains("id")) return holvan::fail("a layer's id stays; recreate_layer gives it a new one");
    Json* layer = find_layer(id);
    if (!layer || !layer->is_object()) return holvan::fail("no layer " + std::to_string(id));
    apply(*layer, *set);
    return Json(JsonObject{{"id", Json(id)}});
  }
  if (op == "edit_document") {
    HV_TRYV(check_params(request, {"op", "set"}));
    const JsonObject* set = HV_TRY(members(request));
    if (set->contains("layers")) return holvan::fail("the layers change through the layer ops");
    apply(document_, *set);
    return Json::object();
  }
  if (op == "paint_tile") {
    HV_TRYV(check_params(request, {"op", "layer", "seed", "tx", "ty"}, {"plane"}));
    const uint64_t id = HV_TRY(u64_param(request, "layer"));
    const uint64_t seed = HV_TRY(u64_param(request, "seed"));
    const int64_t tx = HV_TRY(i64_param(request, "tx")), ty = HV_TRY(i64_param(request, "ty"));
    Json* layer = find_layer(id);
    if (!layer) return holvan::fail("no layer " + std::to_string(id));
    // The pointer starts at the layer and not at the document, so "plane" can name another tiled
    // plane of the same layer.
    std::string pointer = "/content/raster";
    if (request.get("plane")) pointer = HV_TRY(text_param(request, "plane"));
    Json* plane = at_pointer(*layer, pointer);
    const Json* tiles = plane ? plane->get("tiles") : nullptr;
    if (!tiles || !tiles->is_array()) return holvan::fail("layer " + std::to_string(id) + " has no tiled plane at " + pointer);
    const std::string bytes = seeded_tile(seed);
    // Passes a copy, because the answer below still needs the bytes for their hash.
    add_tile(*plane, tx, ty, bytes);
    return Json(JsonObject{{"hash", Json(hash_of(bytes))}});
  }
  if (op == "delete_layer" || op == "recreate_layer") {
    HV_TRYV(check_params(request, {"op", "id"}));
    const uint64_t id = HV_TRY(u64_param(request, "id"));
    Json::Array* siblings = nullptr;
    size_t index = 0;
    if (!find_layer(id, &siblings, &index)) return holvan::fail("no layer " + std::to_string(id));
    if (op == "delete_layer") {
      // A group takes its children with it, as they lie inside its content. If the current layer
      // was among them, changed() clears it.
      siblings->erase(siblings->begin() + static_cast<std::ptrdiff_t>(index));
      return Json::object();
    }
    // Deleted and made again from the same content, in the same place: only the id is new.
    const uint64_t fresh = next_layer_id_++;
    (*siblings)[index]["id"] = fresh;
    // The current layer follows its new id; otherwise changed() would find the old one gone and
    // clear it.
    if (current_layer_ == id) current_layer_ = fresh;
    return Json(JsonObject{{"id", Json(fresh)}});
  }
  return holvan::fail("unknown op " + op);
}

}  // namespace fake_imara
