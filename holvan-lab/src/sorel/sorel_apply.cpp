/*
 * Writes item states back to the catalog and handles photos and previews for the media code. An
 * item's key becomes a photo id, the photo is inspected, and a writer picked by the item's kind
 * sends the commands. Import, delete and the package calls each end in one command. Rendering runs
 * the tool as its own process instead, and the last lookups use the connector's tables and hash
 * cache without asking the catalog.
 */
#include "sorel/sorel_apply.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "transports/process.hpp"

namespace holvan {

namespace {

Json ids_of(uint64_t id) { return Json(Json::Array{Json(id)}); }

Result<> send(SorelConnector& c, std::string_view command, JsonObject params) {
  HV_TRYV(sorel_call(c.channel, command, Json(std::move(params))));
  return {};
}

Result<> select_photo(SorelConnector& c, uint64_t id) {
  return send(c, "library.select", JsonObject{{"active", id}, {"ids", ids_of(id)}});
}

// Values differ when exactly one side has one, or both have unequal ones (1 and 1.0 differ).
bool differs(const Json& current, const Json& next, std::string_view key) {
  const Json* a = current.get(key);
  const Json* b = next.get(key);
  if (!a || !b) return (a == nullptr) != (b == nullptr);
  return *a != *b;
}

// Fields the state lacks are left out of the request rather than sent empty; the others go out
// under the catalog's name, so "alt_text" becomes "altText".
Result<> apply_meta(SorelConnector& c, uint64_t id, const Json& state) {
  HV_TRYV(select_photo(c, id));
  JsonObject params{{"ids", ids_of(id)}};
  for (const SorelMetaField& field : kSorelMetaFields)
    if (const Json* v = state.get(field.item)) params.insert_or_assign(std::string(field.write), *v);
  return send(c, "photo.setMeta", std::move(params));
}

// A merge keeps settings it does not name, so a reset comes first when the photo has a key the
// state lacks: from {a, b} to {a}, the reset drops b and the merge sets a. The merge request
// carries no id, so the photo must be selected just before it.
Result<> apply_develop(SorelConnector& c, uint64_t id, const Json& current, const Json& state) {
  const Json* now = current.get("develop");
  if (now && *now == state) return {};
  if (now && now->is_object() && state.is_object() && develop_needs_reset(now->as_object(), state.as_object()))
    HV_TRYV(send(c, "develop.reset", JsonObject{{"ids", ids_of(id)}}));
  HV_TRYV(select_photo(c, id));
  return send(c, "develop.merge", JsonObject{{"label", "Holvan"}, {"settings", state}});
}

// A value the state lacks is cleared, not skipped: a photo rated 3 whose state has no rating is
// sent 0, and a missing flag or label is sent as "none". The first failing request ends the run
// with earlier ones applied; applying again inspects afresh and sends what still differs.
Result<> apply_selects(SorelConnector& c, uint64_t id, const Json& current, const Json& state) {
  auto text_or_none = [&](std::string_view key) {
    const Json* v = state.get(key);
    return v && v->is_string() ? v->as_string() : std::string("none");
  };
  if (differs(current, state, "rating")) {
    const Json* rating = state.get("rating");
    uint64_t value = rating && rating->is_u64() ? rating->as_u64() : 0;
    HV_TRYV(send(c, "photo.rate", JsonObject{{"ids", ids_of(id)}, {"rating", value}}));
  }
  if (differs(current, state, "flag"))
    HV_TRYV(send(c, "photo.flag", JsonObject{{"flag", text_or_none("flag")}, {"ids", ids_of(id)}}));
  if (differs(current, state, "label"))
    HV_TRYV(send(c, "photo.label", JsonObject{{"ids", ids_of(id)}, {"label", text_or_none("label")}}));
  return {};
}

}  // namespace

// The kind is checked last, so an item of a foreign kind is refused only after the lookup and the
// inspect, but before anything is written.
Result<> sorel_apply_items(SorelConnector& c, const std::string& key, const Item* item) {
  if (!item) return fail("removing photos through Holvan is not supported yet (key " + key + ")");
  uint64_t id = HV_TRY(sorel_require_photo_id(c, key));
  Json current = HV_TRY(sorel_inspect(c, id));
  if (item->kind == "sorel.meta") return apply_meta(c, id, item->state);
  if (item->kind == "sorel.develop") return apply_develop(c, id, current, item->state);
  if (item->kind == "sorel.selects") return apply_selects(c, id, current, item->state);
  return fail("the Sorel connector does not own kind " + item->kind);
}

// Only top-level keys count, not values: going from {a: 1} to {a: 2, b: 3} needs no reset, as the
// merge overwrites a, while going to {b: 3} does.
bool develop_needs_reset(const JsonObject& current, const JsonObject& next) {
  for (const auto& [key, value] : current)
    if (!next.contains(key)) return true;
  return false;
}

Result<Json> sorel_import_files(SorelConnector& c, const std::vector<std::string>& paths) {
  Json::Array list(paths.begin(), paths.end());
  return sorel_call(c.channel, "library.import", JsonObject{{"mode", "add"}, {"paths", Json(std::move(list))}});
}

Result<> sorel_delete_photo(SorelConnector& c, uint64_t id) {
  return send(c, "photo.deletePermanently", JsonObject{{"ids", ids_of(id)}});
}

Result<Json> sorel_add_from_prevex(SorelConnector& c, std::string_view package, std::string_view content_hash,
                                   std::string_view file_name) {
  JsonObject params{{"contentHash", content_hash}, {"prevex", package}};
  if (!file_name.empty()) params.insert_or_assign("fileName", Json(file_name));
  return sorel_call(c.channel, "library.addFromPrevex", Json(std::move(params)));
}

Result<Json> sorel_export_prevex(SorelConnector& c, std::string_view key, std::string_view path) {
  uint64_t id = HV_TRY(sorel_require_photo_id(c, key));
  return sorel_call(c.channel, "photo.exportPrevex", JsonObject{{"id", id}, {"path", path}});
}

// An output "a/b.jpg" gives "a/b.settings.json"; replace_extension adds the dot that the new
// extension lacks.
std::string preview_settings_path(std::string_view output) {
  std::filesystem::path path(output);
  path.replace_extension("settings.json");
  return path.string();
}

Result<> sorel_render_preview(std::string_view tool, std::string_view input, std::string_view output,
                              std::chrono::milliseconds limit) {
  const std::string settings = preview_settings_path(output);
  {
    std::ofstream file(settings, std::ios::binary | std::ios::trunc);
    // Streams need not set errno, so EIO stands in for 0 and the error never says "success".
    if (!file) return std::unexpected(Error::from_errno(errno ? errno : EIO));
    file << kPreviewSettings;
    // Pushes the buffered bytes out now, so that a full disk shows in the check below and not at
    // the close, where nothing looks.
    file.flush();
    if (!file) {
      // Taken before the close and the unlink, which may overwrite errno.
      int err = errno ? errno : EIO;
      file.close();
      (void)::unlink(settings.c_str());
      return std::unexpected(Error::from_errno(err));
    }
  }
  auto ran = run_to_end({std::string(tool), "render", std::string(input), "-o", std::string(output), "--size", "2560",
                         "--quality", "90", "--settings", settings},
                        StdioChoice{Stdio::null, Stdio::collect, Stdio::collect}, size_t(1) << 20, limit);
  (void)::unlink(settings.c_str());
  if (!ran && is_run_limit(ran.error()))
    return std::unexpected(std::move(ran).error().context("Sorel could not make a preview of " + std::string(input)));
  ProgramRun outcome = HV_TRY(with_start_context(std::move(ran), tool));
  std::error_code ec;
  // Exit code 0 is not enough, the output must exist too. With the error_code overload a failed
  // check counts as a missing file instead of throwing.
  if (outcome.exit_code == 0 && std::filesystem::exists(std::string(output), ec)) return {};
  return fail("Sorel could not make a preview of " + std::string(input) + ": " +
              trim_space(utf8_lossy(outcome.err)));
}

// Several paths may hold the same bytes. Matches are sorted by path so the choice does not hang on
// the cache's own order: with a.jpg rewritten and b.jpg untouched, b.jpg is returned.
std::optional<std::string> sorel_photo_file(const SorelConnector& c, std::string_view hash) {
  if (!c.file_hashes) return std::nullopt;
  std::vector<const std::pair<const std::string, HashedFile>*> candidates;
  for (const auto& entry : *c.file_hashes)
    if (entry.second.hash == hash) candidates.push_back(&entry);
  std::sort(candidates.begin(), candidates.end(), [](auto* a, auto* b) { return a->first < b->first; });
  for (const auto* entry : candidates) {
    // A file rewritten since it was hashed holds other bytes now.
    if (file_stamp(entry->first) == entry->second.stamp) return entry->first;
  }
  return std::nullopt;
}

std::optional<uint64_t> sorel_preview_file_photo_id(const SorelConnector& c, std::string_view name) {
  auto it = c.preview_file_ids.find(std::string(name));
  if (it == c.preview_file_ids.end()) return std::nullopt;
  return it->second;
}

std::optional<uint64_t> sorel_preview_photo_id(const SorelConnector& c, std::string_view name) {
  auto it = c.prevex_ids.find(std::string(name));
  if (it == c.prevex_ids.end()) return std::nullopt;
  return it->second;
}

bool sorel_shows_own_file(const SorelConnector& c, std::string_view name) {
  const std::string n(name);
  const std::string base(name.substr(0, name.find('#')));
  if (!c.photo_ids.contains(base)) return false;
  auto own = c.photo_ids.find(n);
  auto preview = c.preview_file_ids.find(n);
  auto prevex = c.prevex_ids.find(n);
  // An equal id means that the name leads to the preview or package photo itself: own 5 with
  // package 5 gives false, own 5 with package 7 gives true.
  if (own != c.photo_ids.end()) {
    if (preview != c.preview_file_ids.end() && preview->second == own->second) return false;
    if (prevex != c.prevex_ids.end()) return prevex->second != own->second;
    return true;
  }
  // Reached only when the name has a '#' part; otherwise it equals the base and was found above.
  return preview != c.preview_file_ids.end() && prevex != c.prevex_ids.end();
}

bool is_unknown_command(const Error& error) { return error.joined().find("unknown command") != std::string::npos; }

}  // namespace holvan
