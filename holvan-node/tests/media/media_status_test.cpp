// "media" and "fetch-original": the road chosen by the binding, the photo
// road's answers over the binding kinds and the photo's state (recorded
// head or none, shown from its original, from a preview or not at all, a
// fetch running or ended), the names keys give, the sizes in the answer
// and in the fetch table, one worker for requests at once on both roads,
// the real worker started, and the rows through the API service with the
// work lock held elsewhere.
#include "media/media_status.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/api_node.hpp"
#include "apps/app_tasks.hpp"
#include "apps/cadra/cadra_footage.hpp"
#include "apps/cadra/cadra_script_window.hpp"
#include "apps/create_project.hpp"
#include "apps/sorel/fake_sorel_process.hpp"
#include "async_test_util.hpp"
#include "atomic_file.hpp"
#include "media/media_files.hpp"
#include "node/media_service.hpp"
#include "node/folder_files.hpp"
#include "node/head_originals.hpp"
#include "node/project_folder.hpp"
#include "node_fixture.hpp"

using namespace holvan;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Checks the media status and the fetch of originals by comparing JSON text, or "error: " and the
// joined error, with expected strings. One fixture writes a head and an index without a catalog,
// one is bound to a fake catalog app, and one to a scripted video window. Most tests replace the
// fetch worker with a recorder, so an entry in the fetch table stays as the request wrote it and
// starts can be counted. Reading that table needs the media side started first, as the helpers
// dereference it unchecked. The last tests of the photo road and the final test send the same
// operations through the API service.
std::string text_of(const Result<Json>& answer) {
  return answer ? write_json(*answer) : "error: " + answer.error().joined();
}

// The worker starts a test sees instead of real fetches: the photo name and the original's hash.
struct Starts {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;
  // The returned callable captures this, so the recorder must outlive it and stay in place. It
  // fetches nothing and leaves the table alone, so an entry written for the request keeps the
  // state "downloading" until a test changes it.
  PhotoWorkerStart start() {
    return [this](const std::string& name, const AssetRef& original, const std::shared_ptr<Hub>&,
                  const std::shared_ptr<Project>&) {
      // Tests with requests at once may call this from several threads.
      std::lock_guard lock(mu);
      seen.emplace_back(name, original.hash);
    };
  }
  size_t count() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

// --- The photo road without a catalog ------------------------------------------

const std::string kTake(64, '1'), kRoll(64, '2');

// A head with two photos, written by the test: "take" (12,345,000 bytes,
// with a media.json entry) and "roll#v2", whose item key holds two "#".
struct PhotoProject {
  nodetest::NodeHome home;
  // Members are initialized in declaration order, so home must stay above hub.
  std::shared_ptr<Hub> hub = home.load();
  std::shared_ptr<Project> project;
  Starts starts;

