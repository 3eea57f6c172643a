// What a power cut may leave of acknowledged edits: each edit's database
// commit is on disk, while the renames of `head` and app.json around it, whose
// folder is not flushed per edit, may be undone, and their unflushed bytes
// lost. The next open brings both level with the database; a file changed by
// hand since is left alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/api_node.hpp"
#include "apps/create_project.hpp"
#include "node_fixture.hpp"

using namespace holvan;
using namespace holvan::nodetest;

namespace {

template <typename F>
std::string stderr_of(F f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

// The disk as a power cut may leave it: the files as they stood before the
// last `lost` edits, app.json by its very inode (a rename undone).
struct Undone {
  const char* what;
  int lost;           // how many of the last edits lose their renames
  bool head_back;     // `head` holds the older id
  bool app_back;      // app.json is the older file
  bool head_missing;  // `head` is gone (its first rename undone)
  bool head_zeros;    // `head` holds zeros (an unflushed write)
  // app.json kept its new name over bytes that never reached the disk:
  // 0 no, 1 empty, 2 zeros of its size.
  int app_lost = 0;
};

class PowerCut : public ::testing::Test {
 protected:
  std::optional<ObjectId> set(const std::shared_ptr<Hub>& hub, int exposure) {
    auto api = std::make_shared<HubApiService>(hub, rt_.blocking_pool());
    Json answer = rt_.block_on(api->answer(Json(JsonObject{{"field", Json("exposure")},
                                                           {"key", Json("title")},
                                                           {"op", Json("set")},
                                                           {"project", Json(project_)},
                                                           {"value", Json(exposure)}})));
    EXPECT_TRUE(answer.get("result")) << write_json(answer);
    return read_head(**find_project(*hub, project_));
  }
  fs::path folder() const { return home_.projects() / project_.substr(0, 8); }
  std::string shown_exposure() {
    auto items = read_app_items_at(folder() / "app.json");
    if (!items || !items->contains("title")) return "none";
    const Json* exposure = items->at("title").state.get("exposure");
    return exposure ? write_json(*exposure) : "none";
  }
  static Result<AppItems> read_app_items_at(const fs::path& path) {
    Bytes bytes = HV_TRY(read_file(path));
    return parse_items_file(bytes);
  }

  NodeHome home_;
  Runtime rt_{1, 1};
  std::string project_;
};

TEST_F(PowerCut, UndoneRenamesAfterAcknowledgedEditsAreMendedFromTheDatabase) {
  const Undone cases[] = {
      {"head behind", 1, true, false, false, false},
      {"app.json back", 1, false, true, false, false},
      {"both back", 1, true, true, false, false},
      {"two edits undone", 2, true, true, false, false},
      {"head missing", 1, false, true, true, false},
      {"head of zeros", 1, false, false, false, true},
      {"app.json empty", 1, false, false, false, false, 1},
      {"app.json of zeros", 1, false, false, false, false, 2},
      {"app.json empty and head behind", 1, true, false, false, false, 1},
  };
  int exposure = 1;
  {
    auto hub = home_.load();
    auto project = *create_project_folder(hub, "cut", Binding{}, {}, "live");
    ASSERT_TRUE(write_app_items(*project, {{"title", photo(exposure)}}));
    project_ = hash_hex(project->id());
    set(hub, ++exposure);
  }
  for (const Undone& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path kept_app = folder() / "app.kept";
    const std::string old_head = *read_file(folder() / "head");
    std::optional<ObjectId> acknowledged;
    {
      auto hub = home_.load();
      // A hard link holds the file that the edits replace, inode and all.
      fs::remove(kept_app);
      fs::create_hard_link(folder() / "app.json", kept_app);
      for (int i = 0; i < c.lost; ++i) acknowledged = set(hub, ++exposure);
      ASSERT_TRUE(acknowledged);
    }
    if (c.app_back) fs::rename(kept_app, folder() / "app.json");
    if (c.head_back) {
      ASSERT_TRUE(write_file_atomic(folder() / "head", old_head));
    }
    if (c.head_missing) fs::remove(folder() / "head");
    if (c.head_zeros) {
      ASSERT_TRUE(write_file_atomic(folder() / "head", std::string(64, '\0')));
    }
    if (c.app_lost) {
      const size_t size = fs::file_size(folder() / "app.json");
      ASSERT_TRUE(write_file_atomic(folder() / "app.json", std::string(c.app_lost == 2 ? size : 0, '\0')));
    }

    std::shared_ptr<Hub> hub;
    const std::string log = stderr_of([&] { hub = home_.load(); });
    EXPECT_EQ(read_head(**find_project(*hub, project_)), acknowledged) << log;
    EXPECT_EQ(shown_exposure(), std::to_string(exposure)) << log;
    if (c.app_back || c.app_lost) {
      EXPECT_NE(log.find("app.json taken from version " + acknowledged->short_hex()), std::string::npos) << log;
    }
    // The next edit follows the acknowledged one.
    const std::optional<ObjectId> next = set(hub, ++exposure);
    ASSERT_TRUE(next);
    auto version = load_version(*(*find_project(*hub, project_))->store, *next);
    ASSERT_TRUE(version);
    EXPECT_EQ(version->v.body.parents, std::vector<std::string>{hash_hex(*acknowledged)});
  }
}

// Only a file that an edit replaced, or one left holding nothing, comes back
// from the database: one the person wrote by hand after the edit is theirs,
// and the next recording takes it or names what does not read in it.
TEST_F(PowerCut, AppFileWrittenByHandAfterTheEditStays) {
  {
    auto hub = home_.load();
    auto project = *create_project_folder(hub, "hand", Binding{}, {}, "live");
    ASSERT_TRUE(write_app_items(*project, {{"title", photo(1)}}));
    project_ = hash_hex(project->id());
    set(hub, 2);
    set(hub, 3);
  }
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"whole", write_items_file(AppItems{{"title", photo(40)}})},
      {"half typed", "{\n  \"title\": {\n    \"kind\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(write_file_atomic(folder() / "app.json", c.bytes));
    std::shared_ptr<Hub> hub;
    const std::string log = stderr_of([&] { hub = home_.load(); });
    EXPECT_EQ(log.find("app.json taken"), std::string::npos) << log;
    EXPECT_EQ(read_file(folder() / "app.json").value_or(""), c.bytes);
  }
}

}  // namespace
