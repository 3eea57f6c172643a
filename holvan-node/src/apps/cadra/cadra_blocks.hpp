// What tells a Cadra window's project file apart: the id block the daemon
// gives the file a window has open. A block is claimed when a window is
// linked and asked for before every later operation; a changed block means
// the window opened another project file. Also here: whether an unlinked
// window shows the project at all, handing the project's footage to a new
// connection, saving the window's project file, and finding Cadra's tool.
// (`file_name_text` is node_ops.hpp's.)
//
// Everything here blocks; the functions that talk to the window run inside
// the window session, under the project's Cadra app lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cadra/cadra.hpp"
#include "node/hub.hpp"
#include "records.hpp"

namespace holvan {

// Id blocks are 1 to this, inclusive.
inline constexpr uint64_t kIdBlockMax = 536870911;
inline constexpr int kIdBlockTries = 64;
inline constexpr std::string_view kNoIdBlocks =
    "this Cadra build cannot share a project yet (no id blocks): update Cadra";

// The block tried for `counter`: the same device, project and counter always
// give the same one; other devices give other sequences.
uint64_t id_block_candidate(std::string_view device, const ObjectId& project, uint64_t counter);

// Claims a block for the window's open project file, starting at the
// counter cadra.json keeps; the counter is stored only with a success.
Result<uint64_t> claim_id_block(Project& project, Hub& hub, CadraConnector& connector);

// The block the window holds now.
Result<uint64_t> window_id_block(CadraConnector& connector);

// Whether the window shows one of the head's sequences (true without a head,
// or when the head names none).
Result<bool> window_shows_project(const Project& project, const std::optional<ObjectId>& head,
                                  CadraConnector& connector);

// Fills the connector's media tables from cadra.json: names and sizes,
// proxies that are on this computer, originals that are. Tables are added
// to, never emptied: a proxy never replaces a known file, an original does.
void load_cadra_media(const Project& project, CadraConnector& connector);

// Asks the window to save its project file. Never fails: a refusal other
// than "no path" (no file yet) is logged. Answers false when the failure
// showed the channel gone, so its holder drops it.
bool save_cadra_project(CadraConnector& connector);

// Where Cadra's command-line tool is: HOLVAN_CADRA_CLI, the first line of
// cadra-cli.path in the project folder when it names a file, the tool beside
// this program, else the bare name.
std::string cadra_cli_path(const std::filesystem::path& project_folder);

// A clip's part key without its part.
inline std::string_view key_stem(std::string_view key) { return key_base(key); }
// The footage a clip item names ("media" of a "cadra.clip" state), or none.
std::optional<std::string> clip_media_name(const Item& item);

}  // namespace holvan
