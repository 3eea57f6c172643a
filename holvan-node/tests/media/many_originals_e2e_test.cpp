// Many originals asked for at once between two real daemons: B's API starts
// a fetch for each of 20 photos one call after another, and for 8 footage
// files with "all", while every one of them is still running. Each fetch
// asks A over the sync protocol, where A admits only a few question
// sessions of one device for one project; every original must still arrive
// whole, and none may be turned away "busy".
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "media/two_daemons.hpp"
#include "object_id.hpp"
#include "random_bytes.hpp"

using namespace holvan;
namespace fs = std::filesystem;

namespace {

constexpr size_t kPhotos = 20;
constexpr size_t kFootage = 8;
constexpr size_t kPhotoBytes = 64 * 1024;
constexpr size_t kFootageBytes = 200'000;

std::string hash_of(const std::string& bytes) { return hash_bytes(std::string_view(bytes)).hex(); }

std::string numbered(const char* stem, size_t i, const char* extension) {
  std::string digits = std::to_string(i);
  while (digits.size() < 4) digits.insert(digits.begin(), '0');
  return stem + digits + extension;
}

class ManyOriginals : public e2e::TwoDaemons {
 protected:
  Json fetch_original(e2e::Teammate& t, const std::string& key) {
    return api_result(
        t, Json(JsonObject{{"key", Json(key)}, {"op", Json("fetch-original")}, {"project", Json(project_)}}));
  }
  // The last "original" event of each key once every one of `keys` has ended.
  std::map<std::string, Json> ended(const std::set<std::string>& keys) {
    std::map<std::string, Json> last;
    testchild::wait_until(
        [&] {
          last.clear();
          for (const Json& e : events(b_, "original"))
            if (e2e::text_at(e, "state") != "downloading") last.insert_or_assign(e2e::text_at(e, "key"), e);
          for (const std::string& k : keys)
            if (!last.contains(k)) return false;
          return true;
        },
        kLimit);
    return last;
  }
  // Each failure's key and error, for the message of a failed expectation.
  static std::string failures(const std::map<std::string, Json>& last) {
    std::string out;
    for (const auto& [key, e] : last)
      if (e2e::text_at(e, "state") != "ready") out += key.substr(0, 8) + ": " + e2e::text_at(e, "error") + "\n";
    return out;
  }
  static size_t ready_count(const std::map<std::string, Json>& last) {
    size_t n = 0;
    for (const auto& [key, e] : last) n += e2e::text_at(e, "state") == "ready";
    return n;
  }
  void expect_nobody_busy() {
    EXPECT_EQ(log(b_).find("code 1: busy"), std::string::npos) << log(b_);
  }
};

// B's catalog shows every photo from a preview; then B asks for all the
// originals, each call starting its fetch before the last one has ended.
TEST_P(ManyOriginals, TwentyPhotosAskedAtOnceAllArriveWhole) {
  std::vector<e2e::PhotoFile> photos;
  std::set<std::string> keys;
  for (size_t i = 0; i < kPhotos; ++i) {
    photos.push_back({numbered("IMG_", i, ".raw"), testkit::random_bytes(kPhotoBytes, 100 + i), false});
    keys.insert(hash_of(photos.back().bytes));
  }
  sign_in_both({"HOLVAN_SOREL_CLI=" + std::string(FAKE_SOREL_PATH)});
  if (HasFatalFailure()) return;
  share_sorel(photos);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(testchild::wait_until([&] { return catalog_photos(*b_sorel_).size() == kPhotos; }, kLimit))
      << write_json(Json(catalog_photos(*b_sorel_))) << "\n" << log(b_);

  for (const std::string& key : keys) {
    const Json started = fetch_original(b_, key + "#develop");
    EXPECT_EQ(write_json(started.get("started") ? *started.get("started") : Json()), "true") << write_json(started);
  }
  const std::map<std::string, Json> last = ended(keys);
  ASSERT_EQ(last.size(), kPhotos) << log(b_);
  EXPECT_EQ(ready_count(last), kPhotos) << failures(last);
  for (const e2e::PhotoFile& p : photos) {
    SCOPED_TRACE(p.file_name);
    EXPECT_EQ(read_file(media_subfolder(b_, "originals") / p.file_name).value_or(""), p.bytes);
  }
  expect_nobody_busy();
  expect_path_taken();
}

// B's window plays every clip from its proxy; "fetch-original" with "all"
// starts a fetch for each footage at once.
TEST_P(ManyOriginals, EightFootageFilesAskedWithAllArriveWhole) {
  std::vector<e2e::FootageFile> files;
  std::set<std::string> keys;
  for (size_t i = 0; i < kFootage; ++i) {
    files.push_back({numbered("take", i, ".mov"), testkit::random_bytes(kFootageBytes, 200 + i)});
    keys.insert(hash_of(files.back().bytes));
  }
  const std::string cli = "HOLVAN_CADRA_CLI=" + std::string(FAKE_CADRA_PATH);
  sign_in_both({cli}, {cli});
  if (HasFatalFailure()) return;
  share_cadra(files);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(testchild::wait_until(
      [&] {
        for (const std::string& key : keys) {
          const std::optional<CadraMedia> recorded = cadra_media(b_, key);
          if (!recorded || !recorded->proxy) return false;
        }
        return true;
      },
      kLimit))
      << read_file(project_folder(b_, project_) / "cadra.json").value_or("(no cadra.json)") << "\n" << log(b_);

  const Json started = fetch_original(b_, "all");
  EXPECT_EQ(write_json(started.get("started") ? *started.get("started") : Json()), std::to_string(kFootage))
      << write_json(started);
  const std::map<std::string, Json> last = ended(keys);
  ASSERT_EQ(last.size(), kFootage) << log(b_);
  EXPECT_EQ(ready_count(last), kFootage) << failures(last);
  for (const e2e::FootageFile& f : files) {
    SCOPED_TRACE(f.file_name);
    EXPECT_EQ(read_file(media_subfolder(b_, "originals") / f.file_name).value_or(""), f.bytes);
  }
  expect_nobody_busy();
  expect_path_taken();
}

INSTANTIATE_TEST_SUITE_P(Paths, ManyOriginals, ::testing::ValuesIn(e2e::kPaths), e2e::path_name);

}  // namespace
