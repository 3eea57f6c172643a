/*
 * Holds one editor project in memory as JSON and takes changes to it from two sides: engine
 * commands through run, and the window user's own edits through user. Both sides work on the same
 * sequences, media and id block. save copies the whole state to the state file, if there is one,
 * and open resumes from it after a restart; the project's own file is written only by file.save
 * and holds less. New ids come from next_id_, which loading and applying push past the ids they
 * meet.
 */
#include "project.hpp"

#include <algorithm>
#include <system_error>

#include "atomic_file.hpp"
#include "standin.hpp"

using holvan::Json;
using holvan::JsonObject;
using holvan::Result;

namespace fs = std::filesystem;

namespace fake_cadra {

// A missing value and one of another type get the same refusal, so callers need no null check of
// their own.
Result<uint64_t> id_of(const Json& request, std::string_view name) {
  const Json* v = request.get(name);
  if (!v || !v->is_u64()) return holvan::fail(std::string(name) + " must be an unsigned integer");
  return v->as_u64();
}

std::string forward_slashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// Splits at "/" only, so a path with backslashes has to pass through forward_slashes first. A path
// that ends in "/" gives an empty name.
std::string last_component(const std::string& path) {
  size_t cut = path.find_last_of('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

namespace {

using holvan::standin::check_params;

// Folds the largest "id" in one list into `seen`, so calls can be chained over several lists.
// Anything but a list, and entries without an unsigned id, leave it unchanged.
uint64_t max_id(const Json& list, uint64_t seen) {
  if (const Json::Array* a = list.if_array())
    for (const Json& e : *a)
      if (const Json* id = e.get("id"); id && id->is_u64()) seen = std::max(seen, id->as_u64());
  return seen;
}

// These sets decide both which parts apply accepts and which ones a new clip or track starts with
// as null.
const std::set<std::string_view> kClipParts{"edit", "grade", "sound"};
const std::set<std::string_view> kTrackParts{"edit", "mix"};

}  // namespace

// The state file is read first, even when a project is named, because next_id_ and the used blocks
// must outlive a switch to another project. A state file that exists but does not parse is an
// error and is not replaced with a fresh project; one that does not exist yet is fine.
Result<Window> Window::open(const fs::path& state_file, const std::optional<std::string>& project, bool demo) {
  Window w;
  w.file_ = state_file;
  bool loaded = false;
  if (!state_file.empty()) {
    std::error_code ec;
    if (fs::exists(state_file, ec)) {
      auto text = HV_TRY(holvan::read_file(state_file));
      auto parsed = holvan::parse_json(text);
      if (!parsed || !parsed->is_object()) return holvan::fail("the state file " + state_file.string() + " does not read");
      const Json& s = *parsed;
      w.load_project(s);
      // load_project has already set next_id_ from the ids it found. The stored value may be
      // higher, when the newest items were deleted, and taking the larger one keeps their ids from
      // being handed out again.
      if (const Json* n = s.get("next_id"); n && n->is_u64()) w.next_id_ = std::max(w.next_id_, n->as_u64());
      if (const Json* used = s.get("used_blocks"); used && used->is_array())
        for (const Json& b : used->as_array())
          if (b.is_u64()) w.used_blocks_.insert(b.as_u64());
      if (const Json* p = s.get("project_file"); p && p->is_string()) w.project_file_ = p->as_string();
      loaded = true;
    }
  }
  if (project) {
    // A restarted tool on the project it had open keeps what it held.
    if (!loaded || w.project_file_ != project) HV_TRYV(w.open_file(*project, std::nullopt));
  } else {
    // The demo keeps any content the state held but has no project file, so file.save refuses.
    if (demo) w.project_file_.reset();
    if (!loaded) w.fresh_project();
  }
  // Writes the state at once, so the file exists and matches memory before the first command.
  HV_TRYV(w.save());
  return w;
}

// Replaces the project's content, with a default for each missing or misshapen member, but only
// ever adds to used_blocks_ and raises next_id_, since these two belong to the editor and not to
// one project.
void Window::load_project(const Json& p) {
  const Json* block = p.get("block");
  block_ = block && block->is_u64() ? block->as_u64() : 0;
  if (block_) used_blocks_.insert(block_);
  const Json* media = p.get("media");
  media_ = media && media->is_array() ? *media : Json::array();
  const Json* proxies = p.get("proxies_on");
  proxies_on_ = proxies && *proxies == Json(true);
  const Json* sequences = p.get("sequences");
  sequences_ = sequences && sequences->is_array() ? *sequences : Json::array();
  // Media, sequences, tracks and clips share one number space, so all the lists are searched. With
  // media item 4, sequence 7, track 8 and clip 12, `seen` ends at 12 and next_id_ becomes at least
  // 13.
  uint64_t seen = max_id(media_, 0);
  for (const Json& m : media_.as_array())
    if (const Json* item = m.get("item"); item && item->is_u64()) seen = std::max(seen, item->as_u64());
  seen = max_id(sequences_, seen);
  for (const Json& s : sequences_.as_array()) {
    if (const Json* t = s.get("tracks")) seen = max_id(*t, seen);
    if (const Json* c = s.get("clips")) seen = max_id(*c, seen);
  }
  next_id_ = std::max(next_id_, seen + 1);
}

// A new project as the editor makes it: one sequence with one video track.
void Window::fresh_project() {
  // Block 0 stands for a project without an id block. The blocks used before stay recorded.
  block_ = 0;
  media_ = Json::array();
  proxies_on_ = false;
  Json track = Json::object();
  track["edit"] = Json(JsonObject{{"kind", Json("video")}, {"name", Json("V1")}});
  // The track takes the number after its sequence: with next_id_ at 5, the sequence is 5, the
  // track 6, and next_id_ moves on to 7.
  track["id"] = next_id_ + 1;
  track["mix"] = Json(JsonObject{{"gain", Json(0.0)}});
  Json seq = Json::object();
  seq["clips"] = Json::array();
  seq["id"] = next_id_;
  seq["name"] = "Sequence " + std::to_string(next_id_);
  seq["tracks"] = Json::array();
  seq["tracks"].push_back(std::move(track));
  next_id_ += 2;
  sequences_ = Json::array();
  sequences_.push_back(std::move(seq));
}

// A path with no file behind it opens as a fresh project, and nothing is written there until
// file.save. Reading and parsing come before any member changes, so a failed open leaves the
// window as it was. Saving the state is left to the caller.
Result<> Window::open_file(const std::string& path, std::optional<uint64_t> block) {
  std::error_code ec;
  if (fs::exists(path, ec)) {
    auto text = HV_TRY(holvan::read_file(path));
    auto parsed = holvan::parse_json(text);
    if (!parsed || !parsed->is_object()) return holvan::fail(path + " is not a project file");
    load_project(*parsed);
  } else {
    fresh_project();
  }
  // A block given by the caller replaces the one from the file. Zero clears it and is not recorded
  // as used.
  if (block) {
    block_ = *block;
    if (block_) used_blocks_.insert(block_);
  }
  project_file_ = path;
  return {};
}

// The form that load_project reads back. It carries no next_id or used blocks, so opening the file
// elsewhere works the ids out from its content.
Json Window::project_json() const {
  Json p = Json::object();
  p["block"] = block_;
  p["media"] = media_;
  p["proxies_on"] = proxies_on_;
  p["sequences"] = sequences_;
  return p;
}

// The project plus what belongs to this editor alone; open reads these extra members back.
Json Window::state() const {
  Json s = project_json();
  s["next_id"] = next_id_;
  s["project_file"] = project_file();
  Json used = Json::array();
  for (uint64_t b : used_blocks_) used.push_back(b);
  s["used_blocks"] = std::move(used);
  return s;
}

Result<> Window::save() const {
  // Without a state file the window lives in memory only, and saving counts as done. new_project
  // relies on this when it clears file_.
  if (file_.empty()) return {};
  return holvan::write_file_atomic(file_, holvan::write_json(state()));
}

// The pointer leads into sequences_, so adding to that array may make it stale; apply looks its
// sequence up again after a push for this reason.
Json* Window::sequence(uint64_t id) {
  for (Json& s : sequences_.as_array())
    if (const Json* sid = s.get("id"); sid && sid->is_u64() && sid->as_u64() == id) return &s;
  return nullptr;
}

// A list that is missing or not an array is made an empty one on the way, so after a null answer
// for an unknown id the caller can push to it directly. Null also means that the sequence itself
// is unknown.
Json* Window::find_in(uint64_t seq, const char* list, uint64_t id) {
  Json* s = sequence(seq);
  if (!s) return nullptr;
  Json& l = (*s)[list];
  if (!l.is_array()) l = Json::array();
  for (Json& e : l.as_array())
    if (const Json* eid = e.get("id"); eid && eid->is_u64() && eid->as_u64() == id) return &e;
  return nullptr;
}

// Nothing is rolled back here, unlike in user, so a handler has to finish its checks before it
// changes a member.
Result<Json> Window::run(const std::string& command, const Json& params, const Faults& faults) {
  if (command == "holvan.items") return items(params, faults);
  if (command == "holvan.apply") return apply(params);
  if (command == "file.import") return import(params, faults);
  if (command == "holvan.idBlock") return id_block(params);
  if (command == "file.save") return file_save(params);
  if (command == "media.relink") return relink(params);
  if (command == "media.attachProxies") return attach_proxies(params);
  if (command == "media.toggleProxies") return toggle_proxies(params);
  if (command == "file.newProject") return new_project(params);
  if (command == "media.createProxies") return create_proxies(params, faults);
  return holvan::fail("unknown command " + command);
}

Result<Json> Window::items(const Json& params, const Faults& faults) {
  HV_TRYV(check_params(params, {}, {"sequence"}));
  Json out = Json::object();
  // A project without a block leaves the member out and does not answer 0.
  if (block_) out["idBlock"] = block_;
  Json media = Json::array();
  for (const Json& m : media_.as_array()) media.push_back(listed(m, faults));
  // Only the first entry of the answer is bent; the window's own media stays whole, because the
  // list holds copies. For item 7 the answer carries "7", -1, 7.0 or no item at all.
  if (!faults.bad_media_item.empty() && !media.as_array().empty()) {
    Json& first = media.as_array().front();
    uint64_t item = first.get("item") && first.get("item")->is_u64() ? first.get("item")->as_u64() : 0;
    if (faults.bad_media_item == "text") first["item"] = std::to_string(item);
    if (faults.bad_media_item == "negative") first["item"] = int64_t{-1};
    if (faults.bad_media_item == "float") first["item"] = static_cast<double>(item);
    if (faults.bad_media_item == "missing") first.as_object().erase("item");
  }
  out["media"] = std::move(media);
  if (const Json* one = params.get("sequence")) {
    if (!one->is_u64()) return holvan::fail("sequence must be an unsigned integer");
    // An unknown sequence is an empty timeline, not a refusal: the binding
    // asks for sequences that a teammate made and this window lacks.
    Json list = Json::array();
    if (Json* s = sequence(one->as_u64())) list.push_back(*s);
    out["sequences"] = std::move(list);
  } else {
    out["sequences"] = sequences_;
  }
  return out;
}

// Creates, updates or removes one clip or track under the id the caller chose. The loop checks all
// parameters before the first change, so a refusal over them leaves the project untouched.
Result<Json> Window::apply(const Json& params) {
  const JsonObject* obj = params.if_object();
  if (!obj) return holvan::fail("the parameters must be a JSON object");
  uint64_t seq = HV_TRY(id_of(params, "sequence"));
  bool clip = params.get("clip") != nullptr;
  bool track = params.get("track") != nullptr;
  // Equal flags mean that both were given or neither was.
  if (clip == track) return holvan::fail("holvan.apply takes one of clip and track");
  const char* kind = clip ? "clip" : "track";
  const char* list = clip ? "clips" : "tracks";
  uint64_t id = HV_TRY(id_of(params, kind));
  const auto& parts = clip ? kClipParts : kTrackParts;
  bool remove = false;
  for (const auto& [name, v] : *obj) {
    if (name == "sequence" || name == kind) continue;
    if (name == "remove") {
      if (v != Json(true)) return holvan::fail("remove must be true");
      remove = true;
    } else if (!parts.contains(name)) {
      return holvan::fail("unexpected parameter " + name);
    } else if (name == "edit" && clip) {
      if (const Json* item = v.get("item"); item && item->is_u64()) {
        // A clip may only play media the window lists. An edit whose item is absent or not an
        // unsigned integer skips this check.
        bool known = std::any_of(media_.as_array().begin(), media_.as_array().end(), [&](const Json& m) {
          return m.get("item") && *m.get("item") == *item;
        });
        if (!known) return holvan::fail("no media item " + std::to_string(item->as_u64()));
      }
    }
  }
  // A removal has exactly three members: the sequence, the clip or track, and "remove". A fourth
  // would have to be a part, since the loop has refused other names.
  if (remove && obj->size() != 3) return holvan::fail("remove takes no parts");
  Json* s = sequence(seq);
  // Removing what is not there succeeds, even in an unknown sequence, so a removal can be
  // repeated.
  if (remove) {
    if (s) {
      Json::Array& l = (*s)[list].as_array();
      std::erase_if(l, [&](const Json& e) { return e.get("id") && *e.get("id") == Json(id); });
    }
    HV_TRYV(save());
    return Json(nullptr);
  }
  if (!s) {
    // A sequence a teammate made: the editor makes it on the first item for it.
    Json fresh = Json::object();
    fresh["clips"] = Json::array();
    fresh["id"] = seq;
    fresh["name"] = "Sequence " + std::to_string(seq);
    fresh["tracks"] = Json::array();
    sequences_.push_back(std::move(fresh));
    s = sequence(seq);
  }
  Json* e = find_in(seq, list, id);
  if (!e) {
    Json fresh = Json::object();
    fresh["id"] = id;
    // Parts the caller did not send stay present as null. On an entry that already exists, they
    // keep their old value.
    for (std::string_view p : parts) fresh[p] = nullptr;
    (*s)[list].push_back(std::move(fresh));
    e = &(*s)[list].as_array().back();
  }
  for (const auto& [name, v] : *obj)
    if (parts.contains(name)) (*e)[name] = v;
  // The ids came from outside, so the counter must pass them: sequence 3 with clip 40 lifts
  // next_id_ to at least 41, and a clip the user adds later cannot take 40.
  next_id_ = std::max(next_id_, std::max(seq, id) + 1);
  HV_TRYV(save());
  return Json(nullptr);
}

Result<Json> Window::import(const Json& params, const Faults& faults) {
  HV_TRYV(check_params(params, {"paths"}));
  const Json::Array* paths = params.get("paths")->if_array();
  if (!paths) return holvan::fail("paths must be a list of texts");
  Json imported = Json::array();
  // The work goes on in copies of the list and the counter, which are put in place after the last
  // path passes. One missing file thus imports nothing and uses up no ids.
  Json media = media_;
  uint64_t next = next_id_;
  for (const Json& p : *paths) {
    if (!p.is_string()) return holvan::fail("paths must be a list of texts");
    std::string path = forward_slashes(p.as_string());
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec || !fs::is_regular_file(path, ec)) return holvan::fail("cannot import " + path + ": no such file");
    // A path already in the list keeps its item, also within one call: with next_id_ at 9, the
    // same new path given twice answers item 9 both times and leaves the counter at 10.
    Json* same = nullptr;
    for (Json& m : media.as_array())
      if (m.get("path") && *m.get("path") == Json(path)) same = &m;
    if (!same) {
      Json m = Json::object();
      m["item"] = next++;
      m["name"] = last_component(path);
      m["path"] = path;
      m["size"] = static_cast<uint64_t>(size);
      media.push_back(std::move(m));
      same = &media.as_array().back();
    }
    imported.push_back(Json(JsonObject{{"item", *same->get("item")}, {"path", Json(path_as_listed(path, faults))}}));
  }
  media_ = std::move(media);
  next_id_ = next;
  HV_TRYV(save());
  return Json(JsonObject{{"imported", std::move(imported)}});
}

// Without "block" this only reads, and answers 0 when the project has none; with it, the block is
// claimed.
Result<Json> Window::id_block(const Json& params) {
  HV_TRYV(check_params(params, {}, {"block"}));
  const Json* want = params.get("block");
  if (!want) return Json(JsonObject{{"block", Json(block_)}});
  if (!want->is_u64() || want->as_u64() == 0 || want->as_u64() > kMaxBlock)
    return holvan::fail("block must be an integer from 1 to " + std::to_string(kMaxBlock));
  uint64_t b = want->as_u64();
  // The block the open file holds may be taken again; any other block this
  // editor ever handed out belongs to another project file.
  if (b != block_ && used_blocks_.contains(b)) return holvan::fail("block " + std::to_string(b) + " already used");
  block_ = b;
  used_blocks_.insert(b);
  HV_TRYV(save());
  return Json(JsonObject{{"block", Json(b)}});
}

// Writes the project's own file, not the state file. Nothing in the window changes, so no save
// follows.
Result<Json> Window::file_save(const Json& params) {
  HV_TRYV(check_params(params, {}));
  if (!project_file_) return holvan::fail("no path: the project was never saved; use Save As");
  HV_TRYV(holvan::write_file_atomic(*project_file_, holvan::write_json(project_json())));
  return Json(JsonObject{{"path", Json(*project_file_)}});
}

// The state file is written inside the same undo: if saving fails, the change is taken back in
// memory too and the caller gets the save's error.
Result<Json> Window::user(const std::string& op, const Json& request) {
  if (op == "state") return Json(JsonObject{{"state", state()}});
  // Each change works on a copy, so a refused one leaves the window as it was.
  Window before = *this;
  auto answer = change(op, request);
  if (answer) {
    if (auto saved = save(); !saved) answer = std::unexpected(saved.error());
  }
  if (!answer) *this = std::move(before);
  return answer;
}

// Leaves saving and undoing to user, so it may fail after a partial change. The order of the
// checks matters: "open" and "add_media" need no sequence, "add" needs one, and the remaining ops
// need an existing clip as well.
Result<Json> Window::change(const std::string& op, const Json& request) {
  if (op == "open") {
    const Json* path = request.get("path");
    if (!path || !path->is_string()) return holvan::fail("open takes a \"path\" text");
    std::optional<uint64_t> block;
    if (request.get("block")) {
      block = HV_TRY(id_of(request, "block"));
      // Zero passes here, though id_block refuses it: it opens the project without a block.
      if (*block > kMaxBlock) return holvan::fail("block must be at most " + std::to_string(kMaxBlock));
    }
    HV_TRYV(open_file(path->as_string(), block));
    Json ids = Json::array();
    for (const Json& s : sequences_.as_array()) ids.push_back(*s.get("id"));
    return Json(JsonObject{{"block", Json(block_)}, {"sequences", std::move(ids)}});
  }
  if (op == "add_media") return add_media(request);
  uint64_t seq = HV_TRY(id_of(request, "sequence"));
  Json* s = sequence(seq);
  if (!s) return holvan::fail("no sequence " + std::to_string(seq));
  if (op == "add") {
    // The number is taken before the edit is checked; on a refusal, user puts the old counter
    // back.
    uint64_t id = next_id_++;
    Json clip = Json::object();
    clip["id"] = id;
    for (std::string_view p : kClipParts) {
      const Json* v = request.get(p);
      clip[p] = v ? *v : Json(nullptr);
    }
    if (!clip["edit"].is_object() && !clip["edit"].is_null()) return holvan::fail("edit must be an object");
    // A clip added without an edit still gets a cut, in the same three-count form that trim asks
    // for.
    if (clip["edit"].is_null()) {
      clip["edit"] = Json::object();
      clip["edit"]["cut"] = Json(Json::Array{Json(0), Json(uint64_t{254016000000}), Json(0)});
    }
    // The track is kept inside the edit and replaces one that the given edit already names.
    if (const Json* track = request.get("track")) clip["edit"]["track"] = *track;
    (*s)["clips"].push_back(std::move(clip));
    return Json(JsonObject{{"id", Json(id)}});
  }
  uint64_t id = HV_TRY(id_of(request, "clip"));
  Json* clip = find_in(seq, "clips", id);
  if (!clip) return holvan::fail("no clip " + std::to_string(id) + " in sequence " + std::to_string(seq));
  if (op == "delete") {
    std::erase_if((*s)["clips"].as_array(), [&](const Json& e) { return e.get("id") && *e.get("id") == Json(id); });
    return Json::object();
  }
  if (op == "trim") {
    const Json* cut = request.get("cut");
    const Json::Array* c = cut ? cut->if_array() : nullptr;
    if (!c || c->size() != 3 || !std::all_of(c->begin(), c->end(), [](const Json& v) { return v.is_u64(); }))
      return holvan::fail("cut must be three tick counts");
    Json& edit = (*clip)["edit"];
    // The edit can be null, for instance when apply made the clip from a grade alone, so it
    // becomes an object before the cut goes in. Other members of an existing edit stay.
    if (!edit.is_object()) edit = Json::object();
    edit["cut"] = *cut;
    return Json::object();
  }
  if (op == "grade") {
    const Json* grade = request.get("grade");
    if (!grade) return holvan::fail("grade takes a \"grade\" value");
    (*clip)["grade"] = *grade;
    return Json::object();
  }
  return holvan::fail("unknown op " + op);
}

}  // namespace fake_cadra
