/*
 * Moves footage between the project's records and a Cadra window, and reports where each file
 * stands. Work that needs the window runs as a callback in the session frame, where the link holds
 * what outlasts one call: parked items, untaken clips and attached proxies. Bringing footage
 * records the window's own edits first, then links files, then offers the waiting items again.
 * Status and fetching start from the head's list of originals, cached per head, and join it with
 * the window's table and the download records. Proxies are made apart from all this, in a tool
 * process started for the one job.
 */
#include "apps/cadra/cadra_footage.hpp"

#include <mutex>
#include <system_error>
#include <utility>

#include "apps/app_ops.hpp"
#include "apps/app_tasks.hpp"
#include "apps/cadra/cadra_blocks.hpp"
#include "apps/cadra/cadra_window.hpp"
#include "node/own_ref.hpp"
#include "connector_helpers/connector_helpers.hpp"
#include "connector_helpers/file_hashes.hpp"
#include "node/media_service.hpp"
#include "node/folder_files.hpp"
#include "node/project_folder.hpp"
#include "project.hpp"
#include "runtime/log.hpp"

namespace holvan {

namespace fs = std::filesystem;

namespace {

bool regular_file(const std::optional<std::string>& path) { return path && file_stamp(*path).has_value(); }

// A window operation with a result, in the session frame.
template <typename R>
Result<R> in_window(Project& project, Hub& hub, const std::function<Result<R>(CadraLink&, CadraAdapter&)>& op) {
  // The frame's callback returns no value, so the result leaves through this optional. A failure
  // in the operation returns at HV_TRYV, before the optional is unwrapped.
  std::optional<R> out;
  HV_TRYV(with_cadra_window(project, clone_binding(project), hub, [&](CadraLink& link, CadraAdapter& adapter) -> Result<> {
    out.emplace(HV_TRY(op(link, adapter)));
    return {};
  }));
  return std::move(*out);
}

Result<> send(CadraConnector& connector, std::string_view method, JsonObject params) {
  HV_TRYV(cadra_window_call(connector, method, Json(std::move(params))));
  return {};
}

// A save that met a closed channel keeps the call's result; the frame then drops the session.
void save(CadraLink& link, CadraAdapter& adapter) {
  // Does nothing for a link without a control port. Only a closed channel sets the flag; a window
  // that merely refuses to save does not.
  if (link.control_port && !save_cadra_project(link.connector)) adapter.channel_lost = true;
}

// Path components, "/" and "\" alike, repeated separators not counting.
std::vector<std::string_view> path_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t at = 0;
  while (at <= path.size()) {
    const size_t cut = path.find_first_of("/\\", at);
    const size_t end = cut == std::string_view::npos ? path.size() : cut;
    // Empty parts are dropped: "Z:\a//b.mov" gives "Z:", "a", "b.mov", the same as "Z:/a/b.mov".
    if (end > at) parts.push_back(path.substr(at, end - at));
    if (cut == std::string_view::npos) break;
    at = cut + 1;
  }
  return parts;
}

}  // namespace

// --- In the window ---------------------------------------------------------

Result<> cadra_relink_original_op(Project& project, const Binding& binding, Hub& hub, std::string_view media_key,
                                  const std::string& path) {
  return with_cadra_window(project, binding, hub, [&](CadraLink& link, CadraAdapter& adapter) -> Result<> {
    // The file holds the verified blob named by its key: reading a gigabyte
    // again to name the relinked item would double the wait for it.
    if (const CadraKeep& keep = cadra_keep(project); keep.hashes)
      if (const std::optional<FileStamp> stamp = file_stamp(path))
        keep.hashes->insert_or_assign(path, HashedFile{*stamp, std::string(media_key)});
    // The window shows another project: our original must not go into its file.
    if (adapter.waiting) return {};
    // Called for the media table it leaves on the connector, which is read next; the items
    // themselves are not used.
    HV_TRYV(cadra_export_items(link.connector));
    const auto& links = link.connector.window_media_info;
    // Footage with source `hashed` is left alone. A key the window does not list gets no request
    // either, and the call still succeeds.
    if (auto it = links.find(std::string(media_key)); it != links.end() && it->second.source != CadraMediaSource::hashed)
      HV_TRYV(send(link.connector, "media.relink",
                   JsonObject{{"force", true}, {"item", it->second.item}, {"path", path}, {"relinkOthers", false}}));
    save(link, adapter);
    return {};
  });
}

