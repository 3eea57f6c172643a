/*
 * Decides which tiles a project may hand to teammates, and builds and reads the answers that name
 * their packed copies. The window sync fills the packed tables; a request is matched against them
 * and then against the tiles named in the history of the project's head. That history is scanned
 * on demand and remembered per version, so later checks read only what is new.
 */
#include "apps/imara/raw_tiles.hpp"

#include <cstdlib>

#include "apps/app_steps.hpp"
#include "imara/packed_objects.hpp"
#include "node/folder_files.hpp"
#include "project.hpp"
#include "tree.hpp"

namespace holvan {

namespace {

bool is_imara_project(const Project& project) { return binding_family(clone_binding(project)) == BindingFamily::imara; }

// Reads the versions of the head's history not read yet.
void scan_history(const Project& project, const ObjectId& head, TileTables::ProjectTiles& tiles) {
  auto history = version_history(*project.store, {head});
  if (!history) return;
  for (const LoadedVersion& v : *history) {
    if (tiles.scanned_versions.contains(v.id)) continue;
    auto root = version_tree_root(v.version);
    if (!root) continue;
    auto tree = read_tree(*project.store, *root);
    // A version whose tree did not read is read again next time.
    if (!tree) continue;
    for (const auto& [key, item_id] : *tree) {
      auto item = load_item(*project.store, item_id);
      if (!item) continue;
      // Hashes are only ever added, so a tile used by an older version still counts after the head
      // stopped using it.
      for (const AssetRef& asset : item->assets) tiles.tile_hashes.insert(asset.hash);
    }
    tiles.scanned_versions.insert(v.id);
  }
}

}  // namespace

// Made on first use and owned by the project, so the sync and the request handlers share one set
// of tables.
TileTables& tile_tables_of(Project& project) {
  if (!project.tile_tables.filled()) project.tile_tables.set(std::make_shared<TileTables>());
  return **project.tile_tables.get();
}

void set_media_service(const std::shared_ptr<Hub>& hub, const std::shared_ptr<Project>& project) {
  // A weak handle: the project does not keep the Hub alive.
  project->hub.set(std::weak_ptr<Hub>(hub));
}

// Only the exact value 1 turns the mode on; "true" or an unset variable leaves packing active.
bool imara_raw_tiles_mode() {
  const char* value = std::getenv("HOLVAN_IMARA_RAW_TILES");
  return value != nullptr && std::string_view(value) == "1";
}

Json serve_tiles_request(Project& project, const Json& request) {
  std::vector<ObjectId> asked;
  if (const Json* hashes = request.get("hashes"); hashes && hashes->is_array()) {
    const auto& list = hashes->as_array();
    // Other texts can name no tile held here.
    for (size_t i = 0; i < list.size() && i < kTilesAskedAtMost; ++i)
      if (list[i].is_string() && is_object_hash(list[i].as_string())) asked.push_back(*parse_object_id(list[i].as_string()));
  }
  return serve_tiles_request(project, asked);
}

Json serve_tiles_request(Project& project, const std::vector<ObjectId>& asked) {
  JsonObject packed;
  if (!imara_raw_tiles_mode()) {
    TileTables& tables = tile_tables_of(project);
    // Works on a copy of the table, since the history check below may read many objects from the
    // store.
    const std::map<std::string, PackedTile> held = tables.packed_tiles.get();
    for (const ObjectId& id : asked) {
      const std::string name = id.hex();
      auto it = held.find(name);
      // Cheap lookups come first and drop unknown and repeated names before the history check,
      // which may have to scan.
      if (it == held.end() || packed.contains(name) || !tile_in_project(project, name)) continue;
      packed.insert_or_assign(name, Json(JsonObject{{"hash", Json(it->second.hash)}, {"size", Json(it->second.size)}}));
    }
  }
  // In raw tiles mode, or when nothing matches, the answer still has a "packed" object, just an
  // empty one.
  return Json(JsonObject{{"packed", Json(std::move(packed))}});
}

// Malformed entries are skipped one by one, so a partly bad answer still yields its good pairs,
// mapped from tile to packed copy. The size is not read.
std::unordered_map<ObjectId, ObjectId, ObjectIdHash> read_packed_tiles(const Json& answer) {
  std::unordered_map<ObjectId, ObjectId, ObjectIdHash> out;
  const Json* packed = answer.get("packed");
  if (!packed || !packed->is_object()) return out;
  for (const auto& [name, entry] : packed->as_object()) {
    const Json* hash = entry.get("hash");
    if (!is_object_hash(name) || !hash || !hash->is_string() || !is_object_hash(hash->as_string())) continue;
    auto tile = parse_object_id(name);
    auto copy = parse_object_id(hash->as_string());
    if (tile && copy) out.insert_or_assign(*tile, *copy);
  }
  return out;
}

bool tile_in_project(Project& project, std::string_view name) {
  if (!is_imara_project(project)) return false;
  const std::optional<ObjectId> head = read_head(project);
  if (!head) return false;
  return tile_tables_of(project).project_tiles.with([&](TileTables::ProjectTiles& tiles) {
    // When the head moves from one scanned version to a new one, only the new one is read. A head
    // whose tree cannot be read is tried again on each call.
    if (!tiles.scanned_versions.contains(*head)) scan_history(project, *head, tiles);
    return tiles.tile_hashes.contains(std::string(name));
  });
}

// Accepts a tile's own name or the hash of its packed copy, which is first turned back into the
// tile name. A name not in the table is checked as it stands.
bool project_has_tile(Project& project, std::string_view name) {
  if (!is_imara_project(project)) return false;
  std::string tile(name);
  tile_tables_of(project).packed_tile_names.with([&](const auto& names) {
    if (auto it = names.find(tile); it != names.end()) tile = it->second;
  });
  return tile_in_project(project, tile);
}

}  // namespace holvan
