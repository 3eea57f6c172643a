// A node for the media answers: a home with its blob store and previews
// index (started on demand, so "media not started" can be seen first), the
// run's blocking pool, and one project bound to the toy editor, to the
// stand-in catalog or to the stand-in Cadra window (both real processes),
// whose head names one original held in a file of the test's folder.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apps/app_tasks.hpp"
#include "apps/cadra/fake_cadra_process.hpp"
#include "apps/create_project.hpp"
#include "apps/sorel/fake_sorel_process.hpp"
#include "atomic_file.hpp"
#include "blobs/blob_store.hpp"
#include "media/media_files.hpp"
#include "media/media_request.hpp"
#include "node/media_service.hpp"
#include "node/folder_files.hpp"
#include "node/node_ops.hpp"
#include "node/project_folder.hpp"
#include "node_fixture.hpp"

namespace holvan::mediatest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The value of a task, bounded: a task still running after two minutes has
// hung, and the process ends with a line that says which.
template <typename T>
T finish(Runtime& rt, Task<T> task, const char* what = "a media request") {
  auto pending = asio::co_spawn(rt.executor(), std::move(task), asio::use_future);
  if (pending.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not end within two minutes\n", what);
    std::fflush(stderr);
    std::_Exit(1);
  }
  return pending.get();
}

// `text` with every "{NAME}" replaced by its value.
inline std::string filled(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    const std::string slot = "{" + name + "}";
    for (size_t at = text.find(slot); at != std::string::npos; at = text.find(slot, at + value.size()))
      text.replace(at, slot.size(), value);
  }
  return text;
}

enum class Kind { toy, sorel, cadra };

struct MediaWorld {
  Runtime rt{2, 2};
  nodetest::NodeHome home;
  std::shared_ptr<Hub> hub = home.load();
  std::shared_ptr<MediaService> media;
  fs::path dir = home.dir.path() / "files";
  std::shared_ptr<Project> project;

  // The original the head names: its file, bytes and hash.
  fs::path original;
  std::string content;
  std::string hash;
  fs::file_time_type original_time;

  std::unique_ptr<sorel_test::FakeSorelApp> catalog;
  std::unique_ptr<cadra_test::FakeCadraWindow> window;

  explicit MediaWorld(Kind kind, std::string bytes = "the bytes of the original, as the project recorded them",
                      std::string file_name = "take one.raw")
      : original(dir / file_name), content(std::move(bytes)), hash(hash_bytes(std::string_view(content)).hex()) {
    install_app_tasks(*hub, rt.executor(), rt.blocking_pool());
    fs::create_directories(dir);
    EXPECT_TRUE(write_file_atomic(original, content));
    original_time = fs::last_write_time(original);
    switch (kind) {
      case Kind::toy: make_toy(); break;
      case Kind::sorel: make_sorel(); break;
      case Kind::cadra: make_cadra(); break;
    }
  }

  void start_media_service() {
    auto started = start_media(home.home());
    ASSERT_TRUE(started) << started.error().long_form();
    media = *started;
    ASSERT_TRUE(hub->media.set(media));
  }

  Result<Offer> serve(const Json& request) { return finish(rt, serve_media_request(hub, project, request)); }
  // The answer frame as the session writes it.
  std::string answer(const Json& request) { return write_json(finish(rt, answer_media_request(hub, project, request))); }

  // A request for the original (other members from `extra`, an object).
  Json asking(std::string_view role, Json extra = Json::object()) const {
    extra["hash"] = hash;
    extra["op"] = "media";
    extra["role"] = std::string(role);
    return extra;
  }

  // Blobs held in the store.
  ObjectId hold(std::string_view bytes) {
    auto added = media->store->add_bytes(bytes);
    EXPECT_TRUE(added) << added.error().long_form();
    return added->hash;
  }
  bool held(const std::string& text) { return blob_is_complete_now(*media->store, text); }
  void forget(const std::string& text) {
    auto parsed = parse_blob_hash(text);
    ASSERT_TRUE(parsed);
    ASSERT_TRUE(media->store->remove(*parsed));
  }
  void index(const std::string& key, const Offer& offer) { ASSERT_TRUE(record_preview(*media, key, offer)); }
  void clear_index() {
    media->previews.with([](PreviewIndex& index) { index.clear(); });
  }
  void write_locals(const MediaIndex& locals) { ASSERT_TRUE(write_media_index(project->folder, locals)); }
  void write_cadra_media(const std::map<std::string, CadraMedia>& records) {
    ASSERT_TRUE(update_cadra_state(*project, [&](CadraState& s) -> Result<> {
      s.media = records;
      return {};
    }));
  }
  // The original rewritten with other bytes of the same length and its
  // modification time put back: a file hashed by its stamp still reads as
  // the recorded one, as when it is edited after the app answered.
  void edit_original_unseen() {
    std::error_code ec;
    const auto stamp = fs::last_write_time(original, ec);
    ASSERT_FALSE(ec);
    std::string other = content;
    other[0] = 'T';
    ASSERT_TRUE(write_file_atomic(original, other));
    fs::last_write_time(original, stamp, ec);
    ASSERT_FALSE(ec);
  }
  // The original as it was first written, its time too: the apps know a
  // file by its stamp, and a file rewritten as it was is still another.
  void restore_original() {
    if (read_file(original).value_or("") != content) {
      ASSERT_TRUE(write_file_atomic(original, content));
    }
    std::error_code ec;
    fs::last_write_time(original, original_time, ec);
    ASSERT_FALSE(ec);
  }

 private:
  // Bob may ask: his device is a member's.
  static std::map<std::string, Member> teammates() { return {{"bob", Member{Role::editor, {}}}}; }
  void make_toy() {
    auto made = create_project_folder(hub, "Photos", Binding{}, teammates(), "live");
    ASSERT_TRUE(made) << made.error().long_form();
    project = *made;
    const Item develop{"lab.photo", "develop", 1, Json(JsonObject{{"exposure", Json(1)}}),
                       {AssetRef{hash, content.size(), "original"}}};
    nodetest::record_version(*project, *hub, {{"take#develop", develop}}, "a photo");
  }
  void make_sorel() {
    catalog = std::make_unique<sorel_test::FakeSorelApp>(dir);
    catalog->ask(write_json(Json(JsonObject{{"op", Json("add")}, {"path", Json(original.string())}})));
    auto made = create_project_folder(hub, "Photos", Binding{Binding::SorelControl{catalog->control_port()}}, teammates(), "live");
    ASSERT_TRUE(made) << made.error().long_form();
    project = *made;
  }
  void make_cadra() {
    window = std::make_unique<cadra_test::FakeCadraWindow>(dir / "window");
    const Json opened = window->open(dir / "film.cadra");
    const uint64_t sequence = opened.get("sequences")->as_array().at(0).as_u64();
    const Json added = window->ask(Json(JsonObject{{"op", "add_media"}, {"path", original.string()}}));
    const uint64_t item = added.get("item")->as_u64();
    window->add_clip(sequence, Json(JsonObject{{"edit", JsonObject{{"cut", Json::Array{Json(0), Json(8), Json(0)}},
                                                                   {"item", item}}}}));
    auto made = create_project_folder(hub, "Film", Binding{Binding::CadraControl{window->control_port()}}, teammates(), "live");
    ASSERT_TRUE(made) << made.error().long_form();
    project = *made;
  }
};

}  // namespace holvan::mediatest
