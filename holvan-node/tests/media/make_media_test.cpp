// Previews and proxies made for a teammate's question, with the stand-in
// catalog (its Prevex export and its tool's render) and the stand-in Cadra
// tool (its proxy job), all real processes: what is made, stored, recorded
// and announced; each way the Prevex export fails and the JPEG that follows;
// the render's failure; two questions at once; a previews.json that cannot
// be written.
#include <gtest/gtest.h>

#include "media/scoped_env.hpp"

#include <unistd.h>

#include "async_test_util.hpp"
#include "log_lines.hpp"
#include "media/make_media.hpp"
#include "media/media_world.hpp"

using namespace holvan;
using holvan::testing::ScopedEnv;
using namespace holvan::mediatest;
using holvan::testing::eventually;

namespace {

// The "preview-made" events sent since the last call.
std::vector<Json> made_events(BroadcastReceiver<Json>& rx) {
  std::vector<Json> out;
  for (;;) {
    Received<Json> got = rx.try_recv();
    if (got.kind != Received<Json>::Kind::value) break;
    if (const Json* e = got.value->get("event"); e && e->is_string() && e->as_string() == "preview-made")
      out.push_back(*got.value);
  }
  return out;
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.as_object()) out.push_back(key);
  return out;
}

// The made files left in the media folder.
std::vector<std::string> made_files(const fs::path& media_dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(media_dir))
    if (e.path().filename().string().starts_with("made-")) out.push_back(e.path().filename().string());
  return out;
}

const char* const kPrevexAsker = R"({"accept":["rvpk","jpg"],"role":"preview"})";
const char* const kJpegAsker = R"({"accept":["jpg"],"role":"preview"})";

// Two same questions asked while the node's one making is held, both
// waiting at it before it is let go.
std::pair<Result<Offer>, Result<Offer>> two_questions_at_once(MediaWorld& w, const Json& request) {
  std::optional<AsyncLockGuard> held = w.media->make_lock.try_lock();
  EXPECT_TRUE(held);
  if (!held) return {fail("the making was busy"), fail("the making was busy")};
  auto first = asio::co_spawn(w.rt.executor(), serve_media_request(w.hub, w.project, request), asio::use_future);
  auto second = asio::co_spawn(w.rt.executor(), serve_media_request(w.hub, w.project, request), asio::use_future);
  EXPECT_TRUE(eventually([&] { return w.media->make_lock.waiting() == 2; }, 60s));
  held->unlock();
  Result<Offer> a = holvan::testing::get_within(first, "the first question");
  Result<Offer> b = holvan::testing::get_within(second, "the second question");
  return {std::move(a), std::move(b)};
}

struct MakingPreviews : ::testing::Test {
  nodetest::Lines lines;
  MediaWorld w{Kind::sorel};
  ScopedEnv tool{"HOLVAN_SOREL_CLI", FAKE_SOREL_PATH};
  BroadcastReceiver<Json> events = w.hub->node_events.subscribe();
  std::string stem = "made-" + w.hash.substr(0, 16);

  void SetUp() override {
    ASSERT_TRUE(w.project);
    w.start_media_service();
  }
  Json asking(const char* form) { return w.asking("preview", testport::js(form)); }
  size_t exports() const {
    size_t n = 0;
    const Json log = w.catalog->ask(R"({"op":"log"})");
    for (const Json& line : log.get("log")->as_array())
      if (const Json* c = line.get("command"); c && c->as_string() == "photo.exportPrevex") ++n;
    return n;
  }
  void faults(const std::string& set) { w.catalog->ask(R"({"op":"faults","set":)" + set + "}"); }
  // Back to a node that has made nothing.
  void forget_made() {
    for (const auto& [key, offer] : w.media->previews.get())
      if (w.held(offer.hash)) w.forget(offer.hash);
    w.clear_index();
    w.media->prevex_unsupported = false;
    w.catalog->ask(R"({"op":"clear_faults"})");
    w.catalog->ask(R"({"op":"clear_log"})");
    made_events(events);
  }
  // The event of a made preview, checked against its offer.
  void expect_made_event(const Offer& offer, const char* format) {
    const std::vector<Json> made = made_events(events);
    ASSERT_EQ(made.size(), 1u);
    const Json& e = made[0];
    EXPECT_EQ(keys_of(e), (std::vector<std::string>{"event", "format", "kb", "ms", "photo", "project"}));
    EXPECT_EQ(*e.get("format"), Json(format));
    EXPECT_EQ(*e.get("kb"), Json(offer.size / 1000));
    EXPECT_TRUE(e.get("ms")->is_u64());
    EXPECT_EQ(*e.get("photo"), Json("take one.raw"));
    EXPECT_EQ(*e.get("project"), Json(w.project->id().hex()));
  }
};

