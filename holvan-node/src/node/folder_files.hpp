// The small files of a project folder: `head` (the version this device
// stands at), `app.json` (the toy editor's items, indented), `peers.json`
// (teammate devices watched), `names.json` (what their certificates say),
// `kept.json` (versions that kept a window's own state), `cadra.json` (the Cadra
// id-block counter and footage). Each call reads or
// writes the whole file; only app.json's last form is kept (see ToyFile).
// Every write is atomic.
//
// A list file that exists but cannot be read is never overwritten: before a
// change is written over it, it is moved aside as "<name>.broken" and logged.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "node/hub.hpp"
#include "node/media_records.hpp"
#include "records.hpp"
#include "signed_record.hpp"

namespace holvan {

using AppItems = std::map<std::string, Item>;
using PeerNames = std::map<std::string, Json>;

// --- Byte forms.
// app.json: one object of item key -> Item, indented by two spaces, no final line end.
Result<AppItems> parse_items_file(BytesView bytes);
Bytes write_items_file(const AppItems& items);
// The same bytes, written over `before` (the file as this daemon wrote it,
// with its spans): the values of keys not in `changed` are copied from it.
// `changed` maps each key set or removed since to whether `before` held it.
// Gives the new file in `out` and its spans in `spans`. True when `before`
// had its keys and the unchanged entries were copied run by run (its keys
// then need only the changes); false after a walk over every item.
bool write_items_file(const AppItems& items, const ToyFile* before, const std::map<std::string, bool>& changed,
                      std::vector<std::pair<size_t, size_t>>& spans, Bytes& out);
// names.json: one object of device id -> any JSON value; written compact.
Result<PeerNames> parse_names_file(BytesView bytes);
Bytes write_names_file(const PeerNames& names);
// peers.json: one array of texts, read as a set; written compact in ascending order.
Result<std::set<std::string>> parse_peers_file(BytesView bytes);
Bytes write_peers_file(const std::set<std::string>& peers);
// kept.json and the daemon's other lists of texts: file order, repeats kept.
Result<std::vector<std::string>> parse_string_list(BytesView bytes);
Bytes write_string_list(const std::vector<std::string>& list);
// The list in kept.json, or none when the bytes hold no array of texts.
std::optional<std::vector<std::string>> parse_kept_list(Bytes bytes);
// The names.json entry of a teammate's certificate: {account, expires_ms, name}.
Json peer_name_entry(const DeviceClaim& claim);

// Text with the Unicode white space at both ends removed; none when the
// bytes are not UTF-8.
std::optional<std::string_view> trim_utf8_text(std::string_view bytes);

// --- Files of a folder.
// Moves a file that does not read aside as "<name>.broken", so that the next
// write of that name cannot lose what it held; its new path.
Result<std::filesystem::path> move_broken_aside(const std::filesystem::path& path);
// Where a folder that is kept aside goes: "<folder>.broken", or when a file
// or folder holds that, the first free of "<folder>.broken.2", ".broken.3", …
std::filesystem::path free_aside_name(const std::filesystem::path& folder);
// Moves the folder to free_aside_name; its new path.
Result<std::filesystem::path> keep_folder_aside(const std::filesystem::path& folder);
// True for the names free_aside_name gives ("x.broken", "x.broken.2", …).
bool is_kept_aside_name(std::string_view name);

std::optional<ObjectId> read_head_file(const std::filesystem::path& folder);
// The head as it stands on disk: none when there is no `head`; an error when
// it exists but cannot be read or holds no id.
Result<std::optional<ObjectId>> read_head_file_strict(const std::filesystem::path& folder);

// --- Files of a project.
Result<AppItems> read_app_items(const Project& project);
Result<> write_app_items(const Project& project, const AppItems& items);
// app.json through the project's ToyFile (the caller holds the toy editor's
// lock): the file is read whole each time, parsed only when it is not what
// was last read or written here, and `take_app_items` leaves the ToyFile
// unknown until `put_app_items` gives the items back, written when they
// changed or the file's layout is not this daemon's.
// With `folder_synced` false neither the file nor the folder is flushed: the
// file replaced is listed in Project::app_files_unflushed, which the caller's
// next head commit (write_head) saves before anything depends on the new
// file, so that a power cut bringing the old one back, or leaving the new one
// empty, is mended.
Result<AppItems> take_app_items(Project& project);
Result<> put_app_items(Project& project, AppItems items, const std::map<std::string, bool>& changed,
                       bool folder_synced = true);
// None when `head` is missing or does not hold an id.
std::optional<ObjectId> read_head(const Project& project);
// Commits the store's pending objects with the head's saved copy in the
// database (one durable transaction), then writes `head` without a flush of
// its own: a power cut that undoes the file is mended from the database at
// the next open (mend_from_database). None: nothing is done.
Result<> write_head(const Project& project, const std::optional<ObjectId>& head);
// At open, after a power cut: a `head` that is missing, holds zeros or names
// an ancestor of the database's saved copy is written again from it,
// and an app.json that is one of the files replaced since the folder's last
// flush, or is empty or zeros (its unflushed data lost), is written again
// from that head. Gives what was mended, for the log.
std::vector<std::string> mend_from_database(Project& project);
// A file's inode, size and modification time; empty when it cannot be read.
std::string file_identity(const std::filesystem::path& path);
// The end of a bring-in: the head moves to `head`. When the database's note
// names `head` (saved, with the objects and the head the app showed before,
// in the commit before the app changed), only the file is written, without a
// flush: a power cut that undoes it leaves the head behind the note, which
// the next recording step settles as after a kill. Otherwise write_head.
// None: nothing is done.
Result<> write_head_ending_bring_in(const Project& project, const std::optional<ObjectId>& head);
// The note of a bring-in: the version it makes the app show, kept in the
// project database. None when there is none; an error when it holds no id.
Result<std::optional<ObjectId>> read_bring_in_note(const Project& project);
// Before the app changes: one durable commit of the store's pending objects,
// the note naming `version`, the head the app shows until then (`shown`,
// when given) and, for the toy editor, app.json as it stands (listed, so that
// the file a power cut brings back is written again at the next open).
Result<> write_bring_in_note(const Project& project, const ObjectId& version,
                             const std::optional<ObjectId>& shown = std::nullopt);
// Erases the note (its own commit: only for a note that is dropped, not for
// one the head names, which the next head commit ends). Failures are logged.
void remove_bring_in_note(const Project& project);
// The `bringing-in` file an older daemon wrote; missing is fine.
void remove_bring_in_note_file(const Project& project);
// Empty when missing or unreadable.
std::set<std::string> read_peers(const Project& project);
// The same, but a peers.json that exists and does not read is an error naming it.
Result<std::set<std::string>> read_peers_strict(const Project& project);
// True when added, false when listed already (nothing written).
Result<bool> add_peer(Project& project, std::string_view device);
PeerNames read_peer_names(const Project& project);
// Writes the entry when it differs from the stored one; failures are dropped.
void write_peer_name(Project& project, const DeviceClaim& claim);
// Appends a version id to kept.json.
Result<> append_kept_version(Project& project, const ObjectId& version);
std::map<std::string, std::string> teammates_snapshot(const Project& project);

// cadra.json; the empty state when it is missing or does not read.
CadraState read_cadra_state(const Project& project);
// Every change of cadra.json: reads it, lets `change` change the state and
// writes it back, all under `folder_files_lock`, so two writers never lose
// each other's change. Never call it across a request to an app. A file
// that does not read is moved aside first; `change` failing writes nothing.
Result<> update_cadra_state(Project& project, const std::function<Result<>(CadraState&)>& change);

}  // namespace holvan
