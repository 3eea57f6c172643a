/*
 * Keeps a photo library as a list of JSON objects and serves two kinds of caller: run takes the
 * program's commands, and user takes edits made as if by hand. Requests are checked before photos
 * change, photos are reached through find and added through insert, and save then writes the whole
 * catalog. Each photo's written text is cached, and find drops it because its caller may change
 * the photo, so edits have to go through find. Photos just imported can be hidden for a number of
 * listings, which count_read counts down. set_unreadable moves source files aside on disk and
 * back. Nothing here takes a lock, so calls on one catalog must not overlap.
 */
#include "catalog.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <system_error>
#include <utility>

#include "atomic_file.hpp"
#include "object_id.hpp"
#include "standin.hpp"

using holvan::Json;
using holvan::JsonObject;
using holvan::Result;

namespace fs = std::filesystem;

namespace fake_sorel {

namespace {

using holvan::standin::check_params;

// The descriptive fields: the name a photo carries them under, and the name
// "photo.setMeta" takes them by.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kMetaFields{{
    {"title", "title"},
    {"caption", "caption"},
    {"alt_text", "altText"},
    {"keywords", "keywords"},
    {"creator", "creator"},
    {"copyright", "copyright"},
    {"location", "location"},
    {"city", "city"},
    {"state", "state"},
    {"country", "country"},
}};

const std::set<std::string> kFlags{"none", "pick", "reject"};
constexpr uint64_t kMaxRating = 5;
// A larger "limit" in a query is cut to this rather than refused.
constexpr uint64_t kMaxPage = 1000;
// Used both when moving files aside and when open looks for leftovers. With a changed suffix,
// files moved aside by an earlier run would no longer be found.
constexpr std::string_view kUnpluggedSuffix = ".unplugged";

// Checks only that the value is an unsigned integer; whether such a photo exists is for find to
// tell.
Result<uint64_t> id_param(const Json& params, std::string_view name = "id") {
  const Json* v = params.get(name);
  if (!v || !v->is_u64()) return holvan::fail(std::string(name) + " must be a photo id");
  return v->as_u64();
}

Result<> check_rating(const Json& v) {
  if (!v.is_u64() || v.as_u64() > kMaxRating) return holvan::fail("rating must be a whole number from 0 to 5");
  return {};
}

Result<> check_flag(const Json& v) {
  if (!v.is_string() || !kFlags.contains(v.as_string()))
    return holvan::fail("flag must be \"none\", \"pick\" or \"reject\"");
  return {};
}

Result<> check_label(const Json& v) {
  if (!v.is_string()) return holvan::fail("label must be a text");
  return {};
}

// Goes by the name a photo stores, as the hand edits use it: "alt_text" passes here, while
// "photo.setMeta" matches the second column and takes "altText".
bool is_meta_field(std::string_view name) {
  return std::any_of(kMetaFields.begin(), kMetaFields.end(), [&](const auto& f) { return f.first == name; });
}

