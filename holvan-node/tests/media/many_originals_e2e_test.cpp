// Many originals asked for at once between real daemons: B's API starts a
// fetch for each of 20 photos one call after another, and for 8 footage
// files with "all", while every one of them is still running. Each fetch
// asks A over the sync protocol, where A admits only a few question
// sessions of one device for one project; every original must still arrive
// whole, and none may be turned away "busy". And 12 photos asked at once of
// an owner who takes the questions and then never answers, turns each away
// "busy", or closes its session, while a third teammate holds them all:
// every original comes from that teammate, none held up past the owner's
// 120 s.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "media/two_daemons.hpp"
#include "object_id.hpp"
#include "random_bytes.hpp"
#include "sync/client.hpp"
#include "sync/server.hpp"

using namespace holvan;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

class OriginalsAsked : public e2e::TeamDaemons {
 protected:
  Json fetch_original(e2e::Teammate& t, const std::string& key) {
    return api_result(
        t, Json(JsonObject{{"key", Json(key)}, {"op", Json("fetch-original")}, {"project", Json(project_)}}));
  }
  // The last "original" event of each key once every one of `keys` has ended.
  std::map<std::string, Json> ended(const std::set<std::string>& keys, std::chrono::seconds limit = kLimit) {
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
        limit);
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

class ManyOriginals : public OriginalsAsked, public ::testing::WithParamInterface<e2e::PathCase> {
 protected:
  bool relayed() const override { return GetParam().relayed; }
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

// How the owner, asked first, meets every question for an original (its
// daemon's test switch), and when each fetch must have its original: not
// before the owner was waited out, and within the bound.
struct OwnerCase {
  const char* name;
  const char* meets;                // the switch's value
  std::chrono::milliseconds after;  // the owner's time: 120 s for an answer, or the "busy" pauses
  std::chrono::milliseconds within;  // from the first call of the burst
};
void PrintTo(const OwnerCase& c, std::ostream* os) { *os << c.name; }
const OwnerCase kOwnerCases[] = {
    {"NeverAnswers", "silent", std::chrono::milliseconds(kQuestionAnswerMs), 150s},
    {"TurnsEachAwayBusy", "busy",
     std::chrono::milliseconds(std::accumulate(kBusyPausesMs.begin(), kBusyPausesMs.end(), uint64_t{0})), 60s},
    {"ClosesTheSession", "close", 0ms, 60s},
};

// Ann owns the project, so she is asked first; Carl's catalog holds every
// photo, Bob's none. Bob asks for the 12 originals at once.
class OriginalsPastTheOwner : public OriginalsAsked, public ::testing::WithParamInterface<OwnerCase> {
 protected:
  static constexpr size_t kAsked = 12;
  bool relayed() const override { return false; }
  void SetUp() override {
    OriginalsAsked::SetUp();
    if (HasFatalFailure()) return;
    place(c_);
    more_members_ = {&c_};
  }
  void TearDown() override {
    if (HasFailure() && c_.daemon) std::cerr << "---- " << c_.name << "'s log\n" << log(c_) << "\n";
    OriginalsAsked::TearDown();
  }

