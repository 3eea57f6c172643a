/*
 * Keeps the last boot number of each device in the project's `peer_boots` and mirrors it to disk.
 * Noting a boot touches memory only and tells one caller at a time to start the saver. The saver
 * then loops until nothing is unsaved, so boots noted during a write go out with its next pass.
 */
#include "node/teammate_boots.hpp"

#include "atomic_file.hpp"
#include "json.hpp"
#include "peer/device_key.hpp"

namespace holvan {

namespace {

constexpr const char* kBootsFile = "boots.json";
// More devices than a project has teammates; a damaged file stays small.
constexpr size_t kMostDevices = 4096;

}  // namespace

BootNote note_teammate_boot(Project& project, const std::string& device, uint64_t boot) {
  BootNote note;
  project.peer_boots.with([&](TeammateBoots& boots) {
    auto [it, added] = boots.last.try_emplace(device, boot);
    if (!added && it->second == boot) return;
    note.restarted = !added;
    note.first = added;
    it->second = boot;
    boots.unsaved = true;
    // Claimed here and not in the saver, so that two boots noted close together do not both start
    // one. Whoever gets `save` has to run the saver, since only its loop clears `saving`.
    if (!boots.saving) boots.saving = note.save = true;
  });
  return note;
}

void save_teammate_boots(Project& project) {
  for (;;) {
    std::map<std::string, uint64_t> last;
    const bool more = project.peer_boots.with([&](TeammateBoots& boots) {
      if (!boots.unsaved) {
        boots.saving = false;
        return false;
      }
      // Cleared together with taking the copy and before the write: a boot noted during the write
      // sets it again and brings another pass.
      boots.unsaved = false;
      last = boots.last;
      return true;
    });
    if (!more) return;
    (void)write_file_atomic(project.folder / kBootsFile, write_teammate_boots(last));
  }
}

std::map<std::string, uint64_t> read_teammate_boots(const std::filesystem::path& folder) {
  auto bytes = read_file(folder / kBootsFile);
  if (!bytes) return {};
  return parse_teammate_boots(*bytes);
}

Bytes write_teammate_boots(const std::map<std::string, uint64_t>& boots) {
  JsonObject entries;
  for (const auto& [device, boot] : boots) entries.insert_or_assign(device, Json(boot));
  return write_json(Json(std::move(entries)));
}

std::map<std::string, uint64_t> parse_teammate_boots(BytesView bytes) {
  std::map<std::string, uint64_t> out;
  auto value = parse_json(bytes);
  if (!value || !value->is_object()) return out;
  for (const auto& [device, boot] : value->as_object()) {
    if (out.size() >= kMostDevices) break;
    // The key must be the exact text the parsed id prints as, so another spelling of an id is
    // passed over.
    auto id = parse_device_id(device);
    if (id && id->hex() == device && boot.is_u64()) out.emplace(device, boot.as_u64());
  }
  return out;
}

}  // namespace holvan
