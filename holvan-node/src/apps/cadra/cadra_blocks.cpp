/*
 * Binds a project to the file a Cadra window has open and readies a new connection for it.
 * Claiming walks a repeatable series of block numbers, offering each to the window until one is
 * accepted, and keeps the winning counter in the stored Cadra state for the next claim. The check
 * for a window without a link compares sequence ids in the head's tree with those the window
 * lists. The media tables come from that same stored state, filtered by what is on disk now.
 */
#include "apps/cadra/cadra_blocks.hpp"


#include <cstdlib>
#include <set>
#include <system_error>

#include "apps/relink.hpp"
#include "atomic_file.hpp"
#include "connector_helpers/connector_helpers.hpp"
#include "node/folder_files.hpp"
#include "runtime/log.hpp"
#include "transports/process.hpp"

namespace holvan {

namespace fs = std::filesystem;

namespace {

Json empty_params() { return Json::object(); }

bool regular_file(const std::string& path) { return file_stamp(path).has_value(); }

}  // namespace

uint64_t id_block_candidate(std::string_view device, const ObjectId& project, uint64_t counter) {
  std::string text = "cadra-id-block:";
  text += device;
  text += ':';
  text += hash_hex(project);
  text += ':';
  text += std::to_string(counter);
  const ObjectId hash = hash_bytes(text);
  uint64_t n = 0;
  // Byte 0 ends up lowest, so the number does not depend on the machine's byte order. Leading
  // bytes 01 02 with the next six zero give 0x0201, or 513.
  for (int i = 7; i >= 0; --i) n = (n << 8) | hash.bytes[size_t(i)];
  // The remainder is 0 to kIdBlockMax - 1, so adding 1 keeps the result in the valid range and
  // never 0: 513 becomes 514.
  return n % kIdBlockMax + 1;
}

Result<uint64_t> claim_id_block(Project& project, Hub& hub, CadraConnector& connector) {
  uint64_t counter = read_cadra_state(project).block_n;
  for (int tries = 0; tries < kIdBlockTries; ++tries, ++counter) {
    // The identity is read afresh each try: a renewed certificate is taken at once.
    const std::string device = hub.identity.certificate()->body.device;
    const uint64_t candidate = id_block_candidate(device, project.id(), counter);
    JsonObject params;
    params.insert_or_assign("block", Json(candidate));
    auto taken = cadra_window_call(connector, "holvan.idBlock", Json(std::move(params)));
    if (taken) {
      // Only the counter changes: footage stored meanwhile stays.
      HV_TRYV(update_cadra_state(project, [&](CadraState& state) -> Result<> {
        // Stores the counter that won, not the one after it, so the next claim offers the same
        // block first and moves on only if the window calls it used.
        state.block_n = counter;
        return {};
      }));
      return candidate;
    }
    const Error& why = taken.error();
    // The one refusal that goes on to the next counter; any other ends the claim with the stored
    // counter unchanged.
    if (why.joined().find("already used") != std::string::npos) continue;
    // A window that stopped answering is no old build: its own failure tells.
    if (why.is(ErrorKind::io)) return std::unexpected(std::move(taken).error());
    return std::unexpected(std::move(taken).error().context(std::string(kNoIdBlocks)));
  }
  return fail("no free id block for this window after " + std::to_string(kIdBlockTries) + " tries");
}

Result<uint64_t> window_id_block(CadraConnector& connector) {
  const Json answer = HV_TRY(cadra_window_call(connector, "holvan.idBlock", empty_params()));
  const Json* block = answer.get("block");
  if (block && block->is_u64()) return block->as_u64();
  return fail(std::string(kNoIdBlocks));
}

Result<bool> window_shows_project(const Project& project, const std::optional<ObjectId>& head,
                                  CadraConnector& connector) {
  if (!head) return true;
  const RelinkHead loaded = HV_TRY(load_relink_head(*project.store, *head));
  std::set<std::string, std::less<>> sequences;
  constexpr std::string_view kPrefix = "cadra/";
  for (const auto& entry : loaded.tree) {
    const std::string_view name = entry.first;
    if (!name.starts_with(kPrefix)) continue;
    const std::string_view rest = name.substr(kPrefix.size());
    // "cadra/12/x" yields "12"; a name with no further slash is taken whole.
    sequences.emplace(rest.substr(0, rest.find('/')));
  }
  if (sequences.empty()) return true;
  const Json answer = HV_TRY(cadra_window_call(connector, "holvan.items", empty_params()));
  const Json* shown = answer.get("sequences");
  if (!shown || !shown->is_array()) return false;
  for (const Json& sequence : shown->as_array()) {
    // Tree names hold ids as text, so the window's number is compared in decimal. One shared
    // sequence is enough.
    const Json* id = sequence.get("id");
    if (id && id->is_u64() && sequences.contains(std::to_string(id->as_u64()))) return true;
  }
  return false;
}

void load_cadra_media(const Project& project, CadraConnector& connector) {
  const CadraState state = read_cadra_state(project);
  for (const auto& [key, media] : state.media) {
    if (!media.name.empty()) connector.media_by_name[{media.name, media.size}] = key;
    if (media.proxy && regular_file(*media.proxy)) {
      connector.proxy_paths[to_windows_path(*media.proxy)] = {key, media.size};
      // Only fills a gap, so a path already known for the key stays; the original below is
      // assigned and wins over the proxy.
      connector.original_files.try_emplace(key, *media.proxy);
    }
    if (media.original && regular_file(*media.original)) connector.original_files[key] = *media.original;
  }
}

bool save_cadra_project(CadraConnector& connector) {
  auto saved = cadra_window_call(connector, "file.save", empty_params());
  if (saved) return true;
  const std::string why = saved.error().joined();
  if (why.find("no path") == std::string::npos) node_log("Cadra did not save its project file: " + why);
  // A refusal still answers true, logged or not, because the window did reply.
  return !saved.error().is(ErrorKind::io);
}

std::string cadra_cli_path(const fs::path& project_folder) {
  // Taken as given, without checking that the file exists, unlike the two places tried next.
  if (const char* given = std::getenv("HOLVAN_CADRA_CLI"); given && *given && is_utf8(given)) return given;
  if (auto bytes = read_file(project_folder / "cadra-cli.path")) {
    std::string_view text = *bytes;
    text = text.substr(0, text.find('\n'));
    if (text.ends_with('\r')) text.remove_suffix(1);
    if (auto line = trim_utf8_text(text); line && !line->empty() && regular_file(std::string(*line)))
      return std::string(*line);
  }
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path beside = self.parent_path() / "cadrakit-cli.exe";
    if (regular_file(beside.string())) return beside.string();
  }
  return "cadrakit-cli.exe";
}

std::optional<std::string> clip_media_name(const Item& item) {
  if (item.kind != "cadra.clip") return std::nullopt;
  const Json* media = item.state.get("media");
  if (!media || !media->is_string()) return std::nullopt;
  return media->as_string();
}

}  // namespace holvan
