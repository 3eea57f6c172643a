// A node home with one project bound to the stand-in Cadra editor run as a
// real process: its window on a control port, or the tool the daemon starts.
// The editor has the project file "film.cadra" open with one sequence (a
// video track and two clips); the project was created over it, so its head
// is "Project started" with those items. Also the app watcher on a manual
// clock, and the few lookups the Cadra tests share.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/app_ops.hpp"
#include "apps/app_watch_fixture.hpp"
#include "apps/app_watcher.hpp"
#include "apps/bring_to_app.hpp"
#include "apps/cadra/cadra_window.hpp"
#include "apps/cadra/fake_cadra_process.hpp"
#include "apps/create_project.hpp"
#include "async_test_util.hpp"
#include "connector_helpers/connector_helpers.hpp"
#include "node/folder_files.hpp"
#include "node_fixture.hpp"
#include "teammates.hpp"
#include "tree.hpp"

namespace holvan::cadra_test {

using holvan::testing::eventually;

enum class Form { control, tool };
inline const char* form_name(Form f) { return f == Form::control ? "ControlPort" : "Tool"; }

// A clip's or track's part key as the binding names it.
inline std::string clip_key(uint64_t sequence, uint64_t clip, std::string_view part = "edit") {
  return "cadra/" + std::to_string(sequence) + "/clip/" + std::to_string(clip) + "#" + std::string(part);
}
inline std::string track_key(uint64_t sequence, uint64_t track, std::string_view part = "edit") {
  return "cadra/" + std::to_string(sequence) + "/track/" + std::to_string(track) + "#" + std::string(part);
}
// A clip edit without footage, cut as the test port's "trim" sets it.
inline Item clip_edit(uint64_t start, uint64_t length, uint64_t source) {
  return Item{"cadra.clip", "edit", 1,
              Json(JsonObject{{"cut", Json(Json::Array{Json(start), Json(length), Json(source)})}}), {}};
}
inline Item clip_grade(Json grade) { return Item{"cadra.grade", "grade", 1, std::move(grade), {}}; }
inline constexpr uint64_t kSecond = 254016000000;

// The items of a version of the project.
inline ItemMap items_in(const Project& project, const ObjectId& v) {
  ItemMap out;
  auto root = version_tree_root(*load_version(*project.store, v));
  if (!root || !*root) return out;
  auto tree = read_tree(*project.store, *root);
  for (const auto& [k, id] : *tree) out.emplace(k, *load_item(*project.store, id));
  return out;
}

struct CadraNode {
  nodetest::NodeHome home;
  fs::path dir = home.dir.path() / "cadra";
  fs::path film = dir / "film.cadra";
  std::shared_ptr<Hub> hub = home.load();
  std::unique_ptr<FakeCadraWindow> window;
  std::unique_ptr<FakeCadraTool> tool;
  std::shared_ptr<Project> project;
  const testkit::Teammate bob = testkit::teammate(2, "bob", "Bob");
  uint64_t sequence = 0, track = 0, clip = 0, second = 0;

  // `start` false: the project is created bound to the toy editor (so it has
  // no head) and then bound to the editor.
  explicit CadraNode(Form form = Form::control, bool start = true) {
    // The window makes the project file; the tool is started on the same
    // state file, which keeps what the window left open.
    window = std::make_unique<FakeCadraWindow>(dir);
    const Json opened = window->open(film);
    sequence = opened.get("sequences")->as_array().at(0).as_u64();
    const Json shown = window->state();
    track = json_pointer(shown, "/sequences/0/tracks/0/id")->as_u64();
    clip = window->add_clip(sequence);
    second = window->add_clip(sequence);
    Binding binding{Binding::CadraControl{window->control_port()}};
    if (form == Form::tool) {
      window->stop();
      window.reset();
      tool = std::make_unique<FakeCadraTool>(dir);
      tool->set_env();
      binding = Binding{Binding::CadraHeadless{FAKE_CADRA_PATH, film.string()}};
    }
    auto created =
        create_project_folder(hub, "P", start ? binding : Binding{}, {{"bob", Member{Role::editor, {}}}}, "live");
    EXPECT_TRUE(created) << created.error().long_form();
    if (!created) return;
    project = *created;
    if (!start) {
      EXPECT_TRUE(set_binding(*project, binding));
    }
  }