  e2e::Teammate c_{"carl", "Carl"};
  std::unique_ptr<sorel_test::FakeSorelApp> c_sorel_;  // outlives the daemons
};

TEST_P(OriginalsPastTheOwner, EveryOriginalComesFromTheNextTeammateOnceTheOwnerIsWaitedOut) {
  const OwnerCase& owner = GetParam();
  std::vector<e2e::PhotoFile> photos;
  std::set<std::string> keys;
  for (size_t i = 0; i < kAsked; ++i) {
    photos.push_back({numbered("IMG_", i, ".raw"), testkit::random_bytes(kPhotoBytes, 300 + i), false});
    keys.insert(hash_of(photos.back().bytes));
  }
  const std::string cli = "HOLVAN_SOREL_CLI=" + std::string(FAKE_SOREL_PATH);
  sign_in_with(a_, {cli, std::string(kOriginalsVariable) + "=" + owner.meets});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(a_.daemon->wait_err("test switch: teammates' questions for originals", kLimit)) << log(a_);
  sign_in_with(b_, {cli});
  if (HasFatalFailure()) return;
  sign_in_with(c_, {cli});
  if (HasFatalFailure()) return;
  share_sorel(photos);
  if (HasFatalFailure()) return;

  // Carl joins with a catalog of his own that holds every photo, and Bob follows him.
  fs::create_directories(dir_.path() / "c-sorel");
  c_sorel_ = std::make_unique<sorel_test::FakeSorelApp>(dir_.path() / "c-sorel");
  for (const e2e::PhotoFile& p : photos) add_photo(*c_sorel_, photo_path(p.file_name));
  const Json joined = api_result(
      c_, Json(JsonObject{{"app", sorel_app(*c_sorel_)}, {"from", Json(a_.device)}, {"op", Json("join")},
                          {"project", Json(project_)}}));
  ASSERT_EQ(e2e::text_at(joined, "project"), project_) << write_json(joined) << log(c_);
  api_result(b_, Json(JsonObject{
                     {"device", Json(c_.device)}, {"op", Json("add-teammate")}, {"project", Json(project_)}}));
  ASSERT_TRUE(testchild::wait_until(
      [&] {
        return online(b_, a_) && online(b_, c_) &&
               read_file(project_folder(b_, project_) / "names.json").value_or("").find(a_.device) !=
                   std::string::npos;
      },
      kLimit))
      << log(b_) << "\n----\n" << log(c_);
  ASSERT_TRUE(testchild::wait_until([&] { return catalog_photos(*b_sorel_).size() == kAsked; }, kLimit))
      << write_json(Json(catalog_photos(*b_sorel_))) << "\n" << log(b_);

  // The burst: when each fetch began, from the first call, and so when its original came.
  const auto burst = std::chrono::steady_clock::now();
  std::map<std::string, std::chrono::milliseconds> began;
  for (const std::string& key : keys) {
    began[key] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - burst);
    const Json started = fetch_original(b_, key + "#develop");
    EXPECT_EQ(write_json(started.get("started") ? *started.get("started") : Json()), "true") << write_json(started);
  }
  const std::map<std::string, Json> last =
      ended(keys, std::chrono::duration_cast<std::chrono::seconds>(owner.within) + kLimit);
  // When each original came, from the first call: its fetch's start and its own time.
  std::map<std::string, std::chrono::milliseconds> took, arrived;
  for (const auto& [key, e] : last) {
    const Json* ms = e.get("ms");
    if (e2e::text_at(e, "state") != "ready" || !ms || !ms->is_u64()) continue;
    took[key] = std::chrono::milliseconds(ms->as_u64());
    arrived[key] = began.at(key) + took[key];
  }
  std::vector<double> seconds;
  for (const auto& [key, at] : arrived) seconds.push_back(std::chrono::duration<double>(at).count());
  std::sort(seconds.begin(), seconds.end());
  std::string when;
  for (double at : seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%.2f", when.empty() ? "" : " ", at);
    when += text;
  }
  std::printf("[ measure ] owner meets originals \"%s\": %zu of %zu ready, at (s after the burst) %s\n", owner.meets,
              arrived.size(), kAsked, when.c_str());

  ASSERT_EQ(last.size(), kAsked) << log(b_);
  EXPECT_EQ(ready_count(last), kAsked) << failures(last);
  for (const auto& [key, at] : arrived) {
    SCOPED_TRACE(key.substr(0, 8));
    // The daemon's times are wall-clock times: a clock slewed meanwhile may take off a little.
    EXPECT_GE(took.at(key), owner.after - 1s) << "the owner was passed over early";
    EXPECT_LE(at, owner.within);
  }
  for (const e2e::PhotoFile& p : photos) {
    SCOPED_TRACE(p.file_name);
    EXPECT_EQ(read_file(media_subfolder(b_, "originals") / p.file_name).value_or(""), p.bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(Owner, OriginalsPastTheOwner, ::testing::ValuesIn(kOwnerCases),
                         [](const ::testing::TestParamInfo<OwnerCase>& info) { return std::string(info.param.name); });

}  // namespace