TEST_F(MakingPreviews, APrevexPackageIsExportedStoredRecordedAndAnnounced) {
  w.media->allowed_cache.with([&](auto& cache) { cache[w.project->id()] = AllowedHashes{}; });
  auto offer = w.serve(asking(kPrevexAsker));
  ASSERT_TRUE(offer) << offer.error().long_form();
  EXPECT_EQ(offer->name, "take one.raw") << "named after the catalog's file, not the made one";
  EXPECT_TRUE(w.held(offer->hash));
  EXPECT_EQ(find_media_entry(*w.media, rvpk_key(w.hash)), *offer);
  EXPECT_EQ(find_media_entry(*w.media, w.hash), std::nullopt);
  const std::string file = read_file(w.media->media_dir / "previews.json").value_or("");
  EXPECT_NE(file.find("\"rvpk:" + w.hash + "\":{\"hash\":\"" + offer->hash + "\""), std::string::npos) << file;
  EXPECT_EQ(made_files(w.media->media_dir), std::vector<std::string>{}) << "the made package is in the store only";
  EXPECT_FALSE(w.media->allowed_cache.with([&](auto& cache) { return cache.contains(w.project->id()); }))
      << "the media server builds the project's hashes anew";
  expect_made_event(*offer, "prevex");

  // The catalog was handed an absolute path in the media folder, named by the hash.
  const Json log = w.catalog->ask(R"({"op":"log"})");
  std::vector<std::string> paths;
  for (const Json& line : log.get("log")->as_array())
    if (line.get("command")->as_string() == "photo.exportPrevex") paths.push_back(line.get("params")->get("path")->as_string());
  EXPECT_EQ(paths, std::vector<std::string>{(w.media->media_dir / (stem + ".rvpk")).string()});

  // Asked again: the index answers, and nothing is made.
  w.catalog->ask(R"({"op":"clear_log"})");
  EXPECT_EQ(*w.serve(asking(kPrevexAsker)), *offer);
  EXPECT_EQ(exports(), 0u);
  EXPECT_EQ(made_events(events).size(), 0u);
}

struct ExportFault {
  const char* what;
  const char* faults;
  std::string log_start;  // the line that says why a JPEG follows begins so,
  const char* log_part;   // holds this
  std::string log_end;    // and ends so
  bool unsupported;       // the node stops asking for Prevex packages
};

TEST_F(MakingPreviews, EachFailedExportGivesOneLineAndAJpeg) {
  const std::string name = "take one.raw";
  const std::string instead = "; a JPEG preview instead";
  const std::string no_prevex = "[holvand] media: Sorel wrote no Prevex of " + name + instead;
  const ExportFault cases[] = {
      {"a catalog that lacks the command", R"({"unknown":["photo.exportPrevex"]})",
       "[holvand] media: this Sorel cannot export Prevexes; JPEG previews instead", "", "", true},
      {"a package without the header", R"({"prevex_no_header":true})", no_prevex, "", "", false},
      {"no package at all", R"({"prevex_no_file":true})", no_prevex, "", "", false},
      {"a refused export", R"({"refuse":{"photo.exportPrevex":"the disk is full"}})",
       "[holvand] media: no Prevex of " + name + ": ", ": the disk is full", instead, false},
      // Last: the session's channel is gone after it.
      {"a channel closed on the export", R"({"close_after":0})", "[holvand] media: no Prevex of " + name + ": ", "",
       instead, false},
  };
  for (const ExportFault& c : cases) {
    SCOPED_TRACE(c.what);
    forget_made();
    faults(c.faults);
    const size_t said_before = lines.count(c.log_start);
    auto offer = w.serve(asking(kPrevexAsker));
    ASSERT_TRUE(offer) << offer.error().long_form();
    EXPECT_EQ(find_media_entry(*w.media, w.hash), *offer) << "a JPEG, under the hash itself";
    EXPECT_EQ(find_media_entry(*w.media, rvpk_key(w.hash)), std::nullopt);
    EXPECT_TRUE(w.held(offer->hash));
    EXPECT_EQ(made_files(w.media->media_dir), std::vector<std::string>{}) << "neither the package nor the JPEG stays";
    expect_made_event(*offer, "jpeg");
    EXPECT_EQ(w.media->prevex_unsupported.load(), c.unsupported);
    const std::vector<std::string> said = lines.with(c.log_start);
    ASSERT_EQ(said.size(), said_before + 1) << lines.dump();
    EXPECT_TRUE(said.back().starts_with(c.log_start) && said.back().ends_with(c.log_end)) << said.back();
    EXPECT_NE(said.back().find(c.log_part), std::string::npos) << said.back();
    EXPECT_EQ(exports(), 1u);
  }
}