  const FakeCadraPort& app() const {
    if (window) return *window;
    return *tool;
  }
  std::vector<Sent> sent() const { return window ? window->sent() : tool->sent(); }
  size_t saves() const { return count_of(sent(), "file.save"); }
  Json state() const { return app().state(); }
  // The part of a clip as the editor holds it (null when it has none).
  Json clip_part(uint64_t id, std::string_view part = "edit") const {
    const Json now = state();
    for (const Json& s : now.get("sequences")->as_array())
      for (const Json& c : s.get("clips")->as_array())
        if (c.get("id")->as_u64() == id) return *c.get(part);
    return Json();
  }

  CadraLink* link() const { return project->cadra_link.value.get(); }
  bool held() const { return link() != nullptr; }
  // Ends the session as a daemon that went away would leave it.
  void drop() {
    std::lock_guard lock(project->cadra_link.mu);
    project->cadra_link.value.reset();
  }

  Result<> frame(const CadraBody& body) { return with_cadra_window(*project, clone_binding(*project), *hub, body); }

  std::optional<ObjectId> head() const { return read_head(*project); }
  std::string message_of(const ObjectId& v) const { return load_version(*project->store, v)->v.body.message; }
  std::vector<std::string> parents_of(const ObjectId& v) const {
    return load_version(*project->store, v)->v.body.parents;
  }
  ItemMap items_of(const ObjectId& v) const { return items_in(*project, v); }
  ItemMap head_items() const { return head() ? items_of(*head()) : ItemMap{}; }
  std::vector<std::string> kept() const {
    auto text = read_file(project->folder / "kept.json");
    if (!text) return {};
    return parse_kept_list(*text).value_or(std::vector<std::string>{"(not a list)"});
  }

  // The recording step as the app watcher runs it; the head file follows.
  Result<std::optional<ObjectId>> record() {
    ProjectHandle handle = *project_handle(*project, *hub);
    auto recorded = binding_op_record_edit(*project, *hub, handle);
    if (recorded && *recorded) {
      EXPECT_TRUE(write_head(*project, handle.head));
    }
    return recorded;
  }
  ItemMap items() {
    auto got = app_op_items(*project, *hub);
    EXPECT_TRUE(got) << got.error().long_form();
    return got ? *got : ItemMap{};
  }

  // Bob's version on `parent` with `changes`.
  ObjectId bobs_version(const ObjectId& parent, const testkit::ItemChanges& changes) const {
    static ManualClock clock{2'000'000'000'000};
    clock.advance(1000);
    return testkit::commit_items(*project->store, project->info, {parent}, changes, bob, clock);
  }
  // A teammate's head arriving, as the sync brings it to the app.
  Result<std::optional<BroughtIn>> bring_in(const ObjectId& version) {
    project->sync.checked_versions.with([&](auto& set) { set.insert(version); });
    auto work = project->work_lock.try_lock();
    EXPECT_TRUE(work);
    if (!work) return fail("the work lock is held");
    auto brought = bring_changes_to_app(*hub, *project, version, *work);
    work->unlock();
    return brought;
  }

  // What the user's "Save" writes: the open project as the window holds it.
  void user_saves(const fs::path& file) const {
    const Json s = state();
    ASSERT_TRUE(write_file_atomic(file, write_json(Json(JsonObject{{"block", *s.get("block")},
                                                                   {"media", *s.get("media")},
                                                                   {"sequences", *s.get("sequences")}}))));
  }
  // Lists a teammate's device in peers.json.
  void add_teammate(std::string_view device = "d-bob") { ASSERT_TRUE(add_peer(*project, device)); }
};

// The app watcher of the node's project on a manual clock, with the real forms.
struct Watch : nodetest::AppWatch {
  explicit Watch(CadraNode& node) : AppWatch(node.project, node.hub) {}
};

inline const std::string kLinkedAgain = "a Cadra window was linked again; brought it to the project";

// An operation that does nothing in the window session.
inline Result<> nothing(CadraLink&, CadraAdapter&) { return {}; }

// The commands among `sent` from `from` on.
inline std::vector<Sent> since(const std::vector<Sent>& sent, size_t from) {
  return std::vector<Sent>(sent.begin() + std::ptrdiff_t(std::min(from, sent.size())), sent.end());
}
inline std::vector<std::string> commands(const std::vector<Sent>& sent) {
  std::vector<std::string> out;
  for (const Sent& s : sent) out.push_back(s.command);
  return out;
}
// The claims among `sent`: "holvan.idBlock" with a block.
inline size_t claims(const std::vector<Sent>& sent) {
  return size_t(std::count_if(sent.begin(), sent.end(), [](const Sent& s) {
    return s.command == "holvan.idBlock" && s.params.get("block");
  }));
}

}  // namespace holvan::cadra_test