// Runs in a fixed order: record the window's edits, link originals or proxies, then send the items
// that were waiting for them. A window showing another project is left untouched and the result
// stays at its defaults.
Result<FootageBrought> cadra_bring_footage_op(Project& project, const Binding& binding, Hub& hub,
                                              const std::map<std::string, CadraMedia>& records) {
  FootageBrought out;
  HV_TRYV(with_cadra_window(project, binding, hub, [&](CadraLink& link, CadraAdapter& adapter) -> Result<> {
    if (adapter.waiting) return {};
    ProjectHandle handle = HV_TRY(project_handle(project, hub));
    // Must come before the requests below, which change what the window shows; otherwise those
    // changes would be mixed with the user's unrecorded edits.
    out.version = HV_TRY(record_app_edit(project, handle, adapter, kEditInCadra));
    if (out.version) {
      // The head is written before it is published, and before the adapter made further down reads
      // it from the project.
      HV_TRYV(write_head(project, handle.head));
      HV_TRYV(publish_own_ref(hub, project));
    }
    // Read again here so that the links visited below are the window's present ones.
    HV_TRYV(cadra_export_items(link.connector));
    // The requests below do not change the entries visited.
    const FootageLinks links = link.connector.window_media_info;
    for (const auto& [key, media] : links) {
      // Only footage the window knows merely by name needs a file; the other two sources already
      // have an original or a proxy.
      if (media.source != CadraMediaSource::by_name) continue;
      auto record = records.find(key);
      if (record == records.end()) continue;
      // An original on this computer wins, and the proxy is tried only without one. With neither,
      // the entry is left for a later call.
      if (regular_file(record->second.original)) {
        HV_TRYV(send(link.connector, "media.relink",
                     JsonObject{{"force", true},
                                {"item", media.item},
                                {"path", *record->second.original},
                                {"relinkOthers", false}}));
        ++out.changed;
      } else if (regular_file(record->second.proxy)) {
        // The link remembers attached items, so repeated calls do not attach the same proxy again
        // or count it as a change.
        if (link.attached_media.contains(media.item)) continue;
        HV_TRYV(send(link.connector, "media.attachProxies",
                     JsonObject{{"force", true}, {"item", media.item}, {"path", *record->second.proxy}}));
        // Noted only after the request succeeded; a failed one returns above and can be tried
        // again.
        link.attached_media.insert(media.item);
        ++out.changed;
      }
    }
    // Needed once per link. The flag is set after the request, so a failure leaves it to be sent
    // next time.
    if (out.changed != 0 && !link.proxies_on) {
      HV_TRYV(send(link.connector, "media.toggleProxies", JsonObject{{"enabled", true}}));
      link.proxies_on = true;
    }
    // The frame's adapter was made before the edit above could move the head, so a new one is
    // built on the head as it is now. It shares the link's parked items and untaken clips, so
    // whatever the window takes is also struck from the session's records.
    CadraAdapter fresh(*project.store, link.connector, link.parked, read_head(project), false, link.block,
                       &cadra_keep(project).head_items, [](std::string_view line) { node_log(line); });
    fresh.untaken = &link.untaken;
    // Parked items go first: the step after it lists the window afresh and so sees what this retry
    // changed.
    out.taken = fresh.retry_parked();
    out.taken += fresh.bring_clips_with_footage();
    // The frame knows only its own adapter, so a loss seen by the new one has to be copied across.
    if (fresh.channel_lost) adapter.channel_lost = true;
    // Saves only if this call altered the window's file; recording a version alone does not, and a
    // lost channel could not answer.
    if ((out.taken != 0 || out.changed != 0) && !adapter.channel_lost) save(link, adapter);
    return {};
  }));
  return out;
}

// --- What the window and its session hold ------------------------------------