// A file name from the catalog is written into the log with its control
// characters escaped, and offered as it is.
TEST(MakingPreviewsLog, TheCatalogsFileNameIsMadeSafeForTheLog) {
  nodetest::Lines lines;
  MediaWorld w(Kind::sorel, "a photo with a hostile name", "take\x01one\x1b[2J.raw");
  ASSERT_TRUE(w.project);
  ScopedEnv tool{"HOLVAN_SOREL_CLI", FAKE_SOREL_PATH};
  w.start_media_service();
  w.catalog->ask(R"({"op":"faults","set":{"prevex_no_header":true}})");
  auto offer = w.serve(w.asking("preview", testport::js(kPrevexAsker)));
  ASSERT_TRUE(offer) << offer.error().long_form();
  EXPECT_EQ(offer->name, "take\x01one\x1b[2J.raw");
  EXPECT_EQ(lines.count("[holvand] media: Sorel wrote no Prevex of take\\x01one\\x1b[2J.raw; a JPEG preview instead"),
            1u)
      << lines.dump();
  EXPECT_EQ(lines.count("\x01"), 0u);
}

TEST_F(MakingPreviews, ACatalogWithoutTheExportIsNotAskedAgain) {
  faults(R"({"unknown":["photo.exportPrevex"]})");
  auto first = w.serve(asking(kPrevexAsker));
  ASSERT_TRUE(first) << first.error().long_form();
  ASSERT_TRUE(w.media->prevex_unsupported);
  made_events(events);

  // The JPEG is answered to a Prevex asker; made again once its blob went,
  // still as a JPEG and without an export.
  w.catalog->ask(R"({"op":"clear_log"})");
  EXPECT_EQ(*w.serve(asking(kPrevexAsker)), *first);
  w.forget(first->hash);
  auto again = w.serve(asking(kPrevexAsker));
  ASSERT_TRUE(again) << again.error().long_form();
  EXPECT_EQ(find_media_entry(*w.media, w.hash), *again);
  EXPECT_EQ(exports(), 0u);
  expect_made_event(*again, "jpeg");
  EXPECT_EQ(lines.count("this Sorel cannot export Prevexes"), 1u);
}

TEST_F(MakingPreviews, AHeldJpegFollowsAFailedExportWithoutARender) {
  const ObjectId jpeg = w.hold("a JPEG made before");
  const Offer before{jpeg.hex(), 18, "take one.raw"};
  w.index(w.hash, before);
  made_events(events);
  faults(R"({"refuse":{"photo.exportPrevex":"no room"}})");
  // A render now would fail: the JPEG cannot have been made again.
  ScopedEnv broken{"FAKE_SOREL_RENDER_EXIT", "1"};
  auto offer = w.serve(asking(kPrevexAsker));
  ASSERT_TRUE(offer) << offer.error().long_form();
  EXPECT_EQ(*offer, before);
  EXPECT_EQ(exports(), 1u) << "the Prevex package was tried first";
  EXPECT_EQ(made_events(events).size(), 0u);
}