// The modification time of a file as the capture time of a photo made from it.
std::string capture_time(const std::string& path) {
  // A file that cannot be examined gives an empty time, not a failure. The time is written in UTC,
  // so it does not depend on the machine's time zone.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return "";
  std::tm tm{};
  gmtime_r(&st.st_mtime, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  return text;
}

// Gives null when any link is missing, as for a photo added by hand without a path. The pointer
// reaches into the photo and lasts only as long as that photo stays put.
const std::string* source_path(const Json& photo) {
  const Json* source = photo.get("source");
  const Json* path = source ? source->get("path") : nullptr;
  return path ? path->if_string() : nullptr;
}

// Such a path is made up by add_from_prevex and names no file of its own, so the code that renames
// source files has to leave these photos alone.
bool from_prevex(const Json& photo) {
  const std::string* path = source_path(photo);
  return path && path->starts_with("prevex:/");
}

// Holds neither an id nor a source: insert gives the first, and add_file or add_from_prevex the
// second.
Json fresh_photo() {
  Json p = Json::object();
  p["captured"] = "";
  p["copy_of"] = nullptr;
  p["develop"] = Json::object();
  p["file_name"] = "";
  p["flag"] = "none";
  p["label"] = "none";
  p["meta"] = Json::object();
  p["rating"] = 0;
  return p;
}

// Settings given as an object go over the photo's own; any other value stands
// for the whole develop state. So applied settings read back as they were sent.
void merge_develop(Json& photo, const Json& settings) {
  Json* current = photo.as_object().find("develop");
  if (settings.is_object() && current && current->is_object()) {
    // Replaces whole settings by key and does not go into nested objects. A null is stored as null
    // here, unlike in a hand edit, where it removes the setting.
    for (const auto& [k, v] : settings.as_object()) current->as_object().insert_or_assign(k, v);
  } else {
    photo.as_object().insert_or_assign("develop", settings);
  }
}

// The header has to stay on one line, because add_from_prevex parses up to the first line end.
// Members the photo lacks are left out, and the reader then keeps its defaults for them.
std::string prevex_body(const Json& photo, const std::string& hash) {
  Json header = Json::object();
  for (std::string_view k : {"captured", "content_hash", "develop", "file_name", "flag", "label", "meta", "rating"})
    if (const Json* v = photo.get(k)) header[k] = *v;
  std::string body = holvan::write_json(header);
  body += "\npreview of " + hash + "\n";
  return body;
}

}  // namespace