Result<std::optional<uint64_t>> cadra_window_block_op(Project& project, Hub& hub) {
  return in_window<std::optional<uint64_t>>(
      project, hub, [](CadraLink& link, CadraAdapter&) -> Result<std::optional<uint64_t>> { return link.block; });
}

Result<std::vector<std::string>> cadra_waiting_keys_op(Project& project, Hub& hub) {
  return in_window<std::vector<std::string>>(project, hub,
                                             [](CadraLink& link, CadraAdapter&) -> Result<std::vector<std::string>> {
                                               std::vector<std::string> keys;
                                               // The parked items are a sorted map, so the keys
                                               // come out in key order.
                                               for (const auto& entry : link.parked) keys.push_back(entry.first);
                                               return keys;
                                             });
}

Result<size_t> cadra_waiting_count_op(Project& project, Hub& hub) {
  return in_window<size_t>(project, hub,
                           [](CadraLink& link, CadraAdapter&) -> Result<size_t> { return link.parked.size(); });
}

Result<FootageLinks> cadra_footage_table_op(Project& project, Hub& hub) {
  return in_window<FootageLinks>(project, hub, [](CadraLink& link, CadraAdapter&) -> Result<FootageLinks> {
    // Exporting first brings the table up to date. A copy is returned because the connector
    // belongs to the session.
    HV_TRYV(cadra_export_items(link.connector));
    return link.connector.window_media_info;
  });
}

// Looks only at what the session remembers, under the app lock and without a window call. Without
// a session the answer is false.
bool has_attached_proxy(Project& project, uint64_t item) {
  std::lock_guard lock(project.cadra_link.mu);
  const auto& link = project.cadra_link.value;
  return link && link->attached_media.contains(item);
}

Result<std::optional<std::string>> cadra_footage_path(Project& project, Hub& hub, std::string_view media_key) {
  return cadra_media_file(project, hub, media_key);
}

// --- Status ------------------------------------------------------------------

Result<FootageList> list_footage(Project& project) {
  const std::optional<ObjectId> head = read_head(project);
  {
    std::lock_guard lock(project.cadra_link.mu);
    const CadraKeep::HeadFootage& kept = cadra_keep(project).head_footage;
    if (kept.list && kept.head == head) return *kept.list;
  }
  // Read outside the app lock: window calls need not wait for the store.
  const auto originals = HV_TRY(list_originals(*project.store, head));
  // In name order, so of several items with one footage the last name stays.
  auto footage = std::make_shared<FootageList>();
  for (const auto& [name, asset] : originals) footage->insert_or_assign(asset.hash, asset);
  std::lock_guard lock(project.cadra_link.mu);
  // The lock was free during the load, so another call may have stored a list meanwhile. Keeping
  // the head beside the list makes an outdated entry miss the check above instead of being
  // answered.
  cadra_keep(project).head_footage = CadraKeep::HeadFootage{head, footage};
  return *footage;
}

double original_mb(uint64_t size) {
  // Whole hundredths of a megabyte, halves away from zero, in integers.
  const uint64_t hundredths = size / 10'000 + (size % 10'000 >= 5'000 ? 1 : 0);
  return double(hundredths) / 100.0;
}

// Each footage item is counted in exactly one of the three totals, so they add up to the size of
// the list. It makes no window call itself: links, records and the `attached` test are handed in.
FootageStates footage_states(const FootageList& footage, const FootageLinks& links, const CadraState& state,
                             const std::function<bool(uint64_t)>& attached, const std::map<std::string, Json>* records) {
  FootageStates out;
  for (const auto& [key, asset] : footage) {
    const auto known = state.media.find(key);
    const CadraMedia* media = known == state.media.end() ? nullptr : &known->second;
    // Stays so for footage the window does not list at all.
    std::string_view shown = "waiting";
    if (auto link = links.find(key); link != links.end()) {
      switch (link->second.source) {
        case CadraMediaSource::hashed: shown = "original"; break;
        case CadraMediaSource::proxy: shown = "proxy"; break;
        case CadraMediaSource::by_name:
          // The window reports such footage by name even with a proxy attached, so the session's
          // memory decides, together with the proxy file still being on disk. If either is lacking
          // it reads "missing", which counts as waiting below.
          shown = media && regular_file(media->proxy) && attached(link->second.item) ? "proxy" : "missing";
          break;
      }
    }
    if (shown == "original")
      ++out.from_original;
    else if (shown == "proxy")
      ++out.from_proxy;
    else
      ++out.waiting;
    // Stays null when there are no records or none for this key.
    Json download;
    if (records)
      if (auto record = records->find(key); record != records->end()) download = record->second;
    out.entries.push_back(Json(JsonObject{{"download", std::move(download)},
                                          {"key", key},
                                          {"name", media ? Json(media->name) : Json()},
                                          {"original_mb", original_mb(asset.size)},
                                          {"shown_from", shown}}));
  }
  return out;
}

