// The window's footage: which file each media item plays (its original, a
// file it was relinked to, or an attached proxy), media that this computer
// lacks, and the proxy job of the command-line tool.
#include <algorithm>
#include <system_error>

#include "project.hpp"
#include "proxy_file.hpp"
#include "standin.hpp"

using holvan::Json;
using holvan::JsonObject;
using holvan::Result;

namespace fs = std::filesystem;

namespace fake_cadra {

namespace {

using holvan::standin::check_params;

Result<bool> flag_of(const Json& params, std::string_view name) {
  const Json* v = params.get(name);
  if (!v || !v->is_bool()) return holvan::fail(std::string(name) + " must be true or false");
  return v->as_bool();
}

Result<std::string> text_of(const Json& params, std::string_view name) {
  const Json* v = params.get(name);
  if (!v || !v->is_string()) return holvan::fail(std::string(name) + " must be a text");
  return v->as_string();
}

// The size of the regular file at `path`, or none.
std::optional<uint64_t> file_size_of(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return static_cast<uint64_t>(size);
}

const std::string* path_of(const Json& entry) {
  const Json* p = entry.get("path");
  return p && p->is_string() ? &p->as_string() : nullptr;
}

// Points one media item at `path` (whose size is `size`); the proxy it had goes,
// since the item now plays a file of its own again. Its name stays the window's.
void point_at(Json& entry, const std::string& path, uint64_t size) {
  entry["path"] = path;
  entry["size"] = size;
  if (entry.is_object()) entry.as_object().erase("proxy");
}

}  // namespace

std::string path_as_listed(std::string path, const Faults& faults) {
  if (faults.backslashes) std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

Json* Window::media_item(uint64_t item) {
  for (Json& m : media_.as_array())
    if (const Json* id = m.get("item"); id && id->is_u64() && id->as_u64() == item) return &m;
  return nullptr;
}

// An item with a proxy attached lists the proxy's path, the file it plays,
// with the original's name and size.
Json Window::listed(const Json& entry, const Faults& faults) const {
  Json out = entry;
  if (!out.is_object()) return out;
  if (const Json* proxy = entry.get("proxy")) {
    if (proxy->is_string()) out["path"] = *proxy;
    out.as_object().erase("proxy");
  }
  if (const std::string* path = path_of(out)) out["path"] = path_as_listed(*path, faults);
  return out;
}

Result<Json> Window::relink(const Json& params) {
  HV_TRYV(check_params(params, {"force", "item", "path", "relinkOthers"}));
  const bool force = HV_TRY(flag_of(params, "force"));
  const bool others = HV_TRY(flag_of(params, "relinkOthers"));
  const uint64_t item = HV_TRY(id_of(params, "item"));
  const std::string path = forward_slashes(HV_TRY(text_of(params, "path")));
  Json* entry = media_item(item);
  if (!entry) return holvan::fail("no media item " + std::to_string(item));
  auto size = file_size_of(path);
  if (!size) return holvan::fail("cannot relink to " + path + ": no such file");
  // Without force the editor takes only a file of the size it knew.
  const Json* known = entry->get("size");
  if (!force && known && known->is_u64() && known->as_u64() != *size)
    return holvan::fail(path + " does not match media item " + std::to_string(item));
  point_at(*entry, path, *size);
  Json relinked = Json::array();
  relinked.push_back(item);
  if (others) {
    // The other offline items whose file of the same name is in the new file's folder.
    const std::string folder = path.substr(0, path.size() - last_component(path).size());
    for (Json& m : media_.as_array()) {
      const std::string* old = path_of(m);
      const Json* id = m.get("item");
      if (&m == entry || !old || !id || !id->is_u64() || file_size_of(*old)) continue;
      const std::string candidate = folder + last_component(*old);
      auto found = file_size_of(candidate);
      const Json* was = m.get("size");
      if (!found || (!force && was && was->is_u64() && was->as_u64() != *found)) continue;
      point_at(m, candidate, *found);
      relinked.push_back(*id);
    }
  }
  HV_TRYV(save());
  return Json(JsonObject{{"relinked", std::move(relinked)}});
}

Result<Json> Window::attach_proxies(const Json& params) {
  HV_TRYV(check_params(params, {"force", "item", "path"}));
  HV_TRYV(flag_of(params, "force"));
  const uint64_t item = HV_TRY(id_of(params, "item"));
  const std::string path = forward_slashes(HV_TRY(text_of(params, "path")));
  Json* entry = media_item(item);
  if (!entry) return holvan::fail("no media item " + std::to_string(item));
  if (!file_size_of(path)) return holvan::fail("cannot attach " + path + ": no such file");
  (*entry)["proxy"] = path;
  HV_TRYV(save());
  return Json(JsonObject{{"item", Json(item)}, {"proxy", Json(path)}});
}

Result<Json> Window::toggle_proxies(const Json& params) {
  HV_TRYV(check_params(params, {"enabled"}));
  proxies_on_ = HV_TRY(flag_of(params, "enabled"));
  HV_TRYV(save());
  return Json(JsonObject{{"enabled", Json(proxies_on_)}});
}

// A new project that is never saved: it lives in memory only and goes with
// the process, so the state file keeps the project it held.
Result<Json> Window::new_project(const Json& params) {
  HV_TRYV(check_params(params, {"name"}));
  std::string name = HV_TRY(text_of(params, "name"));
  fresh_project();
  project_file_.reset();
  file_.clear();
  return Json(JsonObject{{"name", Json(std::move(name))}});
}

Result<Json> Window::create_proxies(const Json& params, const Faults& faults) {
  HV_TRYV(check_params(params, {"attach", "destination", "items", "preset", "wait"}));
  const bool attach = HV_TRY(flag_of(params, "attach"));
  if (!HV_TRY(flag_of(params, "wait"))) return holvan::fail("wait must be true: this tool runs no background jobs");
  const std::string preset = HV_TRY(text_of(params, "preset"));
  if (preset != "h264_quarter") return holvan::fail("unknown preset " + preset);
  const std::string destination = HV_TRY(text_of(params, "destination"));
  std::error_code ec;
  if (!fs::is_directory(destination, ec)) return holvan::fail("destination " + destination + " is not a folder");
  const Json::Array* items = params.get("items")->if_array();
  if (!items || items->empty() || !std::all_of(items->begin(), items->end(), [](const Json& v) { return v.is_u64(); }))
    return holvan::fail("items must be a list of media items");
  // Every item is checked before any file is written.
  std::vector<std::pair<uint64_t, std::string>> originals;
  for (const Json& v : *items) {
    const Json* entry = media_item(v.as_u64());
    if (!entry) return holvan::fail("no media item " + std::to_string(v.as_u64()));
    const std::string* path = path_of(*entry);
    if (!path || !file_size_of(*path)) return holvan::fail("media item " + std::to_string(v.as_u64()) + " is offline");
    originals.emplace_back(v.as_u64(), *path);
  }
  fs::path folder(destination);
  if (!folder.has_filename()) folder = folder.parent_path();  // a trailing separator
  Json outputs = Json::array();
  for (const auto& [item, original] : originals) {
    if (faults.proxy_output == "none") continue;
    fs::path out = (faults.proxy_output == "outside" ? folder.parent_path() : folder) / proxy_name(original);
    if (faults.proxy_output == "folder") {
      fs::remove(out, ec);
      fs::create_directories(out, ec);
      if (ec) return holvan::fail("cannot make " + out.string() + ": " + ec.message());
    } else {
      HV_TRYV(write_proxy(original, out, faults.proxy_crash));
      if (attach) (*media_item(item))["proxy"] = out.string();
    }
    outputs.push_back(Json(JsonObject{{"item", Json(item)}, {"path", Json(out.string())}}));
  }
  if (attach) HV_TRYV(save());
  return Json(JsonObject{{"outputs", std::move(outputs)}});
}

// Media as a project made on another computer lists it: the window's path,
// name and size, with no look at the disk, so the file may be missing here.
Result<Json> Window::add_media(const Json& request) {
  const std::string path = forward_slashes(HV_TRY(text_of(request, "path")));
  Json entry = Json::object();
  entry["item"] = next_id_;
  if (const Json* name = request.get("name")) {
    if (!name->is_string()) return holvan::fail("name must be a text");
    entry["name"] = *name;
  } else {
    entry["name"] = last_component(path);
  }
  entry["path"] = path;
  if (request.get("size")) entry["size"] = HV_TRY(id_of(request, "size"));
  media_.push_back(std::move(entry));
  return Json(JsonObject{{"item", Json(next_id_++)}});
}

}  // namespace fake_cadra