// Cuts at the last slash of either kind, so "a/b\c.jpg" gives "c.jpg"; a path that ends in a slash
// gives an empty name.
std::string file_name_of(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

Result<Catalog> Catalog::open(const fs::path& file) {
  Catalog c;
  c.file_ = file;
  // Without a file the catalog lives in memory only, and save does nothing. A file that does not
  // exist yet likewise gives an empty catalog.
  if (file.empty()) return c;
  auto text = holvan::read_file(file);
  if (!text) {
    if (text.error().is(holvan::ErrorKind::not_found)) return c;
    return std::unexpected(std::move(text).error());
  }
  auto parsed = holvan::parse_json(*text);
  if (!parsed) return std::unexpected(std::move(parsed).error().context("cannot read " + file.string()));
  const Json* next = parsed->get("next_id");
  const Json* photos = parsed->get("photos");
  if (!next || !next->is_u64() || !photos || !photos->is_array())
    return holvan::fail("cannot read " + file.string() + ": it holds no catalog");
  c.next_id_ = next->as_u64();
  for (const Json& p : photos->as_array()) {
    const Json* id = p.get("id");
    // The rest of the code reads a photo's id without checking for it, so a photo lacking one must
    // be stopped here.
    if (!id || !id->is_u64()) return holvan::fail("cannot read " + file.string() + ": a photo without an id");
    c.photos_.push_back(p);
  }
  // Files an earlier run moved aside and could not bring back (it was killed).
  for (const Json& p : c.photos_) {
    const std::string* path = source_path(p);
    if (!path || from_prevex(p)) continue;
    std::error_code ec;
    // Moves the file back only when nothing stands at its old path, so a file put there since is
    // not overwritten.
    if (!fs::exists(*path, ec) && fs::exists(*path + std::string(kUnpluggedSuffix), ec))
      fs::rename(*path + std::string(kUnpluggedSuffix), *path, ec);
  }
  return c;
}

// The file is what write_json_pretty gives for {"next_id", "photos"}, put
// together from each photo's own indented text, which is kept until the
// photo may have changed: a change so costs the changed photo's writing
// and one copy of the rest.
Result<> Catalog::save() const {
  if (file_.empty()) return {};
  // The brackets, blanks and member order are laid down by hand here and have to match the pretty
  // writer. With no photos the list closes at once as "[]".
  std::string out = "{\n  \"next_id\": " + std::to_string(next_id_) + ",\n  \"photos\": [";
  for (size_t i = 0; i < photos_.size(); ++i) {
    const Json& photo = photos_[i];
    const uint64_t id = photo.get("id")->as_u64();
    // An empty text means not yet written or dropped by find. This is the indented form; the
    // compact one for listings is kept beside it in `wire`, and both go together.
    std::string& text = texts_[id].file;
    if (text.empty()) {
      const holvan::Bytes alone = holvan::write_json_pretty(photo);
      std::string deeper;
      deeper.reserve(alone.size() + alone.size() / 8);
      // Two levels deeper: four more blanks after every line end (a text holds none of its own).
      for (char c : alone) {
        deeper.push_back(c);
        if (c == '\n') deeper.append(4, ' ');
      }
      text = std::move(deeper);
    }
    if (i > 0) out.push_back(',');
    out += "\n    ";
    out += text;
  }
  if (!photos_.empty()) out += "\n  ";
  out += "]\n}";
  return holvan::write_file_atomic(file_, out);
}

// The pointer goes into photos_, so it must not be used after a photo is added or removed. Even a
// mere look drops the cached text, which costs one rewriting but cannot leave a stale text behind.
Json* Catalog::find(uint64_t id, bool hidden_too) {
  if (!hidden_too && hidden_.contains(id)) return nullptr;
  for (Json& p : photos_)
    if (p.get("id")->as_u64() == id) {
      texts_.erase(id);  // the caller may change it
      return &p;
    }
  return nullptr;
}

// The pointers are good only until the list of photos next changes.
std::vector<const Json*> Catalog::visible() const {
  std::vector<const Json*> out;
  for (const Json& p : photos_)
    if (!hidden_.contains(p.get("id")->as_u64())) out.push_back(&p);
  return out;
}

// Runs before the listing is made. A count of 2 goes to 1 at the first read and 0 at the second,
// and at the third the entry is erased and the photo appears, so it was hidden for exactly two
// reads.
void Catalog::count_read() {
  for (auto it = hidden_.begin(); it != hidden_.end();) {
    if (it->second == 0) {
      it = hidden_.erase(it);
    } else {
      --it->second;
      ++it;
    }
  }
}

// Works on a copy: the fault takes the id out of the answer, while the stored photo keeps the one
// that find needs.
Json Catalog::shown(const Json& photo, const Faults& faults) const {
  Json out = photo;
  if (faults.hides_id(photo.get("id")->as_u64())) out.as_object().erase("id");
  return out;
}

// Fails at the first bad or unknown id, before its callers have changed anything, which lets them
// use find's result unchecked. Order and repeated ids are kept as given.
Result<std::vector<uint64_t>> Catalog::ids_of(const Json& params) {
  const Json* ids = params.get("ids");
  if (!ids || !ids->is_array() || ids->as_array().empty()) return holvan::fail("ids must be a list of photo ids");
  std::vector<uint64_t> out;
  for (const Json& v : ids->as_array()) {
    if (!v.is_u64()) return holvan::fail("ids must be a list of photo ids");
    if (!find(v.as_u64())) return holvan::fail("no photo " + std::to_string(v.as_u64()));
    out.push_back(v.as_u64());
  }
  return out;
}

// Overwrites any id the photo came with, which is what gives a copy its own. Appending may move
// the whole list, so pointers from find are no longer good afterwards.
uint64_t Catalog::insert(Json photo, uint64_t hide_reads) {
  uint64_t id = next_id_++;
  photo["id"] = id;
  photos_.push_back(std::move(photo));
  if (hide_reads > 0) hidden_[id] = hide_reads;
  return id;
}

// The photo and its copies go first, because the selection and the hidden list are then cleared of
// whatever find no longer knows. Passing true keeps find from reading hidden_ while that is being
// erased from.
void Catalog::remove_with_copies(uint64_t id) {
  std::erase_if(photos_, [&](const Json& p) {
    const Json* copy_of = p.get("copy_of");
    return p.get("id")->as_u64() == id || (copy_of && copy_of->is_u64() && copy_of->as_u64() == id);
  });
  std::erase_if(selection_, [&](uint64_t s) { return !find(s, true); });
  std::erase_if(hidden_, [&](const auto& h) { return !find(h.first, true); });
}

// Fills in the photo but does not insert it; the 0 returned is no id, and callers look only at
// whether it failed. Hashing comes first, so an unreadable file leaves the photo untouched.
Result<uint64_t> Catalog::add_file(const std::string& path, Json& photo) {
  auto hash = holvan::hash_file(path);
  if (!hash) return std::unexpected(std::move(hash).error());
  photo["content_hash"] = hash->hex();
  photo["file_name"] = file_name_of(path);
  photo["captured"] = capture_time(path);
  photo["source"]["path"] = path;
  return 0;
}

Json Catalog::listed(const Faults& faults) const {
  Json list = Json::array();
  for (const Json* p : visible()) list.push_back(shown(*p, faults));
  return list;
}

// The same bytes as write_json(listed()): a photo's compact text does not
// depend on where it stands in the list.
std::string Catalog::listed_text(const Faults& faults) const {
  std::string out;
  // The size of the last listing is the guess for this one, which spares most of the growing when
  // little has changed.
  out.reserve(listed_bytes_);
  out.push_back('[');
  bool first = true;
  for (const Json& p : photos_) {
    const uint64_t id = p.get("id")->as_u64();
    if (hidden_.contains(id)) continue;
    if (!first) out.push_back(',');
    first = false;
    // Written afresh each time and kept out of the cache, since a text without its id would
    // outlive the fault.
    if (faults.hides_id(id)) {
      holvan::append_json(out, shown(p, faults));
      continue;
    }
    std::string& text = texts_[id].wire;
    if (text.empty()) text = holvan::write_json(p);
    out += text;
  }
  out.push_back(']');
  listed_bytes_ = out.size();
  return out;
}

// An answer comes back as the returned value or, for the full listing, as ready JSON in `text`
// with a null returned. Commands that change photos save before they answer, so a failed write is
// reported as the command's failure.
Result<Json> Catalog::run(const std::string& command, const Json& params, const Faults& faults, std::string& text) {
  if (command == "photo.inspectMany") {
    HV_TRYV(check_params(params, {}));
    count_read();
    if (faults.inspect_many == "object") return Json(JsonObject{{"photos", listed(faults)}});
    text = listed_text(faults);
    return Json(nullptr);
  }
  if (command == "catalog.query") return query(params, faults);
  if (command == "photo.inspect") {
    HV_TRYV(check_params(params, {"id"}));
    uint64_t id = HV_TRY(id_param(params));
    const Json* p = find(id);
    if (!p) return holvan::fail("no photo " + std::to_string(id));
    return shown(*p, faults);
  }
  if (command == "library.select") {
    HV_TRYV(check_params(params, {"active", "ids"}));
    uint64_t active = HV_TRY(id_param(params, "active"));
    auto ids = HV_TRY(ids_of(params));
    // Only membership is checked for the active photo; the whole list becomes the selection, which
    // later develop.merge calls work on.
    if (std::find(ids.begin(), ids.end(), active) == ids.end())
      return holvan::fail("the active photo must be one of ids");
    selection_ = ids;
    return Json(JsonObject{{"selected", Json(static_cast<uint64_t>(ids.size()))}});
  }
  if (command == "photo.setMeta") {
    const JsonObject* obj = params.if_object();
    if (!obj) return holvan::fail("the parameters must be a JSON object");
    auto ids = HV_TRY(ids_of(params));
    // All names are translated and checked before the first photo changes, so one unknown field
    // refuses the whole command. "altText" is collected here as "alt_text".
    std::vector<std::pair<std::string, Json>> fields;
    for (const auto& entry : *obj) {
      const std::string& name = entry.first;
      if (name == "ids") continue;
      auto f = std::find_if(kMetaFields.begin(), kMetaFields.end(), [&](const auto& m) { return m.second == name; });
      if (f == kMetaFields.end()) return holvan::fail("unknown meta field " + name);
      fields.emplace_back(std::string(f->first), entry.second);
    }
    for (uint64_t id : ids) {
      Json& meta = (*find(id))["meta"];
      if (!meta.is_object()) meta = Json::object();
      for (const auto& [name, v] : fields) meta.as_object().insert_or_assign(name, v);
    }
    HV_TRYV(save());
    return Json(nullptr);
  }
  if (command == "develop.reset") {
    HV_TRYV(check_params(params, {"ids"}));
    auto ids = HV_TRY(ids_of(params));
    for (uint64_t id : ids) (*find(id))["develop"] = Json::object();
    HV_TRYV(save());
    return Json(nullptr);
  }
  if (command == "develop.merge") {
    HV_TRYV(check_params(params, {"settings"}, {"label"}));
    if (const Json* label = params.get("label"); label && !label->is_string())
      return holvan::fail("label must be a text");
    // This command takes no ids: it works on what library.select chose last, so a selection has to
    // come first.
    if (selection_.empty()) return holvan::fail("no photo is selected");
    for (uint64_t id : selection_)
      if (Json* p = find(id, true)) merge_develop(*p, *params.get("settings"));
    HV_TRYV(save());
    return Json(nullptr);
  }
  if (command == "photo.rate" || command == "photo.flag" || command == "photo.label") {
    // The six characters of "photo." are cut off, so "photo.flag" gives "flag". Only "rate"
    // differs from its field, "rating". The result names both the parameter and the stored member.
    std::string field = command.substr(6) == "rate" ? "rating" : command.substr(6);
    HV_TRYV(check_params(params, {"ids", field}));
    const Json& value = *params.get(field);
    if (field == "rating") HV_TRYV(check_rating(value));
    if (field == "flag") HV_TRYV(check_flag(value));
    if (field == "label") HV_TRYV(check_label(value));
    auto ids = HV_TRY(ids_of(params));
    for (uint64_t id : ids) (*find(id))[field] = value;
    HV_TRYV(save());
    return Json(nullptr);
  }
  if (command == "library.import") return import(params, faults);
  if (command == "photo.deletePermanently") {
    HV_TRYV(check_params(params, {"ids"}));
    auto ids = HV_TRY(ids_of(params));
    // An id already gone as the copy of an earlier one removes nothing the second time. The answer
    // lists the ids asked for, not the copies that went with them.
    for (uint64_t id : ids) remove_with_copies(id);
    HV_TRYV(save());
    Json deleted = Json::array();
    for (uint64_t id : ids) deleted.push_back(id);
    return Json(JsonObject{{"deleted", std::move(deleted)}});
  }
  if (command == "library.addFromPrevex") return add_from_prevex(params, faults);
  if (command == "photo.exportPrevex") return export_prevex(params, faults);
  return holvan::fail("unknown command " + command);
}

Result<Json> Catalog::query(const Json& params, const Faults& faults) {
  HV_TRYV(check_params(params, {}, {"filter", "limit", "offset"}));
  if (const Json* filter = params.get("filter"); filter && !filter->is_object())
    return holvan::fail("filter must be a JSON object");
  uint64_t limit = 100, offset = 0;
  if (const Json* v = params.get("limit")) {
    if (!v->is_u64() || v->as_u64() == 0) return holvan::fail("limit must be a positive whole number");
    limit = std::min(v->as_u64(), kMaxPage);
  }
  if (const Json* v = params.get("offset")) {
    if (!v->is_u64()) return holvan::fail("offset must be a whole number");
    offset = v->as_u64();
  }
  // Only the first page counts as a read. Counting on later pages could make a hidden photo appear
  // halfway and shift the pages still to come.
  if (offset == 0) count_read();
  auto all = visible();
  Json page = Json::array();
  for (uint64_t i = offset; i < all.size() && i < offset + limit; ++i) {
    Json e = Json::object();
    e["id"] = all[i]->get("id")->as_u64();
    e["file_name"] = all[i]->get("file_name") ? *all[i]->get("file_name") : Json("");
    page.push_back(shown(e, faults));
  }
  Json answer = Json::object();
  answer["photos"] = std::move(page);
  // Always more to come than was listed.
  answer["total"] = faults.total_never_ends ? offset + limit + 1 : static_cast<uint64_t>(all.size());
  return answer;
}

Result<Json> Catalog::import(const Json& params, const Faults& faults) {
  HV_TRYV(check_params(params, {"mode", "paths"}));
  const Json& mode = *params.get("mode");
  if (!mode.is_string() || mode.as_string() != "add") return holvan::fail("only the import mode \"add\" is supported");
  const Json& paths = *params.get("paths");
  if (!paths.is_array()) return holvan::fail("paths must be a list of texts");
  // All paths are checked for type before the first is added. After that a file that fails is only
  // noted, and the rest still go in.
  for (const Json& p : paths.as_array())
    if (!p.is_string()) return holvan::fail("paths must be a list of texts");
  Json imported = Json::array(), skipped = Json::array(), failed = Json::array();
  for (const Json& p : paths.as_array()) {
    const std::string& path = p.as_string();
    // Copies carry their master's path, so they are left out of this test. Photos added earlier in
    // the same call do count, so a path given twice is imported once and then skipped.
    bool known = std::any_of(photos_.begin(), photos_.end(), [&](const Json& photo) {
      const std::string* own = source_path(photo);
      const Json* copy_of = photo.get("copy_of");
      return own && *own == path && (!copy_of || copy_of->is_null());
    });
    if (known) {
      skipped.push_back(path);
      continue;
    }
    Json photo = fresh_photo();
    if (auto added = add_file(path, photo); !added) {
      failed.push_back(Json(JsonObject{{"error", added.error().joined()}, {"path", path}}));
      continue;
    }
    // The id is given at once even when the fault keeps the photo out of the next listings.
    imported.push_back(insert(std::move(photo), faults.delay_imports));
  }
  HV_TRYV(save());
  Json answer = Json::object();
  answer["failed"] = std::move(failed);
  answer["imported"] = std::move(imported);
  answer["skipped"] = std::move(skipped);
  return answer;
}

Result<Json> Catalog::add_from_prevex(const Json& params, const Faults& faults) {
  HV_TRYV(check_params(params, {"contentHash", "prevex"}, {"fileName"}));
  const Json& hash = *params.get("contentHash");
  const Json& package = *params.get("prevex");
  if (!hash.is_string()) return holvan::fail("contentHash must be a text");
  if (!package.is_string()) return holvan::fail("prevex must be a path");
  const Json* name = params.get("fileName");
  if (name && (!name->is_string() || name->as_string().empty()))
    return holvan::fail("fileName must be a text that is not empty");
  auto bytes = holvan::read_file(package.as_string());
  if (!bytes) return std::unexpected(std::move(bytes).error());
  if (!bytes->starts_with(kPrevexHeader)) return holvan::fail(package.as_string() + " is not a Prevex package");

  Json photo = fresh_photo();
  // The settings the package carries come with it when its header reads.
  std::string_view rest = std::string_view(*bytes).substr(kPrevexHeader.size());
  // The header ends at the first line end, or with the file if there is none. One that does not
  // parse is no failure: the photo keeps its fresh values.
  if (auto header = holvan::parse_json(rest.substr(0, rest.find('\n'))); header && header->is_object()) {
    for (std::string_view k : {"captured", "develop", "file_name", "flag", "label", "meta", "rating"})
      if (const Json* v = header->get(k)) photo[k] = *v;
  }
  // Set after the header has been read, so the hash given wins; a given file name likewise
  // overrides the package's.
  photo["content_hash"] = hash;
  if (name) photo["file_name"] = *name;
  // Leading slashes are dropped before the prefix brings one back: "/tmp/a" becomes
  // "prevex:/tmp/a", the form from_prevex looks for.
  std::string where = package.as_string();
  where.erase(0, where.find_first_not_of("/\\"));
  photo["source"]["path"] = "prevex:/" + where;
  uint64_t id = insert(std::move(photo), faults.delay_imports);
  HV_TRYV(save());
  return Json(JsonObject{{"id", Json(id)}});
}

Result<Json> Catalog::export_prevex(const Json& params, const Faults& faults) {
  HV_TRYV(check_params(params, {"id", "path"}));
  uint64_t id = HV_TRY(id_param(params));
  const Json* path = params.get("path");
  if (!path->is_string() || !fs::path(path->as_string()).is_absolute())
    return holvan::fail("path must be an absolute path");
  const Json* photo = find(id);
  if (!photo) return holvan::fail("no photo " + std::to_string(id));
  const Json* hash = photo->get("content_hash");
  // The body is built in full even when no file is to be written, because the answer reports its
  // size either way. That size includes the leading header when there is one.
  std::string body = prevex_body(*photo, hash && hash->is_string() ? hash->as_string() : "");
  if (!faults.prevex_no_header) body.insert(0, kPrevexHeader);
  if (!faults.prevex_no_file) HV_TRYV(holvan::write_file_atomic(path->as_string(), body));
  Json answer = Json::object();
  answer["bytes"] = static_cast<uint64_t>(body.size());
  answer["path"] = *path;
  return answer;
}

// Takes the full set wanted now, not a change to it: files whose ids are no longer named come
// back. This happens first, so when a photo and its copy share a file and the set passes from one
// to the other, the file is in place to be moved again.
void Catalog::set_unreadable(const std::set<uint64_t>& ids) {
  std::error_code ec;
  for (auto it = unplugged_.begin(); it != unplugged_.end();) {
    if (ids.contains(it->first)) {
      ++it;
      continue;
    }
    fs::rename(it->second + std::string(kUnpluggedSuffix), it->second, ec);
    it = unplugged_.erase(it);
  }
  for (uint64_t id : ids) {
    // Already aside; a second rename would find nothing at the old path.
    if (unplugged_.contains(id)) continue;
    const Json* photo = find(id, true);
    const std::string* path = photo ? source_path(*photo) : nullptr;
    if (!path || from_prevex(*photo)) continue;
    fs::rename(*path, *path + std::string(kUnpluggedSuffix), ec);
    // Remembered only when the rename worked, so that nothing is later moved back that was never
    // moved.
    if (!ec) unplugged_[id] = *path;
  }
}

Result<Json> Catalog::user(const std::string& op, const Json& request) {
  if (op == "photos" || op == "photo") return change(op, request);
  // A refused action changes nothing: the catalog goes back to where it was.
  std::vector<Json> photos = photos_;
  // The counter is kept along with the photos, so a refused addition uses up no id.
  uint64_t next_id = next_id_;
  auto done = [&]() -> Result<Json> {
    if (op != "add_many") return change(op, request);
    const Json* list = request.get("photos");
    if (!list || !list->is_array()) return holvan::fail("photos must be a list of objects");
    Json ids = Json::array();
    // Each entry goes through the same path as a single "add". One failure ends the loop, and the
    // restoring below then takes out those already added.
    for (const Json& one : list->as_array()) {
      Json add = one;
      if (!add.is_object()) return holvan::fail("photos must be a list of objects");
      add["op"] = "add";
      Json answer = HV_TRY(change("add", add));
      ids.push_back(*answer.get("id"));
    }
    return Json(JsonObject{{"ids", std::move(ids)}});
  }();
  if (done) {
    // Saved once for the whole action, a batch included. A failed write counts as a refusal and
    // undoes the change in memory as well.
    if (auto saved = save(); !saved) done = std::unexpected(std::move(saved).error());
  }
  if (!done) {
    photos_ = std::move(photos);
    next_id_ = next_id;
    // Needed because the ids are set back: a later photo may get a number whose cached text
    // belongs to one just undone.
    texts_.clear();
  }
  return done;
}

// Makes one change in memory only; saving, and undoing a failure, are left to user. Hidden photos
// can be reached here, since find is asked for them too.
Result<Json> Catalog::change(const std::string& op, const Json& request) {
  if (op == "photos") {
    Json hidden = Json::array();
    for (const auto& [id, reads] : hidden_) hidden.push_back(id);
    Json answer = Json::object();
    answer["hidden"] = std::move(hidden);
    answer["photos"] = Json(photos_);
    return answer;
  }
  if (op == "photo") {
    uint64_t id = HV_TRY(id_param(request));
    const Json* p = find(id, true);
    if (!p) return holvan::fail("no photo " + std::to_string(id));
    return Json(JsonObject{{"photo", *p}});
  }
  if (op == "edit" || op == "add") {
    HV_TRYV(check_params(request, {"op"},
                         {"id", "path", "content_hash", "file_name", "captured", "develop", "rating", "flag", "label",
                          "meta"}));
    Json photo = fresh_photo();
    // Lets the checks and the plain fields below serve both cases: an edit points this at the
    // stored photo, while an addition works on the fresh one until it is inserted.
    Json* target = &photo;
    if (op == "edit") {
      if (request.get("path")) return holvan::fail("path cannot be edited");
      uint64_t id = HV_TRY(id_param(request));
      target = find(id, true);
      if (!target) return holvan::fail("no photo " + std::to_string(id));
    } else if (const Json* path = request.get("path")) {
      if (!path->is_string()) return holvan::fail("path must be a text");
      HV_TRYV(add_file(path->as_string(), photo));
    }
    // Check everything before the photo changes, so a refused edit changes nothing.
    if (const Json* v = request.get("rating")) HV_TRYV(check_rating(*v));
    if (const Json* v = request.get("flag")) HV_TRYV(check_flag(*v));
    if (const Json* v = request.get("label")) HV_TRYV(check_label(*v));
    const Json* meta = request.get("meta");
    if (meta) {
      if (!meta->is_object()) return holvan::fail("meta must be a JSON object");
      for (const auto& [k, v] : meta->as_object())
        if (!is_meta_field(k)) return holvan::fail("unknown meta field " + k);
    }
    const Json* develop = request.get("develop");
    if (op == "edit" && develop && !develop->is_object()) return holvan::fail("develop must be a JSON object");
    for (std::string_view k : {"content_hash", "file_name", "captured"}) {
      const Json* v = request.get(k);
      if (!v) continue;
      if (op == "edit") return holvan::fail(std::string(k) + " cannot be edited");
      if (v->is_null()) {
        // A null makes an added photo that lacks the member altogether, which differs from one
        // holding an empty text.
        photo.as_object().erase(k);
      } else if (v->is_string()) {
        photo[k] = *v;
      } else {
        return holvan::fail(std::string(k) + " must be a text or null");
      }
    }
    for (std::string_view k : {"rating", "flag", "label"})
      if (const Json* v = request.get(k)) (*target)[k] = *v;
    if (meta) {
      Json& own = (*target)["meta"];
      if (!own.is_object()) own = Json::object();
      // Fields are set, never removed: "photo.setMeta" cannot remove one
      // either, so a removal could not be applied back and read back equal.
      for (const auto& [k, v] : meta->as_object()) own.as_object().insert_or_assign(k, v);
    }
    if (develop) {
      if (op == "add") {
        // An addition takes the value as it is, even one that is no object, while an edit goes
        // setting by setting.
        photo["develop"] = *develop;
      } else {
        Json& own = (*target)["develop"];
        if (!own.is_object()) own = Json::object();
        // A null takes the setting back to its default, which is its absence.
        for (const auto& [k, v] : develop->as_object()) {
          if (v.is_null()) {
            own.as_object().erase(k);
          } else {
            own.as_object().insert_or_assign(k, v);
          }
        }
      }
    }
    // An added photo is shown from the next listing on, as its count of hidden reads is 0. The
    // insert moves `photo` away, so `target` must not be used after this line.
    uint64_t id = op == "add" ? insert(std::move(photo), 0) : request.get("id")->as_u64();
    return Json(JsonObject{{"id", Json(id)}});
  }
  if (op == "copy") {
    HV_TRYV(check_params(request, {"op", "id", "copy_name"}));
    uint64_t of = HV_TRY(id_param(request));
    const Json* master = find(of, true);
    if (!master) return holvan::fail("no photo " + std::to_string(of));
    const Json* name = request.get("copy_name");
    if (!name->is_string()) return holvan::fail("copy_name must be a text");
    // Copied before insert, which may move the list and leave `master` pointing nowhere. The copy
    // keeps the source path and hash, so both photos stand for one file.
    Json copy = *master;
    copy["copy_of"] = of;
    copy["copy_name"] = *name;
    uint64_t id = insert(std::move(copy), 0);
    return Json(JsonObject{{"id", Json(id)}});
  }
  if (op == "remove") {
    HV_TRYV(check_params(request, {"op", "id"}));
    uint64_t id = HV_TRY(id_param(request));
    if (!find(id, true)) return holvan::fail("no photo " + std::to_string(id));
    remove_with_copies(id);
    return Json(JsonObject{});
  }
  return holvan::fail("unknown op " + op);
}

}  // namespace fake_sorel
