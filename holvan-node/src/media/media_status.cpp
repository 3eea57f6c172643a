/*
 * Both answers take a copy of the project's binding first and hand a Cadra project to the footage
 * code, so everything after that test deals with photos. The status answer joins three sources by
 * photo name: the head's originals decide which photos are listed, media.json tells what each is
 * shown from, and the fetch table holds its download. The fetch answer makes its checks, marks the
 * photo in that same table and then starts a worker, whose events replace the mark under the same
 * name. A status asked during a fetch therefore shows its latest state.
 */
#include "media/media_status.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "apps/app_tasks.hpp"
#include "apps/cadra/cadra_footage.hpp"
#include "apps/sorel/sorel_ops.hpp"
#include "media/media_files.hpp"
#include "media/originals.hpp"
#include "node/head_originals.hpp"
#include "records.hpp"

namespace holvan {

namespace {

bool is_cadra(const Binding& binding) {
  return std::holds_alternative<Binding::CadraControl>(binding.value) ||
         std::holds_alternative<Binding::CadraHeadless>(binding.value);
}

bool is_sorel(const Binding& binding) {
  return std::holds_alternative<Binding::SorelControl>(binding.value) ||
         std::holds_alternative<Binding::SorelHeadless>(binding.value);
}

// A null pointer becomes JSON null while an empty text stays a text, so the answer keeps "not
// recorded" apart from "recorded as empty".
Json text_or_null(const std::string* text) { return text ? Json(*text) : Json(); }

}  // namespace

// The type tests come before the text is read, so an entry of another shape counts as not running.
// "ready" and "failed" do too, which lets a finished photo be fetched again.
bool is_downloading(const Json& entry) {
  if (!entry.is_object()) return false;
  const Json* state = entry.get("state");
  return state && state->is_string() && state->as_string() == "downloading";
}

// The originals drive the loop: a media.json record or a fetch whose name is not among them is
// left out.
Json::Array media_status_entries(const std::map<std::string, AssetRef>& originals, const MediaIndex& index,
                                 const std::map<std::string, Json>& fetches) {
  Json::Array entries;
  entries.reserve(originals.size());
  for (const auto& [name, original] : originals) {
    const auto local = index.find(name);
    const bool recorded = local != index.end();
    const auto fetch = fetches.find(name);
    entries.push_back(Json(JsonObject{{"download", fetch != fetches.end() ? fetch->second : Json()},
                                      {"key", name},
                                      {"name", text_or_null(recorded ? &local->second.name : nullptr)},
                                      {"original_mb", original_mb(original.size)},
                                      {"shown_from", text_or_null(recorded ? &local->second.kind : nullptr)}}));
  }
  return entries;
}

Result<Json> media_status(Hub& hub, Project& project) {
  const Binding binding = clone_binding(project);
  if (is_cadra(binding)) return footage_media_status(hub, project);

  const std::shared_ptr<const OriginalsMap> originals = HV_TRY(head_originals(project));
  // For a binding other than Sorel these stay at zero and empty, so the answer has the same fields
  // for each kind of photo project.
  int32_t from_original = 0, from_preview = 0;
  std::vector<std::string> waiting;
  // Only the catalog can say how a photo is shown; the other editors are not asked.
  if (is_sorel(binding))
    HV_TRYV(sorel_op_classify_photos(project, binding, hub, *originals, from_original, from_preview, waiting));

  const MediaIndex index = read_media_index(project.folder);
  std::map<std::string, Json> fetches;
  // Before media has started there is no table, and each item's "download" is null. The entries
  // are built from this local map, not under the table's lock.
  if (const std::shared_ptr<MediaService> media = media_service_or_null(hub)) fetches = media->original_fetches.get();

  return Json(JsonObject{{"from_original", from_original},
                         {"from_preview", from_preview},
                         {"items", Json(media_status_entries(*originals, index, fetches))},
                         {"photos", originals->size()},
                         {"waiting", waiting.size()}});
}

Result<Json> fetch_photo_original(const std::shared_ptr<Hub>& hub, const std::shared_ptr<Project>& project,
                                  std::string_view key, const PhotoWorkerStart& start) {
  const Binding binding = clone_binding(*project);
  if (is_cadra(binding)) return fetch_clip_footage(hub, project, key);

  const std::string name(key_base(key));
  const std::shared_ptr<const OriginalsMap> originals = HV_TRY(head_originals(*project));
  const auto found = originals->find(name);
  if (found == originals->end()) return fail(std::string(kNoSuchPhoto));
  const AssetRef original = found->second;

  // Another binding fails here with its own refusal.
  if (HV_TRY(sorel_op_shows_original(*project, binding, *hub, name))) return Json(JsonObject{{"already_here", true}});

  const std::shared_ptr<MediaService> media = HV_TRY(media_service(*hub));
  PhotoWorkerStart starter = start;
  if (!starter) {
    // The worker needs the run's executor; without one nothing could end a
    // "downloading" entry, so nothing is written.
    const std::shared_ptr<AppTaskEnv> env = app_task_env(*hub);
    if (!env) return fail(std::string(kMediaNotStarted));
    // The worker takes its arguments by value, so its coroutine keeps its own copies and the
    // references given here may end before it first runs.
    starter = [executor = env->executor](const std::string& photo, const AssetRef& asset,
                                         const std::shared_ptr<Hub>& node, const std::shared_ptr<Project>& owner) {
      asio::co_spawn(executor, photo_original_worker(photo, asset, node, owner), asio::detached);
    };
  }

  const bool fresh = media->original_fetches.with([&](std::map<std::string, Json>& fetches) {
    if (auto entry = fetches.find(name); entry != fetches.end() && is_downloading(entry->second)) return false;
    // For an original of 24,500,000 bytes "mb_total" starts at 24.5. The worker's first event
    // replaces this short entry whole.
    fetches.insert_or_assign(name, Json(JsonObject{{"mb_done", 0.0},
                                                   {"mb_total", double(original.size) / 1e6},
                                                   {"state", "downloading"}}));
    return true;
  });
  if (!fresh) return Json(JsonObject{{"already_started", true}});
  // Called after the table's lock is released, because the worker writes to the same table and a
  // starter may run it at once.
  starter(name, original, hub, project);
  return Json(JsonObject{{"mb_total", original_mb(original.size)}, {"started", true}});
}

}  // namespace holvan
