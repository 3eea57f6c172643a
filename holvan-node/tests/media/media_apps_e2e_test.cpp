// Media in the apps between two real daemons: A holds the originals, B's
// media worker brings what B's app lacks, and B's API starts fetches of
// originals. Every flow runs directly and through the relay.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/two_daemons.hpp"
#include "random_bytes.hpp"

using namespace holvan;
using e2e::PhotoFile;
using e2e::TwoDaemons;

namespace {

using MediaApps = TwoDaemons;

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

INSTANTIATE_TEST_SUITE_P(Paths, MediaApps, ::testing::ValuesIn(e2e::kPaths), e2e::path_name);

}  // namespace