TEST_F(MakingPreviews, AFailedRenderIsTheAnswer) {
  const std::string source = fs::absolute(w.original).string();
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> env;
    bool leftover;  // a JPEG an earlier failed making left in the media folder
    std::string error;
  } cases[] = {
      {"the tool fails and says why", {{"FAKE_SOREL_RENDER_EXIT", "1"}, {"FAKE_SOREL_RENDER_STDERR", "cannot decode"}},
       false, "Sorel could not make a preview of " + source + ": cannot decode"},
      {"the tool writes nothing", {{"FAKE_SOREL_RENDER_NO_OUTPUT", "1"}}, false,
       "Sorel could not make a preview of " + source + ": "},
      {"the tool writes nothing over a leftover", {{"FAKE_SOREL_RENDER_NO_OUTPUT", "1"}}, true,
       "Sorel could not make a preview of " + source + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path made = w.media->media_dir / (stem + ".jpg");
    std::error_code ec;
    fs::remove(made, ec);
    if (c.leftover) {
      ASSERT_TRUE(write_file_atomic(made, std::string("\xff\xd8 an old JPEG \xff\xd9")));
    }
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (const auto& [name, value] : c.env) set.push_back(std::make_unique<ScopedEnv>(name, value));
    const std::string answer = w.answer(asking(kJpegAsker));
    EXPECT_EQ(answer, write_json(Json(JsonObject{{"error", Json(c.error)}})));
    EXPECT_EQ(w.media->previews.get(), PreviewIndex{});
    EXPECT_EQ(made_events(events).size(), 0u);
  }
}

// Both questions wait at the node's one making; the second finds what the
// first made.
TEST_F(MakingPreviews, TwoQuestionsAtOnceMakeOnePreview) {
  auto [a, b] = two_questions_at_once(w, asking(kPrevexAsker));
  ASSERT_TRUE(a) << a.error().long_form();
  ASSERT_TRUE(b) << b.error().long_form();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(exports(), 1u);
  EXPECT_EQ(made_events(events).size(), 1u);
}

TEST_F(MakingPreviews, APreviewsFileThatCannotBeWrittenFailsTheQuestionOnly) {
  const ObjectId former = w.hold("a preview made in an earlier run");
  w.index("0000", Offer{former.hex(), 32, "earlier.raw"});
  const fs::path file = w.media->media_dir / "previews.json";
  const std::string before = read_file(file).value_or("");
  // The atomic write's temporary cannot be made where a folder of its name is.
  const fs::path blocked = atomic_temp_path(file, long(::getpid()));
  fs::create_directories(blocked);
  w.media->allowed_cache.with([&](auto& cache) { cache[w.project->id()] = AllowedHashes{}; });

  auto failed = w.serve(asking(kPrevexAsker));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().joined().starts_with("cannot write " + blocked.string())) << failed.error().joined();
  const std::optional<Offer> kept = find_media_entry(*w.media, rvpk_key(w.hash));
  ASSERT_TRUE(kept) << "the index in memory holds the made package";
  EXPECT_TRUE(w.held(kept->hash)) << "and the store its blob";
  EXPECT_EQ(read_file(file).value_or(""), before);
  EXPECT_EQ(made_events(events).size(), 0u);
  EXPECT_TRUE(w.media->allowed_cache.with([&](auto& cache) { return cache.contains(w.project->id()); }));

  // The next question is answered from memory; the next recording writes both.
  fs::remove(blocked);
  EXPECT_EQ(*w.serve(asking(kPrevexAsker)), *kept);
  w.index("1111", Offer{former.hex(), 32, "later.raw"});
  const PreviewIndex read_back = read_previews_index(w.media->media_dir);
  EXPECT_EQ(read_back.size(), 3u);
  EXPECT_EQ(read_back.at(rvpk_key(w.hash)), *kept);
}

// Footage of 3,996 bytes, so that the stand-in tool's proxy (a quarter of
// the bytes) has 999: "kb" 0.
struct MakingProxies : ::testing::Test {
  MediaWorld w{Kind::cadra, std::string(3996, 'f')};
  cadra_test::FakeCadraTool tool{w.dir / "tool"};
  ScopedEnv cli{"HOLVAN_CADRA_CLI", FAKE_CADRA_PATH};
  BroadcastReceiver<Json> events = w.hub->node_events.subscribe();