Result<Json> footage_media_status(Hub& hub, Project& project) {
  const FootageList footage = HV_TRY(list_footage(project));
  const FootageLinks links = HV_TRY(cadra_footage_table_op(project, hub));
  const CadraState state = read_cadra_state(project);
  std::optional<std::map<std::string, Json>> records;
  // Without a started media service the records stay empty and every download reads null; status
  // itself does not fail.
  if (const auto* media = hub.media.get(); media && *media) records = (*media)->original_fetches.get();
  const std::vector<std::string> waiting_keys = HV_TRY(cadra_waiting_keys_op(project, hub));
  // Built after the window calls have returned, since has_attached_proxy takes the app lock
  // itself.
  FootageStates states = footage_states(
      footage, links, state, [&](uint64_t item) { return has_attached_proxy(project, item); },
      records ? &*records : nullptr);
  const std::optional<uint64_t> block = HV_TRY(cadra_window_block_op(project, hub));
  Json::Array keys;
  for (const std::string& key : waiting_keys) keys.push_back(Json(key));
  // "waiting" counts footage without an original or a proxy in the window, while "items_waiting"
  // names parked item keys, so the two need not agree.
  return Json(JsonObject{{"block", block ? Json(*block) : Json()},
                         {"files", footage.size()},
                         {"from_original", states.from_original},
                         {"from_proxy", states.from_proxy},
                         {"items", Json(std::move(states.entries))},
                         {"items_waiting", Json(std::move(keys))},
                         {"waiting", states.waiting}});
}

// Takes "all", a footage key or the key of any part of a clip, and starts a download for each
// chosen original the window does not show yet. It returns once the workers are started; progress
// is read from the fetch records.
Result<Json> fetch_clip_footage(const std::shared_ptr<Hub>& hub, const std::shared_ptr<Project>& project,
                                std::string_view key) {
  const FootageList footage = HV_TRY(list_footage(*project));
  std::vector<std::string> chosen;
  if (key == "all") {
    for (const auto& entry : footage) chosen.push_back(entry.first);
  } else if (footage.contains(std::string(key))) {
    chosen.emplace_back(key);
  } else {
    // The footage is looked up in the clip's edit part, so any part leads there: "x#color" becomes
    // "x#edit".
    const std::string clip = std::string(key_stem(key)) + "#edit";
    const std::optional<ObjectId> head = read_head(*project);
    if (!head) return fail("no project yet");
    const Version version = HV_TRY(load_version(*project->store, *head));
    const TreeRoot root = HV_TRY(version_tree_root(version));
    const std::optional<ObjectId> id = HV_TRY(tree_lookup(*project->store, root, clip));
    if (!id) return fail("no such clip or footage in the project");
    const Item item = HV_TRY(load_item(*project->store, *id));
    const std::optional<std::string> media = clip_media_name(item);
    // A clip naming footage the head does not list has none to fetch.
    if (!media || !footage.contains(*media)) return fail("that clip has no footage");
    chosen.push_back(*media);
  }

  const FootageLinks links = HV_TRY(cadra_footage_table_op(*project, *hub));
  const auto* service = hub->media.get();
  if (!service || !*service) return fail("media not started");
  const std::shared_ptr<AppTaskEnv> env = app_task_env(*hub);
  // Without a worker, "downloading" would stay for the rest of the run.
  if (!env || !env->spawn_footage_worker) return fail(std::string(kNoFootageWorker));

  Json::Array started;
  for (const std::string& media : chosen) {
    // The window already plays the original. Footage shown from a proxy, or not listed, goes on.
    if (auto link = links.find(media); link != links.end() && link->second.source == CadraMediaSource::hashed) continue;
    const AssetRef& asset = footage.at(media);
    // The check and the mark are made in one step on the records, so a second request finds
    // "downloading" and starts no second worker. A record in any other state is replaced, which
    // lets a fetch be asked for again.
    const bool fresh = (*service)->original_fetches.with([&](std::map<std::string, Json>& records) {
      if (auto record = records.find(media); record != records.end())
        if (const Json* state = record->second.get("state"); state && *state == Json("downloading")) return false;
      records.insert_or_assign(media, Json(JsonObject{{"mb_done", 0.0},
                                                      {"mb_total", double(asset.size) / 1e6},
                                                      {"state", "downloading"}}));
      return true;
    });
    // A download already running is neither started nor listed in the answer.
    if (!fresh) continue;
    started.push_back(Json(media));
    env->spawn_footage_worker(asset, hub, project);
  }
  // Counted before the array is moved into the answer.
  const size_t count = started.size();
  return Json(JsonObject{{"keys", Json(std::move(started))}, {"started", count}});
}