  // Without a head the constructor stops after creating the folder: no version is recorded and no
  // index is written.
  explicit PhotoProject(bool with_head = true) {
    auto made = create_project_folder(hub, "Photos", Binding{}, {}, "live");
    EXPECT_TRUE(made) << made.error().long_form();
    project = *made;
    if (!with_head) return;
    const Item take{"lab.photo", "develop", 1, Json(JsonObject{}), {AssetRef{kTake, 12'345'000, "original"}}};
    // 4,999 bytes is 0.004999 MB, just under the half step, so with two decimals it shows as 0.0;
    // 5,000 bytes would show as 0.01.
    const Item roll{"lab.photo", "develop", 1, Json(JsonObject{}), {AssetRef{kRoll, 4'999, "original"}}};
    nodetest::record_version(*project, *hub, {{"take#develop", take}, {"roll#v2#develop", roll}}, "two photos");
    // Only "take" gets an index entry, so "roll#v2" must answer with a null name and a null
    // "shown_from".
    const MediaIndex index{{"take", Local{"preview", "/p/take.jpg", "take.raw", {kTake, 12'345'000, "original"}, {}, false}}};
    EXPECT_TRUE(write_media_index(project->folder, index));
  }
  void start_media() {
    // Qualified, because the member function of the same name hides the free one. A failed ASSERT
    // here leaves only this helper, and the test goes on.
    auto media = holvan::start_media(home.home());
    ASSERT_TRUE(media) << media.error().long_form();
    ASSERT_TRUE(hub->media.set(*media));
  }
  // Needs start_media first. The result is a copy, so it does not follow later changes to the
  // table.
  std::map<std::string, Json> fetches() const { return (*hub->media.get())->original_fetches.get(); }
  Result<Json> fetch(std::string_view key) { return fetch_photo_original(hub, project, key, starts.start()); }
};

TEST(PhotoRoad, ProjectsNotBoundToTheCatalogListEveryPhotoAndFetchNone) {
  // The ports and paths lead to no running app. The answers must come from the head, the index and
  // the fetch table alone.
  const std::pair<const char*, Binding> bindings[] = {
      {"toy", Binding{}},
      {"imara-control", Binding{Binding::ImaraControl{1, "/nowhere/token", std::nullopt}}},
      {"imara-headless", Binding{Binding::ImaraHeadless{"/nowhere/imara", std::nullopt}}},
  };
  // "take" is shown from a preview according to the index, yet the three counts stay 0: without a
  // catalog binding the photos are listed but not sorted into original, preview or waiting. Items
  // come in key order.
  const std::string status =
      R"({"from_original":0,"from_preview":0,"items":[)"
      R"({"download":null,"key":"roll#v2","name":null,"original_mb":0.0,"shown_from":null},)"
      R"({"download":{"mb_done":1.0,"state":"downloading"},"key":"take","name":"take.raw","original_mb":12.35,"shown_from":"preview"}],)"
      R"("photos":2,"waiting":0})";
  // The photo is looked up before the binding is judged: a name in the head gets the refusal for
  // the binding, an unknown one gets "no such photo". A key without "#" is taken whole, which is
  // how the bare "take" and the empty key are read.
  const std::pair<std::string, std::string> fetches[] = {
      {"take", "this project is not bound to Sorel"},
      {"take#develop", "this project is not bound to Sorel"},
      // The text before the last "#": the photo "roll#v2", not "roll".
      {"roll#v2#develop", "this project is not bound to Sorel"},
      // Its bare name is cut at its own "#" too.
      {"roll#v2", "no such photo in the project"},
      {"roll", "no such photo in the project"},
      {"roll#develop", "no such photo in the project"},
      {"nope", "no such photo in the project"},
      {"", "no such photo in the project"},
  };
  for (const auto& [kind, binding] : bindings) {
    // A new project for each binding, so the counts below belong to that kind alone.
    PhotoProject p;
    ASSERT_TRUE(set_binding(*p.project, binding));
    p.start_media();
    // A running fetch shows as the table holds it; the answer never asks an app.
    (*p.hub->media.get())->original_fetches.with([](auto& table) {
      table["take"] = Json(JsonObject{{"mb_done", 1.0}, {"state", "downloading"}});
    });
    EXPECT_EQ(text_of(media_status(*p.hub, *p.project)), status) << kind;
    // "take" has a running entry in the table, but the refusal for the binding still wins over
    // "already_started".
    for (const auto& [key, why] : fetches) EXPECT_EQ(text_of(p.fetch(key)), "error: " + why) << kind << " " << key;
    EXPECT_EQ(p.starts.count(), 0u) << kind;
    EXPECT_EQ(p.fetches().size(), 1u) << kind << ": only the test's entry";
  }
}

TEST(PhotoRoad, AProjectWithoutAHeadHasNoPhotos) {
  PhotoProject p(false);
  // The same project is asked twice, before and after the media side starts. A missing head gives
  // an empty list in "media", not an error, and neither answer depends on the media side.
  for (bool started : {false, true}) {
    if (started) p.start_media();
    EXPECT_EQ(text_of(media_status(*p.hub, *p.project)),
              R"({"from_original":0,"from_preview":0,"items":[],"photos":0,"waiting":0})");
    EXPECT_EQ(text_of(p.fetch("take#develop")), "error: no such photo in the project");
  }
  EXPECT_EQ(p.starts.count(), 0u);
}

TEST(PhotoRoad, ARunningFetchIsAnObjectWhoseStateIsExactlyDownloading) {
  // The near misses hold the word in another field, in other letter case, with a trailing space,
  // inside an array, as a key or as the whole value. If one counted as running, a fetch would
  // answer "already_started" with no worker behind it.
  const std::pair<const char*, bool> cases[] = {
      {R"({"state":"downloading"})", true},
      {R"({"mb_done":0.0,"mb_total":1.5,"state":"downloading"})", true},
      {R"({"state":"ready"})", false},
      {R"({"state":"failed","error":"downloading"})", false},
      {R"({"state":"Downloading"})", false},
      {R"({"state":"downloading "})", false},
      {R"({"state":["downloading"]})", false},
      {R"({"downloading":true})", false},
      {R"("downloading")", false},
      {R"([{"state":"downloading"}])", false},
      {"null", false},
  };
  for (const auto& [text, running] : cases) EXPECT_EQ(is_downloading(*parse_json(text)), running) << text;
}

TEST(PhotoRoad, EntriesTakeTheirFieldsFromEachSourceByName) {
  // The sizes try the rounding to two decimals: 5,000 bytes is 0.005 MB and goes up to 0.01,
  // 1,234,567 bytes gives 1.23, and 0 gives 0.0.
  const std::map<std::string, AssetRef> originals{{"a", {kTake, 5'000, "original"}},
                                                  {"b", {kRoll, 1'234'567, "original"}},
                                                  {"c", {kRoll, 0, "original"}}};
  // The index entry for "b" carries an empty original, so the 1.23 in its answer can only come
  // from the head's originals. Name and "shown_from" come from the index.
  const MediaIndex index{{"b", Local{"prevex", "/p/b.rvpk", "b.raw", {}, {}, true}},
                         {"x", Local{"original", "/o/x.raw", "x.raw", {}, {}, false}}};
  const std::map<std::string, Json> fetches{{"c", Json(JsonObject{{"state", "failed"}})},
                                            {"y", Json(JsonObject{{"state", "downloading"}})}};
  EXPECT_EQ(write_json(Json(media_status_entries(originals, index, fetches))),
            R"([{"download":null,"key":"a","name":null,"original_mb":0.01,"shown_from":null},)"
            R"({"download":null,"key":"b","name":"b.raw","original_mb":1.23,"shown_from":"prevex"},)"
            R"({"download":{"state":"failed"},"key":"c","name":null,"original_mb":0.0,"shown_from":null}])")
      << "entries and fetches of names the head does not hold are left out";
}

// --- The photo road with the catalog ---------------------------------------------

// A catalog whose photos come from files of the test's folder, and a project
// whose head holds them: "a" shown from its original, "b" not held at all,
// "c" held from a JPEG preview that media.json names.
struct CatalogProject {
  nodetest::NodeHome home;
  Runtime rt{2, 2};
  // Built from home, which must be declared above it.
  fs::path dir = home.dir.path() / "sorel";
  std::shared_ptr<Hub> hub = home.load();
  std::unique_ptr<sorel_test::FakeSorelApp> app;
  std::shared_ptr<Project> project;
  std::string a, b, c;
  Starts starts;

  CatalogProject() {
    fs::create_directories(dir);
    // Each file holds 14 bytes, such as "the bytes of a". That is 0.000014 MB in the fetch table
    // and 0.0 once rounded for an answer.
    for (const char* name : {"a", "b", "c"}) {
      const std::string bytes = std::string("the bytes of ") + name;
      EXPECT_TRUE(write_file_atomic(dir / (std::string(name) + ".raw"), std::string_view(bytes)));
    }
    // The photos are named by the hash of their original's bytes, so these strings serve both as
    // photo names and as the expected original hashes.
    a = hash_bytes(std::string_view("the bytes of a")).hex();
    b = hash_bytes(std::string_view("the bytes of b")).hex();
    c = hash_bytes(std::string_view("the bytes of c")).hex();
    app = std::make_unique<sorel_test::FakeSorelApp>(dir);
    // The order of adding decides the ids: a is 1, b is 2 and c is 3, which the remove requests
    // below rely on.
    for (const char* name : {"a.raw", "b.raw", "c.raw"}) add(dir / name);
    // The app must exist by now, since binding() asks it for its port. The project is created
    // while the catalog still holds all three photos, so the head knows the originals of b and c
    // after they are removed.
    auto made = create_project_folder(hub, "P", binding(), {}, "live");
    EXPECT_TRUE(made) << made.error().long_form();
    // Leaves project null, so each test checks it before going on.
    if (!made) return;
    project = *made;
    // Photos 2 and 3 leave the catalog; 3 comes back from its preview.
    app->ask(R"({"op":"remove","id":2})");
    app->ask(R"({"op":"remove","id":3})");
    EXPECT_TRUE(write_file_atomic(dir / "c.jpg", std::string_view("a preview of c")));
    const AssetRef c_original = (*head_originals(*project))->at(c);
    // The JPEG's bytes have another hash than c's original, so this entry is what ties the file to
    // photo c. It is written before the JPEG is added and the binding set again, so that the new
    // session finds it.
    EXPECT_TRUE(write_media_index(project->folder,
                                  {{c, Local{"preview", (dir / "c.jpg").string(), "c.raw", c_original, {}, false}}}));
    add(dir / "c.jpg");
    EXPECT_TRUE(set_binding(*project, binding()));  // a new session reads media.json
  }
  Binding binding() const { return Binding{Binding::SorelControl{app->control_port()}}; }
  void add(const fs::path& file) const { app->ask(R"({"op":"add","path":")" + file.string() + R"("})"); }
  void start_media() {
    auto media = holvan::start_media(home.home());
    ASSERT_TRUE(media) << media.error().long_form();
    ASSERT_TRUE(hub->media.set(*media));
  }
  // A reference into the hub's media, so start_media must have run. Tests change entries through
  // it to play the part of a worker.
  Guarded<std::map<std::string, Json>>& table() const { return (*hub->media.get())->original_fetches; }
  Result<Json> fetch(std::string_view key) { return fetch_photo_original(hub, project, key, starts.start()); }
  static std::string size_of(std::string_view name) {
    return std::to_string(std::string_view("the bytes of ").size() + name.size());
  }
  // The download, name and shown arguments are pasted in as JSON text, so a string must bring its
  // own quotes and a missing value is the word null.
  std::string item(const std::string& key, const char* download, const char* name, const char* shown) const {
    return R"({"download":)" + std::string(download) + R"(,"key":")" + key + R"(","name":)" + name +
           R"(,"original_mb":0.0,"shown_from":)" + shown + "}";
  }
  // The "media" answer with the items in name order.
  std::string status(const char* download_b, const char* download_c) const {
    // The names are hashes, so their order is not plain from the letters a, b and c. The map sorts
    // them as the answer does.
    std::map<std::string, std::string> items{{a, item(a, "null", "null", "null")},
                                             {b, item(b, download_b, "null", "null")},
                                             {c, item(c, download_c, R"("c.raw")", R"("preview")")}};
    std::string listed;
    for (const auto& [key, text] : items) listed += (listed.empty() ? "" : ",") + text;
    // Photo a counts as from_original although its item says null for "shown_from": the counts
    // follow the catalog, while the item's fields come from media.json, which has no entry for a.
    // The one waiting is b, which the catalog lacks.
    return R"({"from_original":1,"from_preview":1,"items":[)" + listed + R"(],"photos":3,"waiting":1})";
  }
};

TEST(CatalogRoad, AnswersFollowTheCatalogAndTheFetchTable) {
  CatalogProject p;
  ASSERT_TRUE(p.project);
  // The table keeps the unrounded 14 / 1,000,000. The steps below point into this string, so it
  // must outlive them.
  const std::string entry = R"({"mb_done":0.0,"mb_total":0.000014,"state":"downloading"})";
  struct Step {
    std::function<void()> before;  // the state changed first
    std::string key;
    std::string answer;
    const char* download_b;  // b's and c's "download" in the "media" answer after it
    const char* download_c = "null";
  };
  // The steps run in order on one project, and each starts from the table the step before left.
  // For example, "already_started" for b holds only because the step before it wrote the entry.
  const std::vector<Step> steps = {
      // Before the media side started: what needs no fetch is still answered.
      {{}, p.a, R"({"already_here":true})", "null"},
      {{}, p.a + "#develop", R"({"already_here":true})", "null"},
      {{}, "nope#develop", "error: no such photo in the project", "null"},
      {{}, p.b, "error: media not started", "null"},
      {[&] { p.start_media(); }, p.b + "#develop", R"({"mb_total":0.0,"started":true})", entry.c_str()},
      {{}, p.b, R"({"already_started":true})", entry.c_str()},
      {{}, p.a, R"({"already_here":true})", entry.c_str()},
      // An ended fetch, failed or not, gives way to a new one.
      {[&] { p.table().with([&](auto& t) { t[p.b] = Json(JsonObject{{"state", "failed"}}); }); },
       p.b, R"({"mb_total":0.0,"started":true})", entry.c_str()},
      {[&] { p.table().with([&](auto& t) { t[p.b] = Json(JsonObject{{"state", "ready"}}); }); },
       p.b, R"({"mb_total":0.0,"started":true})", entry.c_str()},
      {[&] { p.table().with([&](auto& t) { t[p.b] = Json("downloading"); }); },
       p.b, R"({"mb_total":0.0,"started":true})", entry.c_str()},
      // A photo the catalog holds from a preview is fetched too.
      {{}, p.c, R"({"mb_total":0.0,"started":true})", entry.c_str(), entry.c_str()},
  };
  for (const Step& step : steps) {
    // An empty function means that the step changes nothing first.
    if (step.before) step.before();
    EXPECT_EQ(text_of(p.fetch(step.key)), step.answer) << step.key;
    // Asked after each step, so a refused or needless fetch that still wrote an entry would show
    // here as a changed "download".
    EXPECT_EQ(text_of(media_status(*p.hub, *p.project)), p.status(step.download_b, step.download_c)) << "after " << step.key;
  }
  // Five starts: b when first asked, then after a failed entry, a ready one and a bare string, and
  // c once. The answers "already_here" and "already_started" add none. Name and hash are equal
  // because the photos are named by their hash.
  EXPECT_EQ(p.starts.seen, (std::vector<std::pair<std::string, std::string>>{
                               {p.b, p.b}, {p.b, p.b}, {p.b, p.b}, {p.b, p.b}, {p.c, p.c}}));
  const auto table = p.table().get();
  EXPECT_EQ(write_json(table.at(p.c)), R"({"mb_done":0.0,"mb_total":0.000014,"state":"downloading"})");
  // A photo the catalog holds from its original gets no entry, though it was asked for several
  // times.
  EXPECT_FALSE(table.contains(p.a));
}

TEST(CatalogRoad, AVirtualCopyIsNamedByTheTextBeforeItsLastHash) {
  CatalogProject p;
  ASSERT_TRUE(p.project);
  // A copy of photo 1 in a new head: its items are "{a}#copy:B#...".
  p.app->ask(R"({"op":"copy","id":1,"copy_name":"B"})");
  ASSERT_TRUE(app_op_items(*p.project, *p.hub));
  ProjectHandle handle = *project_handle(*p.project, *p.hub);
  auto recorded = binding_op_record_edit(*p.project, *p.hub, handle);
  // The outer result tells whether the recording failed, the inner one whether there was something
  // to record.
  ASSERT_TRUE(recorded && *recorded) << (recorded ? "nothing recorded" : recorded.error().long_form());
  // The copy is looked up through the project's head, so the new head must be written before the
  // check below.
  ASSERT_TRUE(write_head(*p.project, handle.head));
  const std::string copy = p.a + "#copy:B";
  ASSERT_TRUE((*head_originals(*p.project))->contains(copy));
  p.start_media();
  // The key is "{a}#copy:B#develop". Cutting at the last "#" leaves "{a}#copy:B", while cutting at
  // the first would leave photo a itself.
  EXPECT_EQ(text_of(p.fetch(copy + "#develop")), R"({"already_here":true})");
  // This one is cut to "{a}#copy", which the head does not hold. It must not fall back to a,
  // although a exists.
  EXPECT_EQ(text_of(p.fetch(p.a + "#copy#develop")), "error: no such photo in the project");
  EXPECT_EQ(p.starts.count(), 0u);
}

TEST(CatalogRoad, RequestsAtOnceForOnePhotoStartOneWorker) {
  CatalogProject p;
  ASSERT_TRUE(p.project);
  p.start_media();
  constexpr size_t kAsks = 6;
  // Holds the threads until all six have arrived, so that their requests overlap as closely as
  // possible.
  std::barrier together(kAsks);
  std::vector<std::string> answers(kAsks);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kAsks; ++i)
    threads.emplace_back([&, i] {
      together.arrive_and_wait();
      // Odd threads use the bare name and even ones an item key. Both must lead to the same table
      // entry, or two workers would start. Each thread writes its own slot, so the answers need no
      // lock, and they are read only after the joins.
      answers[i] = text_of(p.fetch(i % 2 ? p.b : p.b + "#develop"));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(p.starts.count(), 1u);
  EXPECT_EQ(std::ranges::count(answers, std::string(R"({"mb_total":0.0,"started":true})")), 1);
  // The recorder never ends the entry, so the five other requests find it running whenever they
  // come. The cast matches the signed count that std::ranges::count returns.
  EXPECT_EQ(std::ranges::count(answers, std::string(R"({"already_started":true})")), long(kAsks - 1));
}

// Through the rows, with the run's own start of the worker.
TEST(CatalogRoad, TheRunsWorkerRunsAndEndsItsEntry) {
  CatalogProject p;
  ASSERT_TRUE(p.project);
  p.start_media();
  // The API has a runtime of its own, while the worker's tasks are installed on the project's.
  Runtime api_rt{1, 1};
  auto api = std::make_shared<HubApiService>(p.hub, api_rt.blocking_pool());
  const Json request(JsonObject{{"key", p.b + "#develop"}, {"op", "fetch-original"}, {"project", p.project->id().hex()}});
  // No run yet: nothing could start the worker, so nothing is written.
  EXPECT_EQ(write_json(api_rt.block_on(api->answer(request))), R"({"error":"media not started","ok":false})");
  // An entry left behind here would make the second request answer "already_started" with no
  // worker running.
  EXPECT_TRUE(p.table().get().empty());

  // Gives the hub its way to start workers. The same request, unchanged, succeeds after this.
  install_app_tasks(*p.hub, p.rt.executor(), p.rt.blocking_pool());
  EXPECT_EQ(write_json(api_rt.block_on(api->answer(request))), R"({"ok":true,"result":{"mb_total":0.0,"started":true}})");
  // Nobody is online: the worker's fetch fails and its last event replaces the entry.
  ASSERT_TRUE(holvan::testing::eventually([&] { return !is_downloading(p.table().get().at(p.b)); }, 30s));
  // at() would throw if the ended fetch had been removed, so the entry must be replaced and stay
  // in the table.
  const Json ended = p.table().get().at(p.b);
  EXPECT_EQ(write_json(*ended.get("state")), R"("failed")") << write_json(ended);
}

// 12,345,000 bytes: 12.35 in the answers, 12.345 in the table.
TEST(CatalogRoad, ALargePhotosSizeIsRoundedOnlyInTheAnswers) {
  CatalogProject p;
  ASSERT_TRUE(p.project);
  // The item is added to the head beside a, b and c, as the waiting count of 2 below shows. Its
  // name is the plain "big", not a hash.
  nodetest::record_version(*p.project, *p.hub,
                           {{"big#develop", Item{"sorel.photo", "develop", 1, Json(JsonObject{}),
                                                 {AssetRef{kTake, 12'345'000, "original"}}}}},
                           "a large photo the catalog lacks");
  p.start_media();
  EXPECT_EQ(text_of(p.fetch("big#develop")), R"({"mb_total":12.35,"started":true})");
  const std::string entry = R"({"mb_done":0.0,"mb_total":12.345,"state":"downloading"})";
  EXPECT_EQ(write_json(p.table().get().at("big")), entry);
  const Result<Json> status = media_status(*p.hub, *p.project);
  ASSERT_TRUE(status) << status.error().long_form();
  std::string big;
  // If no item has the key, big stays empty and the comparison below fails.
  for (const Json& item : status->get("items")->as_array())
    if (*item.get("key") == Json("big")) big = write_json(item);
  // One item shows both forms: the table's entry is copied in unrounded with 12.345, while
  // "original_mb" is rounded to 12.35.
  EXPECT_EQ(big, R"({"download":)" + entry + R"(,"key":"big","name":null,"original_mb":12.35,"shown_from":null})");
  EXPECT_EQ(write_json(*status->get("waiting")), "2") << "big and b";
}

// --- The video road ---------------------------------------------------------------

const std::string kFootage(64, 'a');

// A window whose one clip uses footage this computer lacks, recorded as the head.
struct FootageProject {
  Runtime rt{2, 2};
  nodetest::NodeHome home;
  std::shared_ptr<Hub> hub = home.load();
  cadratest::ScriptWindow window;
  std::shared_ptr<Project> project;
  // Atomic, since the worker start may be called from several threads at once.
  std::atomic<size_t> workers{0};

  FootageProject() {
    using namespace cadratest;
    // The path leads to no file, so the footage counts as lacking on this computer. Its size of 4
    // bytes gives the 4e-6 MB seen later.
    const Json media = Json::Array{Json(JsonObject{{"item", 7}, {"name", "a.mov"}, {"path", "/nowhere/a.mov"}, {"size", 4}})};
    window.set_timeline(
        timeline({{1, edit(JsonObject{{"cut", Json::Array{Json(0), Json(4), Json(0)}}, {"item", 7}}), {}, {}}}, media));
    auto made = create_project_folder(hub, "Film", Binding{}, {}, "live");
    EXPECT_TRUE(made) << made.error().long_form();
    project = *made;
    // The footage's hash is put into the state by hand, as there is no file to compute it from.
    // This comes before the items are read, so that the recorded head can name the original.
    EXPECT_TRUE(update_cadra_state(*project, [](CadraState& s) -> Result<> {
      s.media[kFootage] = CadraMedia{"a.mov", 4, {}, {}, {}};
      return {};
    }));
    EXPECT_TRUE(set_binding(*project, Binding{Binding::CadraControl{window.port()}}));
    EXPECT_TRUE(app_op_items(*project, *hub));
    ProjectHandle handle = *project_handle(*project, *hub);
    // Recording changes the handle's head, and write_head then makes it the project's. Without the
    // second step the project would not show the clip's footage.
    auto recorded = binding_op_record_edit(*project, *hub, handle);
    EXPECT_TRUE(recorded && *recorded);
    EXPECT_TRUE(write_head(*project, handle.head));
    auto started = start_media(home.home());
    EXPECT_TRUE(started) << started.error().long_form();
    hub->media.set(*started);
    AppTaskParts parts;
    // Counts starts and fetches nothing, so a started entry keeps the state "downloading". The
    // lambda captures this, so the fixture must stay in place.
    parts.spawn_footage_worker = [this](const AssetRef&, const std::shared_ptr<Hub>&, const std::shared_ptr<Project>&) {
      ++workers;
    };
    install_app_tasks(*hub, rt.executor(), rt.blocking_pool(), std::move(parts));
  }
};

TEST(VideoRoad, BothOperationsAreTheBindingsAnswersUnchanged) {
  FootageProject f;
  ASSERT_TRUE(f.project);
  // Handed to each fetch below to show that the video road leaves the photo worker alone.
  Starts photo_starts;
  EXPECT_EQ(text_of(media_status(*f.hub, *f.project)), text_of(footage_media_status(*f.hub, *f.project)));
  // A key the photo road would not know is the clip lookup's, not "no such photo".
  EXPECT_EQ(text_of(fetch_photo_original(f.hub, f.project, "cadra/1/clip/9#edit", photo_starts.start())),
            "error: no such clip or footage in the project");
  // The clip is found although the key ends in "#grade", and the answer lists the hash of its
  // footage with the number of fetches started, a form the photo road does not have.
  EXPECT_EQ(text_of(fetch_photo_original(f.hub, f.project, "cadra/1/clip/1#grade", photo_starts.start())),
            R"({"keys":[")" + kFootage + R"("],"started":1})");
  EXPECT_EQ(text_of(media_status(*f.hub, *f.project)), text_of(footage_media_status(*f.hub, *f.project)));
  // 4 bytes are 0.000004 MB, which the JSON writer puts in exponent form.
  EXPECT_NE(text_of(media_status(*f.hub, *f.project)).find(R"("download":{"mb_done":0.0,"mb_total":4e-6,"state":"downloading"})"),
            std::string::npos);
  EXPECT_EQ(photo_starts.count(), 0u);
  EXPECT_EQ(f.workers.load(), 1u);
}

TEST(VideoRoad, RequestsAtOnceForAllFootageStartOneWorker) {
  FootageProject f;
  ASSERT_TRUE(f.project);
  constexpr size_t kAsks = 6;
  std::barrier together(kAsks);
  std::vector<std::string> answers(kAsks);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kAsks; ++i)
    threads.emplace_back([&, i] {
      together.arrive_and_wait();
      // "all" and the footage's own hash reach the same single footage, so the two kinds of
      // request compete for one entry.
      answers[i] = text_of(fetch_photo_original(f.hub, f.project, i % 2 ? "all" : kFootage));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.workers.load(), 1u);
  EXPECT_EQ(std::ranges::count(answers, R"({"keys":[")" + kFootage + R"("],"started":1})"), 1);
  // Unlike the photo road, a late request gets no "already_started" but an empty list and a count
  // of 0.
  EXPECT_EQ(std::ranges::count(answers, std::string(R"({"keys":[],"started":0})")), long(kAsks - 1));
}

// --- Through the API service ---------------------------------------------------------

TEST(MediaRows, TheirChecksInOrderWhileTheWorkLockIsHeldElsewhere) {
  Runtime rt{2, 2};
  PhotoProject p;
  auto api = std::make_shared<HubApiService>(p.hub, rt.blocking_pool());
  // Held for the whole test: neither row waits for it.
  std::optional<AsyncLockGuard> work = p.project->work_lock.try_lock();
  // Without the guard the rest of the test would prove nothing about the lock, so it stops here.
  ASSERT_TRUE(work);
  const std::string id = p.project->id().hex();
  // The cases fix the order of the checks: project given as a string, project known, key given as
  // a string, photo in the head, then the binding. A fetch with an unknown project and no key
  // therefore reports the project. A value of the wrong type, such as 7, counts as missing.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"op":"media"})", R"({"error":"project missing","ok":false})"},
      {R"({"op":"media","project":7})", R"({"error":"project missing","ok":false})"},
      {R"({"op":"media","project":"0123456"})", R"({"error":"no such project on this device","ok":false})"},
      {R"({"op":"fetch-original","key":"take"})", R"({"error":"project missing","ok":false})"},
      {R"({"op":"fetch-original","project":"0123456"})", R"({"error":"no such project on this device","ok":false})"},
      {R"({"op":"fetch-original","project":"{P}"})", R"({"error":"key missing","ok":false})"},
      {R"({"op":"fetch-original","project":"{P}","key":7})", R"({"error":"key missing","ok":false})"},
      {R"({"op":"fetch-original","project":"{P}","key":"nope"})", R"({"error":"no such photo in the project","ok":false})"},
      {R"({"op":"fetch-original","project":"{P}","key":"take#develop"})",
       R"({"error":"this project is not bound to Sorel","ok":false})"},
      {R"({"op":"media","project":"{P}"})",
       R"({"ok":true,"result":{"from_original":0,"from_preview":0,"items":[)"
       R"({"download":null,"key":"roll#v2","name":null,"original_mb":0.0,"shown_from":null},)"
       R"({"download":null,"key":"take","name":"take.raw","original_mb":12.35,"shown_from":"preview"}],)"
       R"("photos":2,"waiting":0}})"},
  };
  for (const auto& [request, answer] : cases) {
    std::string text = request;
    // The project's id is known only at run time, so it takes the place of the three characters
    // "{P}". Requests without them go out as written.
    if (const size_t at = text.find("{P}"); at != std::string::npos) text.replace(at, 3, id);
    auto parsed = parse_json(text);
    ASSERT_TRUE(parsed) << text;
    // This thread holds the guard while it blocks here, so a row that waited for the work lock
    // would hang the test instead of failing it.
    EXPECT_EQ(write_json(rt.block_on(api->answer(*parsed))), answer) << request;
  }
  // Still locked after the last row, so the answers above were all given while the lock was held.
  EXPECT_TRUE(p.project->work_lock.locked());
}

}  // namespace