  void SetUp() override {
    ASSERT_TRUE(w.project);
    tool.set_env();
    w.start_media_service();
  }
  size_t jobs() const { return cadra_test::count_of(tool.sent(), "media.createProxies"); }
};

TEST_F(MakingProxies, TwoQuestionsAtOnceMakeOneProxyWithOneJob) {
  const Json request = w.asking("preview", testport::js(R"({"accept":["rvpk"]})"));
  auto [a, b] = two_questions_at_once(w, request);
  ASSERT_TRUE(a) << a.error().long_form();
  ASSERT_TRUE(b) << b.error().long_form();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, (Offer{hash_bytes(std::string_view(std::string(999, 'f'))).hex(), 999, "take one.raw"}));
  EXPECT_EQ(find_media_entry(*w.media, w.hash), *a) << "under the footage's own hash";
  EXPECT_EQ(jobs(), 1u);
  EXPECT_EQ(made_files(w.media->media_dir), std::vector<std::string>{}) << "the job folder is gone";

  const std::vector<Json> made = made_events(events);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(keys_of(made[0]), (std::vector<std::string>{"event", "file", "kb", "ms", "project"}));
  EXPECT_EQ(*made[0].get("file"), Json("take one.raw"));
  EXPECT_EQ(*made[0].get("kb"), Json(0));
  EXPECT_EQ(*made[0].get("project"), Json(w.project->id().hex()));

  // Held now: asked again, nothing is made.
  EXPECT_EQ(*w.serve(request), *a);
  EXPECT_EQ(jobs(), 1u);
}

TEST_F(MakingProxies, AFailedJobIsTheAnswer) {
  ScopedEnv faults{"FAKE_CADRA_FAULTS", R"({"proxy_output":"none"})"};
  auto failed = w.serve(w.asking("preview"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().joined().starts_with("Cadra made no proxy")) << failed.error().joined();
  EXPECT_EQ(w.media->previews.get(), PreviewIndex{});
  EXPECT_EQ(made_events(events).size(), 0u);
}

// The failure of a tool that does not start stays; its last cause says which
// variable points the daemon at the tool.
void expect_tool_variable_named(const Result<Offer>& failed, const std::string& tool, const std::string& variable) {
  ASSERT_FALSE(failed);
  const auto& chain = failed.error().chain();
  ASSERT_GE(chain.size(), 3u) << failed.error().joined();
  EXPECT_EQ(chain.front().message, "cannot start " + tool);
  EXPECT_EQ(chain.back().message, "set " + variable + " to the tool's path");
}

TEST_F(MakingPreviews, AToolThatDoesNotStartNamesItsVariable) {
  const std::string missing = (w.dir / "no-such-sorel-tool").string();
  ScopedEnv none{"HOLVAN_SOREL_CLI", missing.c_str()};
  expect_tool_variable_named(w.serve(asking(kJpegAsker)), missing, "HOLVAN_SOREL_CLI");
  EXPECT_EQ(made_events(events).size(), 0u);
}

TEST_F(MakingProxies, AToolThatDoesNotStartNamesItsVariable) {
  const std::string missing = (w.dir / "no-such-cadra-tool").string();
  ScopedEnv none{"HOLVAN_CADRA_CLI", missing.c_str()};
  expect_tool_variable_named(w.serve(w.asking("preview")), missing, "HOLVAN_CADRA_CLI");
  EXPECT_EQ(made_events(events).size(), 0u);
}

TEST(SorelCliPath, TheVariableElseTheBareName) {
  {
    ScopedEnv set{"HOLVAN_SOREL_CLI", "/opt/sorel/tool"};
    EXPECT_EQ(sorel_cli_path(), "/opt/sorel/tool");
  }
  for (const char* empty : std::initializer_list<const char*>{"", nullptr}) {
    SCOPED_TRACE(empty ? "empty" : "unset");
    std::unique_ptr<ScopedEnv> set;
    if (empty) set = std::make_unique<ScopedEnv>("HOLVAN_SOREL_CLI", empty);
    EXPECT_EQ(sorel_cli_path(), "sorelkit-cli.exe") << "no tool beside the test program";
  }
}

}  // namespace