// --- Proxies made by the tool -------------------------------------------------

Result<std::string> make_proxy_headless(const std::string& tool, const std::string& original,
                                        const fs::path& destination, std::chrono::milliseconds job_limit) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return std::unexpected(Error::from_error_code(ec).context("cannot create " + destination.string()));
  // The channel's drop stops the tool and waits for it on every way out.
  AppChannel channel = HV_TRY(cadra_start_mcp(tool, std::nullopt));
  HV_TRYV(cadra_call(channel, "file.newProject", JsonObject{{"name", "proxy"}}));
  HV_TRYV(cadra_call(channel, "file.import", JsonObject{{"paths", Json(Json::Array{Json(original)})}}));
  const Json listed = HV_TRY(cadra_call(channel, "holvan.items", Json::object()));

  std::optional<uint64_t> item;
  // Compared part by part because the tool may write the same path with other separators.
  const std::vector<std::string_view> wanted = path_parts(original);
  if (const Json* media = listed.get("media"); media && media->is_array())
    for (const Json& entry : media->as_array()) {
      const Json* path = entry.get("path");
      if (!path || !path->is_string() || path_parts(path->as_string()) != wanted) continue;
      // The search ends at the first matching path even if its id is unusable, and the call then
      // fails below.
      if (const Json* id = entry.get("item"); id && id->is_u64()) item = id->as_u64();
      break;
    }
  if (!item) return fail("Cadra did not import the original");

  // Only the proxy job may take this long; the other requests keep the channel's limit.
  const auto usual = channel.limits().timeout;
  channel.limits().timeout = job_limit;
  const std::string folder = destination.string();
  // With "wait" the answer comes only when the job is done, hence the longer limit. The result is
  // held unopened so that the usual limit is restored on failure too.
  Result<Json> made = cadra_call(channel, "media.createProxies",
                                 JsonObject{{"attach", false},
                                            {"destination", folder},
                                            {"items", Json(Json::Array{Json(*item)})},
                                            {"preset", "h264_quarter"},
                                            {"wait", true}});
  channel.limits().timeout = usual;
  const Json answer = HV_TRY(std::move(made));
  const Json* output = json_pointer(answer, "/outputs/0/path");
  if (!output || !output->is_string()) return fail("Cadra made no proxy");
  const std::string& path = output->as_string();
  // The proxy goes to teammates: it must be the file the job made in our folder.
  const std::vector<std::string_view> inside = path_parts(folder);
  const std::vector<std::string_view> parts = path_parts(path);
  // Whole parts are compared, not text: for folder "/p/out" the path "/p/out2/a.mp4" fails at
  // "out2", though it begins with the same characters. The path must also be longer than the
  // folder, so the folder itself is refused.
  if (parts.size() <= inside.size() || !std::equal(inside.begin(), inside.end(), parts.begin()))
    return fail("Cadra's proxy job answered a file outside " + folder);
  if (!file_stamp(path)) return fail("Cadra's proxy job left no file at " + path);
  return path;
}

}  // namespace holvan
