// Media in the apps between two real daemons: A holds the originals, B's
// media worker brings what B's app lacks, and B's API starts fetches of
// originals. Every flow runs directly and through the relay.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "object_id.hpp"
#include "media/two_daemons.hpp"
#include "random_bytes.hpp"

using namespace holvan;
using e2e::PhotoFile;
using e2e::Teammate;
namespace fs = std::filesystem;

namespace {

// The catalog photo whose source is `path`, if any.
std::optional<Json> photo_from(const std::vector<Json>& photos, const std::string& path) {
  for (const Json& p : photos)
    if (const Json* source = p.get("source"); source && e2e::text_at(*source, "path") == path) return p;
  return std::nullopt;
}
bool number_is(const Json& object, std::string_view key, uint64_t n) {
  const Json* v = object.get(key);
  return v && v->is_u64() && v->as_u64() == n;
}
bool flag_is(const Json& object, std::string_view key, bool b) {
  const Json* v = object.get(key);
  return v && v->is_bool() && v->as_bool() == b;
}
// The window has a clip whose media item plays the file at `path`: the
// item's proxy when one is attached, else its own file.
bool window_clip_plays(const cadra_test::FakeCadraWindow& window, const std::string& path) {
  const Json state = window.state();
  const Json* media = state.get("media");
  const Json* sequences = state.get("sequences");
  if (!media || !media->is_array() || !sequences || !sequences->is_array()) return false;
  for (const Json& m : media->as_array()) {
    if (e2e::text_at(m, m.get("proxy") ? "proxy" : "path") != path) continue;
    for (const Json& sequence : sequences->as_array())
      for (const Json& clip : sequence.get("clips")->as_array()) {
        const Json* edit = clip.get("edit");
        if (edit && edit->is_object() && edit->get("item") && *edit->get("item") == *m.get("item")) return true;
      }
  }
  return false;
}
std::string hash_of(const std::string& bytes) { return hash_bytes(std::string_view(bytes)).hex(); }

class MediaApps : public e2e::TwoDaemons {
 protected:
  Json media_answer(Teammate& t) {
    return api_result(t, Json(JsonObject{{"op", Json("media")}, {"project", Json(project_)}}));
  }
  Json fetch_original(Teammate& t, const std::string& key) {
    return api(t, Json(JsonObject{{"key", Json(key)}, {"op", Json("fetch-original")}, {"project", Json(project_)}}));
  }
  // B's media.json entry of the photo, once it names a file of `kind`.
  std::optional<Local> b_entry(const std::string& name, const std::string& kind) {
    std::optional<Local> found;
    testchild::wait_until(
        [&] {
          const MediaIndex index = read_media_index(project_folder(b_, project_));
          auto it = index.find(name);
          if (it == index.end() || it->second.kind != kind) return false;
          found = it->second;
          return true;
        },
        kLimit);
    return found;
  }
  // A's previews index entry, once it holds `key`.
  std::optional<Offer> a_preview(const std::string& key) {
    std::optional<Offer> found;
    testchild::wait_until(
        [&] {
          const PreviewIndex index = read_previews(a_);
          if (!index.contains(key)) return false;
          found = index.at(key);
          return true;
        },
        kLimit);
    return found;
  }
  // The "media" answer's entry of a photo or footage.
  static std::optional<Json> item_of(const Json& answer, const std::string& key) {
    const Json* items = answer.get("items");
    if (!items || !items->is_array()) return std::nullopt;
    for (const Json& item : items->as_array())
      if (e2e::text_at(item, "key") == key) return item;
    return std::nullopt;
  }
  std::string b_media_json() const {
    return read_file(project_folder(b_, project_) / "media.json").value_or("(no media.json)");
  }
};

// The shared project itself: an edit made in A's catalog reaches B's
// catalog, which holds the same photo file.
TEST_P(MediaApps, AnEditInOneCatalogReachesTheOther) {
  sign_in_both();
  if (HasFatalFailure()) return;
  share_sorel({{"IMG_0001.raw", testkit::random_bytes(200'000, 1), true}});
  if (HasFatalFailure()) return;
  const std::string before = head(a_);

  a_sorel_->ask(R"({"op":"edit","id":1,"rating":4})");
  ASSERT_TRUE(wait_event(a_, "saved", [](const Json&) { return true; })) << log(a_);
  ASSERT_TRUE(testchild::wait_until(
      [&] {
        const std::vector<Json> photos = catalog_photos(*b_sorel_);
        return photos.size() == 1 && photos[0].get("rating") && *photos[0].get("rating") == Json(4);
      },
      kLimit))
      << log(b_);
  EXPECT_NE(head(a_), before);
  EXPECT_TRUE(heads_agree()) << log(b_);
  expect_path_taken();
}

// A holds the photos' originals; B's catalog holds the first one's file
// too. B's media worker brings the second as a Prevex package; once A's
// catalog no longer exports Prevex packages, a third photo comes as a JPEG.
// A makes the first photo's preview ahead, though B never asks for it. Then
// B's API fetches the second photo's original into B's catalog.
TEST_P(MediaApps, PreviewsComeFromATeammateAndAnOriginalOnRequest) {
  const std::string own = testkit::random_bytes(200'000, 1), shared = testkit::random_bytes(200'000, 2),
                    later = testkit::random_bytes(200'000, 3);
  const std::string own_hash = hash_of(own), shared_hash = hash_of(shared), later_hash = hash_of(later);
  sign_in_both({"HOLVAN_SOREL_CLI=" + std::string(FAKE_SOREL_PATH)});
  if (HasFatalFailure()) return;
  share_sorel({{"IMG_0000.raw", own, true}, {"IMG_0001.raw", shared, false}});
  if (HasFatalFailure()) return;

  // 1. A Prevex package of IMG_0001 in B's media folder, media.json and catalog.
  const std::optional<Local> prevex = b_entry(shared_hash, "prevex");
  ASSERT_TRUE(prevex) << b_media_json() << "\n" << log(b_);
  EXPECT_EQ(fs::path(prevex->path).parent_path(), media_subfolder(b_, "previews"));
  EXPECT_EQ(fs::path(prevex->path).extension(), ".rvpk");
  EXPECT_TRUE(read_file(prevex->path).value_or("").starts_with("RVPK1\n"));
  EXPECT_EQ(prevex->name, "IMG_0001.raw");
  EXPECT_EQ(prevex->original.hash, shared_hash);
  EXPECT_TRUE(prevex->preview_rvpk);
  ASSERT_TRUE(prevex->preview);
  ASSERT_TRUE(testchild::wait_until([&] { return catalog_photos(*b_sorel_).size() == 2; }, kLimit)) << log(b_);
  std::optional<Json> from_package;
  for (const Json& p : catalog_photos(*b_sorel_))
    if (e2e::text_at(p, "content_hash") == shared_hash &&
        e2e::text_at(*p.get("source"), "path").starts_with("prevex:/"))
      from_package = p;
  ASSERT_TRUE(from_package) << write_json(Json(catalog_photos(*b_sorel_)));
  // A kept what it made under the package's key and offered it.
  const std::optional<Offer> made = a_preview("rvpk:" + shared_hash);
  ASSERT_TRUE(made) << log(a_);
  EXPECT_EQ(made->hash, *prevex->preview);

  // B's events: the photo came in a pass that ended with nothing waiting.
  const auto came = wait_event(b_, "media", [](const Json& e) { return e2e::text_at(e, "photo") == "IMG_0001.raw"; });
  ASSERT_TRUE(came) << log(b_);
  EXPECT_TRUE(number_is(*came, "photos_ready", 1) && number_is(*came, "photos_waiting", 0)) << write_json(*came);
  EXPECT_TRUE(came->get("mb_done") && came->get("mb_done")->is_f64()) << write_json(*came);
  EXPECT_TRUE(came->get("ms") && came->get("ms")->is_u64()) << write_json(*came);
  const auto ended = wait_event(b_, "media", [](const Json& e) { return flag_is(e, "done", true); });
  ASSERT_TRUE(ended) << log(b_);
  EXPECT_TRUE(number_is(*ended, "photos_ready", 1) && number_is(*ended, "photos_waiting", 0)) << write_json(*ended);
  EXPECT_TRUE(events(b_, "media").size() >= 3) << "start, photo and end events\n" << log(b_);

  // 2. Made ahead on A: the photo B's catalog already shows, which B never asks for.
  EXPECT_TRUE(a_preview("rvpk:" + own_hash)) << log(a_);
  EXPECT_EQ(log(a_).find("previews are not made ahead on this device"), std::string::npos) << log(a_);

  // 3. A's catalog stops exporting Prevex packages, and a new photo comes as a JPEG.
  a_sorel_->ask(R"({"op":"faults","set":{"unknown":["photo.exportPrevex"]}})");
  ASSERT_TRUE(write_file_atomic(photo_path("IMG_0002.raw"), later));
  add_photo(*a_sorel_, photo_path("IMG_0002.raw"));
  const std::optional<Local> jpeg = b_entry(later_hash, "preview");
  ASSERT_TRUE(jpeg) << b_media_json() << "\n" << log(b_);
  EXPECT_EQ(fs::path(jpeg->path).parent_path(), media_subfolder(b_, "previews"));
  EXPECT_EQ(fs::path(jpeg->path).extension(), ".jpg");
  const std::string jpeg_bytes = read_file(jpeg->path).value_or("");
  EXPECT_TRUE(jpeg_bytes.starts_with("\xFF\xD8\xFF") && jpeg_bytes.ends_with("\xFF\xD9"));
  EXPECT_FALSE(jpeg->preview_rvpk);
  ASSERT_TRUE(testchild::wait_until([&] { return photo_from(catalog_photos(*b_sorel_), jpeg->path).has_value(); },
                                    kLimit))
      << write_json(Json(catalog_photos(*b_sorel_))) << "\n" << log(b_);
  const std::optional<Offer> rendered = a_preview(later_hash);
  ASSERT_TRUE(rendered) << log(a_);
  EXPECT_EQ(std::optional<std::string>(rendered->hash), jpeg->preview);

  // 4. "media" on B before the original is asked for.
  const Json before = media_answer(b_);
  EXPECT_TRUE(number_is(before, "photos", 3) && number_is(before, "from_original", 1) &&
              number_is(before, "from_preview", 2) && number_is(before, "waiting", 0))
      << write_json(before);
  const std::optional<Json> listed_before = item_of(before, shared_hash);
  ASSERT_TRUE(listed_before) << write_json(before);
  EXPECT_EQ(write_json(*listed_before), R"({"download":null,"key":")" + shared_hash +
                                            R"(","name":"IMG_0001.raw","original_mb":0.2,"shown_from":"prevex"})");

  // 5. The original of IMG_0001 through B's API. B's catalog holds the
  // imported original back for a few reads, so the fetch is still running
  // when it is asked again.
  b_sorel_->ask(R"({"op":"faults","set":{"delay_imports":12}})");
  const Json started = fetch_original(b_, shared_hash + "#develop");
  EXPECT_EQ(write_json(started), R"({"ok":true,"result":{"mb_total":0.2,"started":true}})");
  EXPECT_EQ(write_json(fetch_original(b_, shared_hash + "#develop")),
            R"({"ok":true,"result":{"already_started":true}})");
  std::vector<Json> originals;
  ASSERT_TRUE(testchild::wait_until(
      [&] {
        originals = events(b_, "original");
        return !originals.empty() && e2e::text_at(originals.back(), "state") != "downloading";
      },
      kLimit))
      << log(b_);
  b_sorel_->ask(R"({"op":"clear_faults"})");
  EXPECT_EQ(e2e::text_at(originals.front(), "state"), "downloading") << write_json(originals.front());
  const Json& ready = originals.back();
  ASSERT_EQ(e2e::text_at(ready, "state"), "ready") << write_json(ready) << "\n" << log(b_);
  EXPECT_EQ(e2e::text_at(ready, "key"), shared_hash);
  EXPECT_EQ(e2e::text_at(ready, "photo"), "IMG_0001.raw");
  EXPECT_EQ(e2e::written(ready, "mb"), "0.2");
  for (const Json& e : originals) EXPECT_EQ(e2e::text_at(e, "key"), shared_hash) << write_json(e);

  const fs::path original = media_subfolder(b_, "originals") / "IMG_0001.raw";
  EXPECT_EQ(read_file(original).value_or(""), shared);
  const std::vector<Json> photos = catalog_photos(*b_sorel_);
  EXPECT_TRUE(photo_from(photos, original.string())) << write_json(Json(photos));
  // The photo made from the package went, and so did the package.
  for (const Json& p : photos) EXPECT_NE(*p.get("id"), *from_package->get("id")) << write_json(Json(photos));
  EXPECT_EQ(photos.size(), 3u) << write_json(Json(photos));
  EXPECT_FALSE(fs::exists(prevex->path));

  const Json after = media_answer(b_);
  EXPECT_TRUE(number_is(after, "photos", 3) && number_is(after, "from_original", 2) &&
              number_is(after, "from_preview", 1) && number_is(after, "waiting", 0))
      << write_json(after);
  const std::optional<Json> listed = item_of(after, shared_hash);
  ASSERT_TRUE(listed) << write_json(after);
  EXPECT_EQ(e2e::text_at(*listed, "shown_from"), "original") << write_json(*listed);
  EXPECT_EQ(e2e::text_at(*listed, "name"), "IMG_0001.raw") << write_json(*listed);
  const Json* download = listed->get("download");
  ASSERT_TRUE(download && download->is_object()) << write_json(*listed);
  EXPECT_EQ(*download, ready) << "the fetch's last event";
  // Now that the catalog shows the original, there is nothing to fetch.
  EXPECT_EQ(write_json(fetch_original(b_, shared_hash)), R"({"ok":true,"result":{"already_here":true}})");
  expect_path_taken();
}

// Clips in A's Cadra window play footage from A's disk. A's media worker
// makes their proxies ahead, before B joins; B's brings them into B's
// window, which lacks the footage (or lists it only as a file of another
// computer), so each clip comes in playing its proxy; then B's API fetches
// the originals, which the window is relinked to.
TEST_P(MediaApps, FootageProxiesComeAheadAndTheOriginalsOnRequest) {
  struct Footage {
    e2e::FootageFile file;
    std::string key;
  };
  std::vector<Footage> footage{{{"take1.mov", testkit::random_bytes(400'000, 4)}, ""},
                               {{"take2.mov", testkit::random_bytes(300'000, 5), true}, ""}};
  std::vector<e2e::FootageFile> files;
  for (Footage& f : footage) {
    f.key = hash_of(f.file.bytes);
    files.push_back(f.file);
  }
  sign_in_both({"HOLVAN_CADRA_CLI=" + std::string(FAKE_CADRA_PATH)});
  if (HasFatalFailure()) return;

  // 1. A makes the proxies ahead, before B is there to ask for them: the
  // tool's quarter of each original, in A's previews index.
  PreviewIndex made;
  share_cadra(files, [&] {
    ASSERT_TRUE(testchild::wait_until(
        [&] {
          made = read_previews(a_);
          for (const Footage& f : footage)
            if (!made.contains(f.key)) return false;
          return true;
        },
        kLimit))
        << log(a_);
  });
  if (HasFatalFailure()) return;
  for (const Footage& f : footage) EXPECT_EQ(made.at(f.key).size, f.file.bytes.size() / 4) << f.file.file_name;
  EXPECT_EQ(log(a_).find("proxies are not made ahead on this device"), std::string::npos) << log(a_);

  // 2. B fetches each as <stem>_proxy.mp4, records it in cadra.json and the window plays it.
  for (const Footage& f : footage) {
    SCOPED_TRACE(f.file.file_name);
    const fs::path proxy = media_subfolder(b_, "previews") / (fs::path(f.file.file_name).stem().string() + "_proxy.mp4");
    std::optional<CadraMedia> recorded;
    ASSERT_TRUE(testchild::wait_until(
        [&] {
          recorded = cadra_media(b_, f.key);
          return recorded && recorded->proxy;
        },
        kLimit))
        << read_file(project_folder(b_, project_) / "cadra.json").value_or("(no cadra.json)") << "\n" << log(b_);
    EXPECT_EQ(recorded->proxy, std::optional<std::string>(proxy.string()));
    EXPECT_EQ(recorded->proxy_hash, std::optional<std::string>(made.at(f.key).hash));
    EXPECT_EQ(recorded->name, f.file.file_name);
    EXPECT_EQ(recorded->size, f.file.bytes.size());
    EXPECT_EQ(read_file(proxy).value_or(""), f.file.bytes.substr(0, f.file.bytes.size() / 4));
    ASSERT_TRUE(testchild::wait_until([&] { return window_clip_plays(*b_cadra_, proxy.string()); }, kLimit))
        << write_json(b_cadra_->state()) << "\n" << log(b_);
    EXPECT_TRUE(wait_event(b_, "media", [&](const Json& e) { return e2e::text_at(e, "file") == f.file.file_name; }))
        << log(b_);
  }
  // A pass began with all of them waiting and ended with none.
  const uint64_t n = footage.size();
  EXPECT_TRUE(wait_event(b_, "media", [&](const Json& e) {
    return number_is(e, "files_ready", 0) && number_is(e, "files_waiting", n) && !e.get("file");
  })) << log(b_);
  EXPECT_TRUE(wait_event(b_, "media", [&](const Json& e) {
    return number_is(e, "files_ready", n) && number_is(e, "files_waiting", 0) && e.get("file");
  })) << log(b_);

  // 3. "fetch-original" with "all": the originals come and the window is relinked to them.
  Json keys = Json::array();
  std::set<std::string> sorted;
  for (const Footage& f : footage) sorted.insert(f.key);
  for (const std::string& k : sorted) keys.push_back(Json(k));
  EXPECT_EQ(write_json(fetch_original(b_, "all")),
            write_json(Json(JsonObject{{"ok", Json(true)},
                                       {"result", Json(JsonObject{{"keys", keys}, {"started", Json(n)}})}})));
  std::map<std::string, Json> ready;
  ASSERT_TRUE(testchild::wait_until(
      [&] {
        for (const Json& e : events(b_, "original"))
          if (e2e::text_at(e, "state") != "downloading") ready.insert_or_assign(e2e::text_at(e, "key"), e);
        return ready.size() == footage.size();
      },
      kLimit))
      << log(b_);
  const std::vector<cadra_test::Sent> sent = b_cadra_->sent();
  const Json status = api_result(b_, Json(JsonObject{{"op", Json("media")}, {"project", Json(project_)}}));
  EXPECT_TRUE(number_is(status, "files", n) && number_is(status, "from_original", n) &&
              number_is(status, "waiting", 0))
      << write_json(status);
  for (const Footage& f : footage) {
    SCOPED_TRACE(f.file.file_name);
    const Json& last = ready.at(f.key);
    ASSERT_EQ(e2e::text_at(last, "state"), "ready") << write_json(last) << "\n" << log(b_);
    EXPECT_EQ(e2e::text_at(last, "file"), f.file.file_name);
    const fs::path original = media_subfolder(b_, "originals") / f.file.file_name;
    EXPECT_EQ(read_file(original).value_or(""), f.file.bytes);
    const std::optional<CadraMedia> after = cadra_media(b_, f.key);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->original, std::optional<std::string>(original.string()));
    size_t relinks = 0;
    for (const cadra_test::Sent& s : sent)
      relinks += s.command == "media.relink" && e2e::text_at(s.params, "path") == original.string();
    EXPECT_EQ(relinks, 1u);
    EXPECT_TRUE(window_clip_plays(*b_cadra_, original.string())) << write_json(b_cadra_->state());
    const std::optional<Json> listed = item_of(status, f.key);
    ASSERT_TRUE(listed) << write_json(status);
    EXPECT_EQ(e2e::text_at(*listed, "shown_from"), "original") << write_json(*listed);
    EXPECT_EQ(e2e::text_at(*listed, "name"), f.file.file_name) << write_json(*listed);
    EXPECT_TRUE(listed->get("download") && *listed->get("download") == last) << write_json(*listed);
  }
  // Asked again, there is nothing left to fetch.
  EXPECT_EQ(write_json(fetch_original(b_, "all")), R"({"ok":true,"result":{"keys":[],"started":0}})");
  expect_path_taken();
}

INSTANTIATE_TEST_SUITE_P(Paths, MediaApps, ::testing::ValuesIn(e2e::kPaths), e2e::path_name);

}  // namespace
