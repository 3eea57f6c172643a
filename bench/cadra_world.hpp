// The Cadra benches' world: footage files of random bytes, the stand-in
// editor's state file with a timeline over them, and the editor's window
// (FAKE_CADRA_PATH, a separate process) with a signed-in home and a project
// bound to it, created as a person creates one.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "apps/app_ops.hpp"
#include "apps/app_steps.hpp"
#include "apps/cadra/cadra_window.hpp"
#include "apps/create_project.hpp"
#include "atomic_file.hpp"
#include "cadra/cadra.hpp"
#include "node/project_folder.hpp"
#include "repo.hpp"
#include "standin_window.hpp"
#include "sync_bench_fixture.hpp"

namespace holvan::cadrabench {

using namespace holvan::syncbench;

struct Footage {
  int files = 0;
  uint64_t bytes = 0;  // of each file
};

struct Timeline {
  int sequences = 0;
  int tracks = 0;  // per sequence, two items each
  int clips = 0;   // per sequence, three items each
  int with_footage_every = 0;  // every nth clip edit names a footage file; 0: none
};

// Footage files of random bytes, so no two hash alike.
inline Result<std::vector<std::string>> write_footage(const fs::path& folder, const Footage& f) {
  fs::create_directories(folder);
  std::vector<std::string> paths;
  std::mt19937_64 rng(42);
  std::string bytes(size_t(f.bytes), '\0');
  for (int i = 0; i < f.files; ++i) {
    for (size_t at = 0; at + 8 <= bytes.size(); at += 8) {
      const uint64_t r = rng();
      std::memcpy(bytes.data() + at, &r, 8);
    }
    const fs::path file = folder / ("shot-" + std::to_string(i) + ".mov");
    HV_TRYV(write_file_atomic(file, bytes));
    paths.push_back(file.string());
  }
  return paths;
}

inline Json fx_param(std::string_view effect, std::string_view param, double value) {
  Json v = Json::object();
  v["value"] = Json(JsonObject{{"Float", Json(value)}});
  Json params = Json::object();
  params[param] = std::move(v);
  Json fx = Json::object();
  fx[effect] = Json(JsonObject{{"params", std::move(params)}});
  return Json(JsonObject{{"fx", std::move(fx)}});
}

// The editor's state file: the footage listed as media, the timeline, no id block yet.
inline Json window_state(const std::vector<std::string>& footage, const Footage& f, const Timeline& t,
                  const fs::path& project_file) {
  uint64_t next = 1;
  Json media = Json::array();
  std::vector<uint64_t> items;
  for (const std::string& path : footage) {
    Json m = Json::object();
    m["item"] = next;
    m["name"] = fs::path(path).filename().string();
    m["path"] = path;
    m["size"] = f.bytes;
    media.push_back(std::move(m));
    items.push_back(next++);
  }
  Json sequences = Json::array();
  size_t named = 0;
  for (int s = 0; s < t.sequences; ++s) {
    Json seq = Json::object();
    seq["id"] = next++;
    seq["name"] = "Reel " + std::to_string(s + 1);
    seq["tracks"] = Json::array();
    std::vector<uint64_t> track_ids;
    for (int k = 0; k < t.tracks; ++k) {
      Json track = Json::object();
      track["id"] = next;
      track_ids.push_back(next++);
      std::string name = k % 2 ? "A" : "V";
      name += std::to_string(k / 2 + 1);
      track["edit"] = Json(JsonObject{{"kind", Json(k % 2 ? "audio" : "video")}, {"name", Json(name)}});
      track["mix"] = Json(JsonObject{{"gain", Json(-0.5 * k)}});
      seq["tracks"].push_back(std::move(track));
    }
    seq["clips"] = Json::array();
    for (int c = 0; c < t.clips; ++c) {
      const uint64_t second = 254016000000;
      Json edit = Json::object();
      edit["cut"] = Json(Json::Array{Json(uint64_t(c) * second), Json(second), Json(uint64_t(c % 7) * second)});
      edit["track"] = track_ids.empty() ? Json(nullptr) : Json(track_ids[size_t(c) % track_ids.size()]);
      if (t.with_footage_every && !items.empty() && c % t.with_footage_every == 0)
        edit["item"] = items[named++ % items.size()];
      Json clip = Json::object();
      clip["id"] = next++;
      clip["edit"] = std::move(edit);
      clip["grade"] = fx_param("ColorCorrect", "exposure", 0.001 * c);
      clip["sound"] = fx_param("Gain", "db", -0.01 * c);
      seq["clips"].push_back(std::move(clip));
    }
    sequences.push_back(std::move(seq));
  }
  Json state = Json::object();
  state["block"] = uint64_t(0);
  state["media"] = std::move(media);
  state["sequences"] = std::move(sequences);
  state["next_id"] = next;
  state["project_file"] = project_file.string();
  state["used_blocks"] = Json::array();
  return state;
}

// The editor's window on its state, a signed-in home and a project bound to
// the window, created (linked and first recorded) as a person creates one.
struct CadraWorld {
  benchkit::StandinWindow window;
  Home home{1, {}};
  std::vector<std::string> footage;
  std::shared_ptr<Hub> hub;
  std::shared_ptr<Project> project;
  std::string failure;

  CadraWorld(const Footage& f, const Timeline& t) {
    if (auto made = make(f, t); !made) failure = made.error().long_form();
  }

  Result<> make(const Footage& f, const Timeline& t) {
    footage = HV_TRY(write_footage(window.dir.path() / "footage", f));
    const fs::path state = window.dir.path() / "state.json";
    HV_TRYV(write_file_atomic(state, write_json(window_state(footage, f, t, window.dir.path() / "Bench.cadra"))));
    window.start({"/usr/bin/env", "FAKE_CADRA_STATE=" + state.string(), FAKE_CADRA_PATH, "--control-port", "0"});
    if (!window.failure.empty()) return fail(window.failure);
    HV_TRYV(home.write_device_files());
    hub = HV_TRY(load_projects(home.dir.path()));
    project = HV_TRY(create_project_folder(hub, "Bench", Binding{Binding::CadraControl{window.control_port}}, {},
                                           "live"));
    if (!read_head(*project)) return fail("creating the project recorded no version");
    return {};
  }

  // One recording pass, as the app watcher runs it; the version it recorded, if any.
  Result<std::optional<ObjectId>> record() {
    ProjectHandle handle = HV_TRY(project_handle(*project, *hub));
    std::optional<ObjectId> recorded = HV_TRY(binding_op_record_edit(*project, *hub, handle));
    if (recorded) HV_TRYV(write_head(*project, handle.head));
    return recorded;
  }

  // The same recording over the bare connector of the held session, with its own cache.
  Result<std::optional<ObjectId>> record_bare(AppStateCache& cache) {
    std::lock_guard lock(project->cadra_link.mu);
    CadraLink* link = project->cadra_link.value.get();
    if (!link) return fail("no window session is held");
    ProjectHandle handle = HV_TRY(project_handle(*project, *hub));
    handle.app_cache = &cache;
    CadraConnectorView bare(link->connector);
    return commit_app_state(handle, bare, "bare");
  }

  CadraKeep& keep() { return cadra_keep(*project); }
};

inline double ms(double seconds) { return seconds * 1e3; }

}  // namespace holvan::cadrabench
